// libcurl is loaded when the first request or URL check needs it, not linked: with the ~30
// libraries it brings (TLS, Kerberos, LDAP, SSH, IDN, ...) the dynamic loader's work cost every
// run of the program milliseconds, which a coding CLI pays before each tool call via the hook
// guard. Its headers still give the types; calls go through a table looked up once.
#include "base/http.h"

#include <curl/curl.h>
#include "base/dynlib.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <type_traits>

#include <fmt/format.h>

#include "base/text.h"
#include "base/http_wire.h"

namespace talmo::base::http {

namespace {

// Callback options and the exact function type libcurl calls them with. An option missing here
// does not compile, so no callback goes in with the wrong signature.
template <CURLoption Opt> struct CallbackOf;
template <> struct CallbackOf<CURLOPT_WRITEFUNCTION> { using type = curl_write_callback; };
template <> struct CallbackOf<CURLOPT_HEADERFUNCTION> { using type = curl_write_callback; };
template <> struct CallbackOf<CURLOPT_READFUNCTION> { using type = curl_read_callback; };

template <class T>
constexpr bool kDataPointer =
    std::is_null_pointer_v<T> || (std::is_pointer_v<T> && !std::is_function_v<std::remove_pointer_t<T>>);

// The libcurl functions this file calls. Through pointers the header's compile-time checks of
// setopt/getinfo arguments do not apply, so Set/Get check the argument against the option's type
// (encoded in the option's number) instead: variadic arguments of the wrong width are undefined.
struct Curl {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_version_info) version_info;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_timeout) multi_timeout;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_share_cleanup) share_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_free) free_string;

  template <CURLoption Opt, class T>
  CURLcode Set(CURL* e, T value) const {
    constexpr long kind = static_cast<long>(Opt) / 10000 * 10000;
    if constexpr (kind == CURLOPTTYPE_LONG) {
      static_assert(std::is_same_v<T, long>, "option takes a long");
    } else if constexpr (kind == CURLOPTTYPE_OBJECTPOINT) {
      static_assert(kDataPointer<T>, "option takes a data pointer");
    } else if constexpr (kind == CURLOPTTYPE_FUNCTIONPOINT) {
      static_assert(std::is_same_v<T, typename CallbackOf<Opt>::type>, "callback of the wrong type");
    } else if constexpr (kind == CURLOPTTYPE_OFF_T) {
      static_assert(std::is_same_v<T, curl_off_t>, "option takes a curl_off_t");
    } else {
      static_assert(kind == CURLOPTTYPE_BLOB && std::is_same_v<T, curl_blob*>, "option takes a curl_blob*");
    }
    if constexpr (std::is_null_pointer_v<T>) {
      return easy_setopt(e, Opt, static_cast<void*>(nullptr));
    } else {
      return easy_setopt(e, Opt, value);
    }
  }

  template <CURLINFO Info, class T>
  CURLcode Get(CURL* e, T* out) const {
    constexpr int kind = static_cast<int>(Info) & CURLINFO_TYPEMASK;
    static_assert((kind == CURLINFO_LONG && std::is_same_v<T, long>) ||
                      (kind == CURLINFO_OFF_T && std::is_same_v<T, curl_off_t>),
                  "getinfo target of the wrong type");
    return easy_getinfo(e, Info, out);
  }

  template <CURLMoption Opt, class T>
  CURLMcode MultiSet(CURLM* m, T value) const {
    static_assert(static_cast<long>(Opt) < CURLOPTTYPE_OBJECTPOINT && std::is_same_v<T, long>,
                  "only long multi options are used");
    return multi_setopt(m, Opt, value);
  }
};

// protocols given as text (CURLOPT_PROTOCOLS_STR) need 7.85; an older library would ignore the
// option and with it the http/https-only rule.
constexpr unsigned kMinVersion = 0x075500;

struct Loaded {
  const Curl* api = nullptr;
  std::string error;  // why the library is unusable
};

// Loads the library once (and initialises it); never unloaded, as libcurl's global state and the
// TLS library's stay in use until exit.
const Loaded& LoadCurl() {
  static Curl api;
  static const Loaded loaded = [] {
    Loaded out;
    static SharedLibrary lib("libcurl.so.4");
    auto sym = [&](auto& fn, const char* name) { lib.Bind(fn, name); };
    sym(api.global_init, "curl_global_init");
    sym(api.version_info, "curl_version_info");
    sym(api.easy_init, "curl_easy_init");
    sym(api.easy_cleanup, "curl_easy_cleanup");
    sym(api.easy_reset, "curl_easy_reset");
    sym(api.easy_setopt, "curl_easy_setopt");
    sym(api.easy_getinfo, "curl_easy_getinfo");
    sym(api.easy_strerror, "curl_easy_strerror");
    sym(api.multi_init, "curl_multi_init");
    sym(api.multi_cleanup, "curl_multi_cleanup");
    sym(api.multi_setopt, "curl_multi_setopt");
    sym(api.multi_add_handle, "curl_multi_add_handle");
    sym(api.multi_remove_handle, "curl_multi_remove_handle");
    sym(api.multi_perform, "curl_multi_perform");
    sym(api.multi_info_read, "curl_multi_info_read");
    sym(api.multi_timeout, "curl_multi_timeout");
    sym(api.multi_poll, "curl_multi_poll");
    sym(api.multi_wakeup, "curl_multi_wakeup");
    sym(api.share_init, "curl_share_init");
    sym(api.share_setopt, "curl_share_setopt");
    sym(api.share_cleanup, "curl_share_cleanup");
    sym(api.slist_append, "curl_slist_append");
    sym(api.slist_free_all, "curl_slist_free_all");
    sym(api.url, "curl_url");
    sym(api.url_set, "curl_url_set");
    sym(api.url_get, "curl_url_get");
    sym(api.url_cleanup, "curl_url_cleanup");
    sym(api.url_strerror, "curl_url_strerror");
    sym(api.free_string, "curl_free");
    if (!lib.ok()) {
      out.error = lib.error();
      return out;
    }
    const curl_version_info_data* v = api.version_info(CURLVERSION_NOW);
    if (v == nullptr || v->version_num < kMinVersion) {
      out.error = fmt::format("libcurl {} is older than 7.85.0", v != nullptr ? v->version : "(unknown)");
      return out;
    }
    if (CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      out.error = std::string("libcurl initialisation failed: ") + api.easy_strerror(rc);
      return out;
    }
    out.api = &api;
    return out;
  }();
  return loaded;
}

Error Unavailable(std::string_view what) {
  return Error(fmt::format("{}: HTTP library unavailable: {}", what, LoadCurl().error), ErrorKind::kIO);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string Millis(std::chrono::milliseconds d) { return fmt::format("{}ms", d.count()); }

Error TimeoutError(std::string what) {
  return Error(std::move(what), ErrorKind::kDeadline).WithCode("timeout");
}


}  // namespace

// ---- Headers ----

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  Remove(name);
  Add(std::move(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return text::EqualFoldASCII(f.first, name); });
}

std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (text::EqualFoldASCII(f.first, name)) return f.second;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Field& f : fields_) {
    if (text::EqualFoldASCII(f.first, name)) out.push_back(f.second);
  }
  return out;
}

bool Headers::Has(std::string_view name) const { return Get(name).has_value(); }

// ---- Decorate ----

namespace {
class DecoratedTransport : public Transport {
 public:
  DecoratedTransport(std::shared_ptr<Transport> next, Middleware step)
      : next_(std::move(next)), step_(std::move(step)) {}
  Result<Response> RoundTrip(const Context& ctx, const Request& req) override {
    return step_(ctx, req, *next_);
  }

 private:
  std::shared_ptr<Transport> next_;
  Middleware step_;
};
}  // namespace

std::shared_ptr<Transport> Decorate(std::shared_ptr<Transport> next, Middleware step) {
  return std::make_shared<DecoratedTransport>(std::move(next), std::move(step));
}

// ---- ValidateURL ----

Result<void> ValidateURL(std::string_view url) {
  const Curl* c = LoadCurl().api;
  if (c == nullptr) return Fail(Unavailable("cannot check URL"));
  CURLU* u = c->url();
  if (u == nullptr) return Fail("out of memory", ErrorKind::kIO);
  std::string s(url);
  Result<void> out;
  CURLUcode rc = c->url_set(u, CURLUPART_URL, s.c_str(), 0);
  if (rc != CURLUE_OK) {
    out = Fail(rc == CURLUE_BAD_SCHEME || s.find("://") == std::string::npos
                   ? std::string("missing or unsupported scheme")
                   : std::string(c->url_strerror(rc)),
               ErrorKind::kInvalid);
  } else {
    char* scheme = nullptr;
    char* host = nullptr;
    c->url_get(u, CURLUPART_SCHEME, &scheme, 0);
    c->url_get(u, CURLUPART_HOST, &host, 0);
    std::string sc = scheme ? scheme : "";
    if (sc != "http" && sc != "https") {
      out = Fail("unsupported protocol scheme \"" + sc + "\"", ErrorKind::kInvalid);
    } else if (host == nullptr || *host == '\0') {
      out = Fail("no host in URL", ErrorKind::kInvalid);
    }
    c->free_string(scheme);
    c->free_string(host);
  }
  c->url_cleanup(u);
  return out;
}

// ---- CurlTransport ----

namespace {

// One pooled exchange slot: an easy handle and the multi handle that drives it. Each slot keeps
// its own connection cache (libcurl cannot share live connections between threads safely), so a
// slot that goes back to the pool keeps its connections alive for the next request.
struct Slot {
  const Curl* api = nullptr;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  explicit Slot(const Curl* c) : api(c) {}
  ~Slot() {
    if (easy != nullptr) api->easy_cleanup(easy);
    if (multi != nullptr) api->multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

// State of one exchange seen by the libcurl callbacks.
struct Exchange {
  const Request* req = nullptr;
  Response* resp = nullptr;
  bool follow_redirects = true;
  int64_t max_body = 0;
  int status = 0;
  bool in_final = false;    // headers of the final reply are complete
  bool skip_body = false;   // a redirect or an interim reply whose body is ignored
  bool head_delivered = false;
  bool too_large = false;
  bool aborted_by_sink = false;
  std::optional<std::string> sink_error;
  std::optional<Error> source_error;  // the streamed request body's failure

  void DeliverHead() {
    if (head_delivered) return;
    head_delivered = true;
    if (req->on_head) req->on_head(status, resp->headers);
  }
};

size_t HeaderCallback(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new reply (interim, redirect or final) starts: forget the previous one's fields.
    x->resp->headers.clear();
    x->in_final = false;
    x->skip_body = false;
    int code = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      for (size_t i = 0; i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i])); ++i) {
        code = code * 10 + (rest[i] - '0');
      }
    }
    x->status = code;
    return len;
  }
  std::string_view t = Trim(line);
  if (t.empty()) {
    bool interim = x->status >= 100 && x->status < 200;
    bool redirect = x->follow_redirects && x->resp->headers.Has("Location") &&
                    (x->status == 301 || x->status == 302 || x->status == 303 ||
                     x->status == 307 || x->status == 308);
    x->skip_body = interim || redirect;
    x->in_final = !x->skip_body;
    // A streamed reply's head is known now, before its first body byte (which may come late).
    if (x->in_final) x->DeliverHead();
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !x->resp->headers.empty()) {
    // Obsolete line folding: continue the previous value.
    auto fields = std::vector<Headers::Field>(x->resp->headers.begin(), x->resp->headers.end());
    fields.back().second += " ";
    fields.back().second += t;
    x->resp->headers.clear();
    for (auto& f : fields) x->resp->headers.Add(std::move(f.first), std::move(f.second));
    return len;
  }
  auto colon = t.find(':');
  if (colon == std::string_view::npos) return len;
  x->resp->headers.Add(std::string(Trim(t.substr(0, colon))), std::string(Trim(t.substr(colon + 1))));
  return len;
}

size_t WriteCallback(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  if (x->skip_body) return len;
  x->DeliverHead();
  if (x->req->on_body) {
    if (!x->req->on_body(std::string_view(data, len))) {
      x->aborted_by_sink = true;
      return 0;  // makes libcurl stop with a write error
    }
    return len;
  }
  if (x->max_body > 0 &&
      static_cast<int64_t>(x->resp->body.size() + len) > x->max_body) {
    x->too_large = true;
    return 0;
  }
  x->resp->body.append(data, len);
  return len;
}

size_t ReadCallback(char* buf, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t room = size * n;
  auto got = x->req->body_source(std::span<char>(buf, room));
  if (!got) {
    x->source_error = std::move(got).error();
    return CURL_READFUNC_ABORT;
  }
  return std::min(*got, room);
}

template <CURLINFO What>
int64_t InfoMicros(const Curl& c, CURL* easy) {
  curl_off_t v = 0;
  if (c.Get<What>(easy, &v) != CURLE_OK) return 0;
  return static_cast<int64_t>(v);
}

}  // namespace

struct CurlTransport::Impl {
  TransportOptions opts;
  // The library, set by Start() on the first request: a transport that is made but never used
  // (the hook guard's, for events it answers without the policy engine) loads nothing.
  const Curl* api = nullptr;
  std::once_flag started;
  CURLSH* share = nullptr;
  // One lock per kind of shared data (DNS cache, TLS sessions).
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::mutex pool_mu;
  std::vector<std::unique_ptr<Slot>> idle;
  std::atomic<uint64_t> connections{0};

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<size_t>(data)].unlock();
  }

  // Loads the library and makes the share, once; null when the library is unusable.
  const Curl* Start() {
    std::call_once(started, [this] {
      api = LoadCurl().api;
      if (api == nullptr) return;
      share = api->share_init();
      if (share == nullptr) return;
      curl_lock_function lock = &Impl::Lock;
      curl_unlock_function unlock = &Impl::Unlock;
      api->share_setopt(share, CURLSHOPT_LOCKFUNC, lock);
      api->share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock);
      api->share_setopt(share, CURLSHOPT_USERDATA, static_cast<void*>(this));
      api->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      api->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    });
    return api;
  }

  std::unique_ptr<Slot> Acquire() {
    {
      std::lock_guard lk(pool_mu);
      if (!idle.empty()) {
        auto s = std::move(idle.back());
        idle.pop_back();
        return s;
      }
    }
    auto s = std::make_unique<Slot>(api);
    s->easy = api->easy_init();
    s->multi = api->multi_init();
    if (s->easy == nullptr || s->multi == nullptr) return nullptr;
    api->MultiSet<CURLMOPT_MAXCONNECTS>(s->multi, static_cast<long>(std::max(1, opts.max_idle_per_host)));
    return s;
  }

  void Release(std::unique_ptr<Slot> s) {
    std::lock_guard lk(pool_mu);
    // Each idle slot may hold a live connection; keep no more than the idle limit.
    if (static_cast<int>(idle.size()) < std::max(1, opts.max_idle_connections)) {
      idle.push_back(std::move(s));
    }
  }
};

CurlTransport::CurlTransport(TransportOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(options);
}

CurlTransport::~CurlTransport() {
  impl_->idle.clear();  // easy handles go before the share they use
  if (impl_->share != nullptr) impl_->api->share_cleanup(impl_->share);
}

uint64_t CurlTransport::connections_opened() const { return impl_->connections.load(); }
const TransportOptions& CurlTransport::options() const { return impl_->opts; }

std::shared_ptr<CurlTransport> NewCurlTransport(TransportOptions options) {
  return std::make_shared<CurlTransport>(std::move(options));
}

Result<Response> CurlTransport::RoundTrip(const Context& ctx, const Request& req) {
  if (ctx.Done()) return Fail(*ctx.Err());
  for (const auto& [name, value] : req.headers) {
    if (!http_wire::ValidFieldName(name) || !http_wire::ValidFieldValue(value)) {
      return Fail(Error("invalid header field " + std::string(name), ErrorKind::kInvalid));
    }
  }
  if (req.method.empty() || !http_wire::ValidFieldName(req.method)) {
    return Fail(Error("invalid method", ErrorKind::kInvalid));
  }
  const TransportOptions& o = impl_->opts;
  const Limits lim = req.limits.value_or(o.limits);

  const Curl* api = impl_->Start();
  if (api == nullptr) return Fail(Unavailable("cannot create HTTP handle"));
  const Curl& c = *api;
  std::unique_ptr<Slot> slot = impl_->Acquire();
  if (!slot) return Fail("cannot create HTTP handle", ErrorKind::kIO);
  CURL* e = slot->easy;
  c.easy_reset(e);

  Response resp;
  Exchange x;
  x.req = &req;
  x.resp = &resp;
  x.follow_redirects = o.follow_redirects;
  x.max_body = lim.max_body_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};

  c.Set<CURLOPT_URL>(e, req.url.c_str());
  // The path is sent as the caller wrote it; "/x/../y" is not squashed to "/y".
  c.Set<CURLOPT_PATH_AS_IS>(e, 1L);
  c.Set<CURLOPT_PROTOCOLS_STR>(e, "http,https");
  c.Set<CURLOPT_REDIR_PROTOCOLS_STR>(e, "http,https");
  c.Set<CURLOPT_NOSIGNAL>(e, 1L);
  c.Set<CURLOPT_ERRORBUFFER>(e, errbuf);
  c.Set<CURLOPT_TCP_KEEPALIVE>(e, 1L);
  c.Set<CURLOPT_TCP_NODELAY>(e, 1L);
  c.Set<CURLOPT_MAXAGE_CONN>(e, static_cast<long>(o.idle_timeout.count()));
  if (impl_->share != nullptr) c.Set<CURLOPT_SHARE>(e, impl_->share);
  if (!o.use_environment_proxy) {
    c.Set<CURLOPT_PROXY>(e, "");
    c.Set<CURLOPT_NOPROXY>(e, "*");
  }
  if (!o.unix_socket_path.empty()) {
    c.Set<CURLOPT_UNIX_SOCKET_PATH>(e, o.unix_socket_path.c_str());
  }
  if (o.follow_redirects) {
    c.Set<CURLOPT_FOLLOWLOCATION>(e, 1L);
    c.Set<CURLOPT_MAXREDIRS>(e, 10L);
  }
  if (!o.user_agent.empty()) c.Set<CURLOPT_USERAGENT>(e, o.user_agent.c_str());
  curl_blob ca_blob{};
  if (!o.ca_pem.empty()) {
    ca_blob.data = const_cast<char*>(o.ca_pem.data());
    ca_blob.len = o.ca_pem.size();
    ca_blob.flags = CURL_BLOB_NOCOPY;
    c.Set<CURLOPT_CAINFO_BLOB>(e, &ca_blob);
  }
  if (o.insecure_skip_verify) {
    c.Set<CURLOPT_SSL_VERIFYPEER>(e, 0L);
    c.Set<CURLOPT_SSL_VERIFYHOST>(e, 0L);
  }
  if (lim.total.count() > 0) c.Set<CURLOPT_TIMEOUT_MS>(e, static_cast<long>(lim.total.count()));
  if (lim.connect.count() > 0 && lim.tls_handshake.count() > 0) {
    c.Set<CURLOPT_CONNECTTIMEOUT_MS>(e,
                     static_cast<long>((lim.connect + lim.tls_handshake).count()));
  }

  // Method and body.
  if (req.body_source) {
    c.Set<CURLOPT_UPLOAD>(e, 1L);
    c.Set<CURLOPT_READFUNCTION>(e, &ReadCallback);
    c.Set<CURLOPT_READDATA>(e, &x);
    if (req.method != "PUT") c.Set<CURLOPT_CUSTOMREQUEST>(e, req.method.c_str());
  } else if (req.method == "GET" && req.body.empty()) {
    c.Set<CURLOPT_HTTPGET>(e, 1L);
  } else if (req.method == "HEAD") {
    c.Set<CURLOPT_NOBODY>(e, 1L);
  } else {
    if (req.method == "POST" || !req.body.empty()) {
      c.Set<CURLOPT_POST>(e, 1L);
      c.Set<CURLOPT_POSTFIELDSIZE_LARGE>(e, static_cast<curl_off_t>(req.body.size()));
      c.Set<CURLOPT_POSTFIELDS>(e, req.body.data());
    }
    if (req.method != "POST") c.Set<CURLOPT_CUSTOMREQUEST>(e, req.method.c_str());
  }

  // Headers: the caller's, and nothing libcurl would add on its own beyond Host/Content-Length.
  curl_slist* hdrs = nullptr;
  for (const auto& [name, value] : req.headers) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    hdrs = c.slist_append(hdrs, line.c_str());
  }
  for (const char* suppressed : {"Expect", "Accept", "Content-Type"}) {
    if (!req.headers.Has(suppressed)) hdrs = c.slist_append(hdrs, (std::string(suppressed) + ":").c_str());
  }
  // A body of unknown length goes in chunks.
  if (req.body_source && !req.headers.Has("Transfer-Encoding")) {
    hdrs = c.slist_append(hdrs, "Transfer-Encoding: chunked");
  }
  c.Set<CURLOPT_HTTPHEADER>(e, hdrs);

  c.Set<CURLOPT_HEADERFUNCTION>(e, &HeaderCallback);
  c.Set<CURLOPT_HEADERDATA>(e, &x);
  c.Set<CURLOPT_WRITEFUNCTION>(e, &WriteCallback);
  c.Set<CURLOPT_WRITEDATA>(e, &x);

  // Drive the exchange ourselves so cancellation and phase limits act at once.
  CURLM* m = slot->multi;
  c.multi_add_handle(m, e);
  uint64_t cb = ctx.OnDone([api, m] { api->multi_wakeup(m); });
  const auto start = std::chrono::steady_clock::now();
  std::optional<Error> abort_err;
  std::optional<CURLcode> result;
  int64_t tcp_up_us = 0;  // when the connection was seen up, in microseconds since start
  const bool any_phase = lim.connect.count() > 0 || lim.tls_handshake.count() > 0 ||
                         lim.response_headers.count() > 0;
  for (;;) {
    int running = 0;
    CURLMcode mc = c.multi_perform(m, &running);
    int left = 0;
    while (CURLMsg* msg = c.multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
    }
    if (result || mc != CURLM_OK) break;
    if (ctx.Done()) {
      abort_err = *ctx.Err();
      break;
    }
    bool watching = false;  // a phase limit is still running: check it often
    if (any_phase) {
      auto elapsed_us = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - start).count();
      int64_t t_pre = InfoMicros<CURLINFO_PRETRANSFER_TIME_T>(c, e);
      int64_t t_start = InfoMicros<CURLINFO_STARTTRANSFER_TIME_T>(c, e);
      auto us = [](std::chrono::milliseconds d) { return static_cast<int64_t>(d.count()) * 1000; };
      if (t_pre == 0 && tcp_up_us == 0) {
        // libcurl reports the peer's port once the TCP (or Unix) connection is up, which is
        // when the TLS handshake starts; its connect timer only stops after the handshake.
        long peer_port = 0;
        c.Get<CURLINFO_PRIMARY_PORT>(e, &peer_port);
        if (peer_port > 0) tcp_up_us = elapsed_us;
      }
      if (t_pre == 0 && tcp_up_us == 0 && lim.connect.count() > 0 && elapsed_us > us(lim.connect)) {
        abort_err = TimeoutError("timeout after " + Millis(lim.connect) + " while connecting");
        break;
      }
      if (t_pre == 0 && tcp_up_us > 0 && lim.tls_handshake.count() > 0 &&
          elapsed_us - tcp_up_us > us(lim.tls_handshake)) {
        abort_err = TimeoutError("TLS handshake timeout after " + Millis(lim.tls_handshake));
        break;
      }
      watching = (t_pre == 0 && (lim.connect.count() > 0 || lim.tls_handshake.count() > 0)) ||
                 (t_start == 0 && lim.response_headers.count() > 0);
      if (t_pre > 0 && t_start == 0 && lim.response_headers.count() > 0 &&
          elapsed_us - t_pre > us(lim.response_headers)) {
        abort_err = TimeoutError("timeout after " + Millis(lim.response_headers) +
                                 " awaiting response headers");
        break;
      }
    }
    long wait_ms = watching ? 20 : 1000;
    long curl_ms = -1;
    c.multi_timeout(m, &curl_ms);
    if (curl_ms >= 0) wait_ms = std::min(wait_ms, curl_ms);
    c.multi_poll(m, nullptr, 0, static_cast<int>(wait_ms), nullptr);
  }
  ctx.RemoveCallback(cb);
  c.multi_remove_handle(m, e);  // halts an unfinished exchange and closes its connection
  c.slist_free_all(hdrs);
  long new_connections = 0;
  c.Get<CURLINFO_NUM_CONNECTS>(e, &new_connections);
  if (new_connections > 0) impl_->connections += static_cast<uint64_t>(new_connections);
  long code = 0;
  c.Get<CURLINFO_RESPONSE_CODE>(e, &code);
  c.Set<CURLOPT_ERRORBUFFER>(e, nullptr);
  c.Set<CURLOPT_SHARE>(e, nullptr);
  impl_->Release(std::move(slot));

  if (abort_err) return Fail(std::move(*abort_err));
  if (x.source_error) return Fail(std::move(*x.source_error));
  if (x.too_large) {
    return Fail(Error(fmt::format("response body larger than {} bytes", lim.max_body_bytes),
                      ErrorKind::kInvalid)
                    .WithCode("body_too_large"));
  }
  if (x.aborted_by_sink) {
    return Fail(Error("response body consumer stopped the transfer", ErrorKind::kCanceled).WithCode("aborted"));
  }
  if (!result) return Fail("HTTP transfer failed", ErrorKind::kIO);
  if (*result != CURLE_OK) {
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : c.easy_strerror(*result);
    switch (*result) {
      case CURLE_OPERATION_TIMEDOUT:
        if (lim.total.count() > 0) {
          return Fail(TimeoutError("timeout after " + Millis(lim.total) + " (whole exchange)"));
        }
        return Fail(TimeoutError("timeout while connecting"));
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST:
        return Fail(Error("connect failed: " + detail, ErrorKind::kIO));
      case CURLE_PARTIAL_FILE:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
      case CURLE_SEND_ERROR:
        return Fail(Error("connection lost: " + detail, ErrorKind::kIO));
      case CURLE_URL_MALFORMAT:
      case CURLE_UNSUPPORTED_PROTOCOL:
        return Fail(Error("invalid URL: " + detail, ErrorKind::kInvalid));
      default:
        return Fail(Error(detail, ErrorKind::kIO));
    }
  }
  x.DeliverHead();  // a reply without body still reports its head
  resp.status = static_cast<int>(code);
  return resp;
}

}  // namespace talmo::base::http
