// What the harness's loopback login servers read from the browser: urlencoded forms and queries,
// OAuth redirects to the listener, whole requests to the login web server, and pasted codes. The
// first byte picks the entry. A form that decodes is encoded and decoded again to the same pairs;
// a redirect is accepted only with the expected state; no request without the server's form token
// reaches the key probe; a pasted "code#state" splits back into itself.
#include <atomic>
#include <memory>
#include <string>

#include "base/url.h"
#include "fuzz_support.h"
#include "pellix/provider/auth/callback_server.h"
#include "pellix/provider/auth/login_manager.h"
#include "pellix/provider/auth/login_server.h"
#include "pellix/provider/auth/pages.h"

namespace auth = pellix::provider::auth;
namespace base = talmo::base;

namespace {

std::atomic<int> g_probes{0};

auth::Server& TheServer() {
  static std::unique_ptr<auth::Server> server = [] {
    auto s = auth::Server::NewServer([](const base::Context&, std::string_view, std::string_view) -> base::Result<void> {
      ++g_probes;
      return {};
    });
    if (!s) talmo::fuzz::Fail(__FILE__, __LINE__, "login server", s.error().Text());
    return std::move(*s);
  }();
  return *server;
}

void Form(std::string_view text) {
  auto f = auth::ParseForm(text);
  auth::FormValues lenient = auth::ParseQuery(text);
  if (!f) return;
  TALMO_FUZZ_CHECK(f->items == lenient.items, text);
  std::string again;
  for (const auto& [k, v] : f->items) {
    if (!again.empty()) again += '&';
    again += base::url::QueryEscape(k) + "=" + base::url::QueryEscape(v);
  }
  auto g = auth::ParseForm(again);
  TALMO_FUZZ_CHECK(g.has_value(), text, again);
  TALMO_FUZZ_CHECK(g->items == f->items, text, again);
}

void Redirect(std::string_view query) {
  const auto out = auth::JudgeRedirect(query, "/cb?" + std::string(query), "s3cret", "OpenAI");
  TALMO_FUZZ_CHECK((out.status == 200) == !out.result.Err.has_value(), query);
  if (!out.result.Err) {
    TALMO_FUZZ_CHECK(out.result.State == "s3cret" && !out.result.Code.empty(), query);
  } else {
    TALMO_FUZZ_CHECK(out.result.Code.empty(), query);
    // The message is shown escaped: nothing between the page's <pre> and its </pre> opens a tag.
    const size_t from = out.page.find("<pre>");
    const size_t to = out.page.rfind("</pre>");
    TALMO_FUZZ_CHECK(from != std::string::npos && to != std::string::npos && to >= from + 5, query);
    const std::string shown = out.page.substr(from + 5, to - from - 5);
    TALMO_FUZZ_CHECK(shown.find_first_of("<>\"") == std::string::npos, query, shown);
    const std::string err = out.result.Err->Text();
    // A redirect without a code reads "missing authorization code" on the page; a provider's own
    // error text (which may itself be "missing code") is shown as it came.
    TALMO_FUZZ_CHECK(shown == auth::htmlEscape(err) ||
                         (err == "missing code" && shown == "missing authorization code"),
                     query, shown);
  }
}

void Request(std::string_view text) {
  auth::Server& s = TheServer();
  auto lines = talmo::fuzz::Split(text, '\n');
  auth::HttpRequest req;
  static constexpr const char* kMethods[] = {"GET", "POST", "PUT", "HEAD"};
  req.method = kMethods[(lines.empty() || lines[0].empty() ? 0 : static_cast<uint8_t>(lines[0][0])) % 4];
  req.target = lines.size() > 1 ? std::string(lines[1]) : "/";
  const size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  req.host = "127.0.0.1:" + std::to_string(s.Port());
  req.content_type = "application/x-www-form-urlencoded";
  req.body = lines.size() > 2 ? std::string(lines[2]) : "";
  if (lines.size() > 3) {
    req.has_origin = true;
    req.origin = std::string(lines[3]);
  }
  const int before = g_probes.load();
  auth::HttpReply reply = s.Handle(req, base::Context::Background());
  TALMO_FUZZ_CHECK(reply.status >= 200 && reply.status < 500, text);
  // The fuzzer does not know the form token: no post of its can be probed.
  TALMO_FUZZ_CHECK(g_probes.load() == before, text);
  while (s.Result()->TryReceive()) {
  }
}

void Pasted(std::string_view text) {
  auto [code, state] = auth::parseManualCodeInput(text);
  if (!text.starts_with("http://") && !text.starts_with("https://")) {
    if (text.find('#') != std::string_view::npos) {
      TALMO_FUZZ_CHECK(code + "#" + state == text, text);
    } else {
      TALMO_FUZZ_CHECK(code == text && state.empty(), text);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  talmo::fuzz::QuietLogs();
  const std::string_view text = talmo::fuzz::Text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: Form(text); break;
    case 1: Redirect(text); break;
    case 2: Request(text); break;
    default: Pasted(text); break;
  }
  return 0;
}
