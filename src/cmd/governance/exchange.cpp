/*
 * Sends an HTTP request and follows its redirects one by one, checking each target before anything
 * is sent to it, so a redirect cannot lead to an address that the first request would have been
 * refused. The last reply is returned whole and, on request, also streamed as it arrives. The rest
 * serves the output side: text is stripped of control sequences for a terminal, and a recorded
 * failure becomes a quiet exit with status 1.
 */
#include "cmd/governance/exchange.h"

#include <unistd.h>

#include <iostream>

#include "base/sync.h"
#include "base/term.h"
#include "base/text.h"
#include "base/url.h"
#include "cli/command.h"
#include "pellix/tui/sanitize.h"

namespace talmo::cmd::governance {

namespace {

constexpr int kMaxRedirects = 10;

// Requests leave this machine only over TLS, and carry no credential taken from a URL.
base::Result<void> CheckTarget(const std::string& raw) {
  TALMO_TRY(base::http::ValidateURL(raw));
  auto u = base::url::Parse(raw);
  if (!u) return std::unexpected(u.error());
  if (u->has_userinfo)
    return base::Fail("refusing a URL with user information: governance requests carry no credentials",
                      base::ErrorKind::kInvalid);
  if (!base::url::SecureOrLoopback(*u))
    return base::Fail("refusing plain http to " + base::text::Quote(u->Hostname()) +
                          ": use https (plain http reaches loopback hosts only)",
                      base::ErrorKind::kInvalid);
  return {};
}

// Other 3xx statuses, such as 304, are not followed and reach the caller as ordinary replies.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

base::Result<Reply> Send(const Request& req, const base::http::Limits& limits,
                         const std::function<void(std::string_view)>& stream) {
  base::http::TransportOptions options;
  options.limits = limits;
  // Redirects are followed here, so that every hop meets the same rules.
  options.follow_redirects = false;
  auto transport = base::http::NewCurlTransport(options);

  Request cur = req;
  for (int hop = 0;; ++hop) {
    TALMO_TRY(CheckTarget(cur.url));
    base::http::Request hr;
    hr.method = cur.method;
    hr.url = cur.url;
    if (cur.body) hr.body = *cur.body;
    if (!cur.content_type.empty()) hr.headers.Set("Content-Type", cur.content_type);
    // Whether the reply now arriving is the one the caller gets (not a hop to follow).
    bool final_reply = true;
    if (stream) {
      // Runs before the body chunks and uses the same test as the return below, so the body of a
      // followed redirect is never streamed.
      hr.on_head = [&](int status, const base::http::Headers& headers) {
        final_reply = !(IsRedirect(status) && headers.Has("Location"));
      };
      hr.on_body = [&](std::string_view chunk) {
        if (final_reply) stream(chunk);
        return true;
      };
    }
    auto resp = transport->RoundTrip(base::Context::Background(), hr);
    if (!resp) return std::unexpected(resp.error());
    const auto location = resp->headers.Get("Location");
    // An HTTP error status is a Reply too, not a failure; so is a redirect status without a
    // Location.
    if (!IsRedirect(resp->status) || !location) return Reply{resp->status, std::move(resp->body)};
    // hop counts the redirects already followed, so an eleventh request may still succeed, but a
    // redirect in its reply fails. The message spells the limit out and must change with
    // kMaxRedirects.
    if (hop == kMaxRedirects) return base::Fail("stopped after 10 redirects", base::ErrorKind::kIO);
    auto base_url = base::url::Parse(cur.url);
    auto ref = base::url::Parse(*location);
    if (!base_url || !ref)
      return base::Fail("failed to follow redirect: bad Location " + base::text::Quote(*location),
                        base::ErrorKind::kIO);
    cur.url = base::url::ResolveReference(*base_url, *ref).String();
    // 301, 302 and 303 turn a POST into a GET without body; 307 and 308 repeat the request.
    if (resp->status != 307 && resp->status != 308 && cur.method != "GET" && cur.method != "HEAD") {
      // This covers other methods as well: a PUT answered with 302 goes on as a GET.
      cur.method = "GET";
      cur.body.reset();
      cur.content_type.clear();
    }
  }
}

void Printer::Print(std::string_view text) {
  if (terminal_) {
    out_ << pellix::tui::stripTerminalControls(text, /*keepColours=*/true, /*keepTabs=*/true);
  } else {
    out_ << text;
  }
}

Printer PrinterFor(std::ostream& out, const std::function<bool(std::ostream&)>& is_terminal) {
  if (is_terminal) return Printer(out, is_terminal(out));
  // Without a caller's test, only std::cout can count as a terminal; a string stream gets the text
  // unchanged.
  return Printer(out, &out == &std::cout && base::term::IsTerminal(STDOUT_FILENO));
}

base::Result<void> Outcome::Exit() const {
  if (failed_) return std::unexpected(cli::QuietExit(1));
  return {};
}

}  // namespace talmo::cmd::governance
