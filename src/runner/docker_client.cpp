/*
 * Turns container operations into HTTP requests to the engine and its replies into results. An
 * operation builds a request whose path has no version; `send` puts the version in front and `Do`
 * carries it over a connection of its own. If no version was configured, the first request pings
 * the engine to settle one, which is then kept under the mutex for later requests. Statuses
 * outside those an operation accepts become an `EngineError` made from the status and the reply's
 * text.
 */
#include "runner/docker_client.h"

#include <charconv>

#include "base/proc.h"
#include "base/term_sanitize.h"
#include "base/url.h"
#include "runner/docker_records.h"

namespace talmo::runner::docker {
namespace {

// Caps replies that are collected whole (1 MiB). The progress stream of a pull can be longer and
// is read piece by piece instead.
constexpr size_t kMaxReply = 1 << 20;

// "1.43" as (1, 43); nullopt when it is not that form.
std::optional<std::pair<int, int>> parseVersion(std::string_view v) {
  size_t dot = v.find('.');
  // Both sides of the dot must hold something: "143", ".43" and "1." are refused.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == v.size()) return std::nullopt;
  int a = 0, b = 0;
  auto r1 = std::from_chars(v.data(), v.data() + dot, a);
  auto r2 = std::from_chars(v.data() + dot + 1, v.data() + v.size(), b);
  // Each number must use up its whole side, so "1.43x" and "1.4.3" fail. Callers compare the
  // resulting pairs by number, which puts 1.9 before 1.24; comparing the text would not.
  if (r1.ec != std::errc() || r1.ptr != v.data() + dot || r2.ec != std::errc() || r2.ptr != v.data() + v.size()) {
    return std::nullopt;
  }
  return std::pair{a, b};
}

std::string escSeg(const std::string& s) { return base::url::SegmentEscape(s); }
std::string escQ(const std::string& s) { return base::url::QueryEscape(s); }

}  // namespace

std::pair<std::string, std::string> SplitImageReference(const std::string& ref) {
  // The digest is looked for first because it holds a colon itself: "app@sha256:ab" gives "app"
  // and "sha256:ab".
  if (size_t at = ref.find('@'); at != std::string::npos) return {ref.substr(0, at), ref.substr(at + 1)};
  size_t slash = ref.rfind('/');
  size_t colon = ref.rfind(':');
  // Only a colon after the last slash starts a tag. In "localhost:5000/app" the colon (9) comes
  // before the slash (14) and belongs to the port, so the tag is "latest"; "app:1.2" gives "app"
  // and "1.2".
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) {
    return {ref.substr(0, colon), ref.substr(colon + 1)};
  }
  return {ref, "latest"};
}

EngineClient::EngineClient(EngineHost host, std::string version) : host_(std::move(host)), version_(std::move(version)) {
  // A version given by the caller counts as agreed, so `prefix` never pings for it.
  negotiated_ = !version_.empty();
}

base::Result<std::shared_ptr<EngineClient>> EngineClient::FromEnv() {
  auto host = ParseEngineHost(base::proc::Getenv("DOCKER_HOST").value_or(""));
  if (!host) return std::unexpected(host.error());
  // Engine connections over TLS are not built in: refuse rather than talk to a TLS engine in
  // the clear.
  if (!base::proc::Getenv("DOCKER_CERT_PATH").value_or("").empty() ||
      !base::proc::Getenv("DOCKER_TLS_VERIFY").value_or("").empty()) {
    return base::Fail("TLS connections to the Docker engine are not supported (DOCKER_CERT_PATH or DOCKER_TLS_VERIFY is set)",
                      base::ErrorKind::kUnsupported);
  }
  std::string version = base::proc::Getenv("DOCKER_API_VERSION").value_or("");
  // Checked here because the text goes unchanged into the path of each request.
  if (!version.empty() && !parseVersion(version)) {
    return base::Fail("invalid DOCKER_API_VERSION \"" + version + "\"", base::ErrorKind::kInvalid);
  }
  return std::make_shared<EngineClient>(std::move(*host), std::move(version));
}

std::string EngineClient::APIVersion() {
  std::lock_guard lk(mu_);
  return negotiated_ ? version_ : std::string();
}

base::Result<std::string> EngineClient::prefix(const base::Context& ctx) {
  {
    // The lock is dropped before the ping so that a slow engine doesn't hold up other callers.
    // Several first requests may therefore ping at once; the second check of `negotiated_` below
    // lets the first to finish decide, and the others use its version.
    std::lock_guard lk(mu_);
    if (negotiated_) return "/v" + version_;
  }
  Request ping;
  ping.method = "GET";
  ping.target = "/_ping";
  // Calls `Do` directly: `send` would come back to `prefix` and recurse, as no version is settled
  // yet.
  auto resp = Do(ctx, host_, ping);
  if (!resp) return std::unexpected(resp.error());
  std::string offered = (*resp)->Head().Header("API-Version").value_or("");
  auto theirs = parseVersion(offered);
  // A missing or unreadable version header leads to the fallback, which always parses, so `theirs`
  // can be dereferenced below.
  if (!theirs) offered = std::string(kFallbackAPIVersion), theirs = parseVersion(offered);
  std::string chosen = std::string(kMaxAPIVersion);
  // The lower of the two versions wins: an engine offering "1.41" gets "1.41", one offering "1.45"
  // gets "1.43".
  if (*theirs < *parseVersion(kMaxAPIVersion)) chosen = offered;
  std::lock_guard lk(mu_);
  if (!negotiated_) {
    version_ = chosen;
    negotiated_ = true;
  }
  return "/v" + version_;
}

base::Result<std::unique_ptr<Response>> EngineClient::send(const base::Context& ctx, Request req) {
  auto p = prefix(ctx);
  if (!p) return std::unexpected(p.error());
  // With version "1.43", "/containers/create" becomes "/v1.43/containers/create".
  req.target = *p + req.target;
  return Do(ctx, host_, req);
}

base::Result<void> EngineClient::expectOK(const base::Context& ctx, Request req) {
  auto resp = send(ctx, std::move(req));
  if (!resp) return std::unexpected(resp.error());
  // The body is read before the status is judged because a refusal carries its reason there. If
  // that read fails as well, the status is still reported, with an empty text; a read error counts
  // on its own only after a 2xx status.
  auto body = (*resp)->ReadAll(kMaxReply);
  int status = (*resp)->Status();
  if (status < 200 || status > 299) return std::unexpected(EngineError(status, body.value_or("")));
  if (!body) return std::unexpected(body.error());
  return {};
}

base::Result<void> EngineClient::ImagePull(const base::Context& ctx, const std::string& image) {
  auto [name, tag] = SplitImageReference(image);
  Request req;
  req.method = "POST";
  req.target = "/images/create?fromImage=" + escQ(name) + "&tag=" + escQ(tag);
  req.headers.Add("X-Registry-Auth", "");
  auto resp = send(ctx, std::move(req));
  if (!resp) return std::unexpected(resp.error());
  int status = (*resp)->Status();
  if (status < 200 || status > 299) return std::unexpected(EngineError(status, (*resp)->ReadAll(kMaxReply).value_or("")));
  // The progress stream is read to its end and dropped.
  char buf[16 * 1024];
  // The engine answers with the status early and works on while it streams progress, so the end of
  // the stream marks the end of the pull.
  for (;;) {
    auto n = (*resp)->ReadBody(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
  }
}

base::Result<std::string> EngineClient::ContainerCreate(const base::Context& ctx, const std::string& image,
                                                        const std::vector<std::string>& env,
                                                        const std::vector<std::string>& binds) {
  CreateContainerBody body;
  body.Image = image;
  body.Env = env;
  body.HostConfig.Binds = binds;
  Request req;
  req.method = "POST";
  req.target = "/containers/create";
  req.contentType = "application/json";
  req.body = EncodeCreateContainer(body);
  auto resp = send(ctx, std::move(req));
  if (!resp) return std::unexpected(resp.error());
  auto text = (*resp)->ReadAll(kMaxReply);
  int status = (*resp)->Status();
  if (status < 200 || status > 299) return std::unexpected(EngineError(status, text.value_or("")));
  if (!text) return std::unexpected(text.error());
  auto reply = DecodeCreateContainerReply(*text);
  if (!reply) return std::unexpected(reply.error());
  // Later calls put the id into their path; an empty one would ask for "/containers//start".
  if (reply->Id.empty()) return base::Fail("container create: the engine returned no container id", base::ErrorKind::kInvalid);
  return reply->Id;
}

base::Result<void> EngineClient::ContainerStart(const base::Context& ctx, const std::string& id) {
  Request req;
  req.method = "POST";
  req.target = "/containers/" + escSeg(id) + "/start";
  return expectOK(ctx, std::move(req));
}

base::Result<std::unique_ptr<Response>> EngineClient::ContainerAttach(const base::Context& ctx, const std::string& id) {
  Request req;
  req.method = "POST";
  req.target = "/containers/" + escSeg(id) + "/attach?stream=1&stdout=1&stderr=1";
  // Setting Connection here also keeps `Do` from adding "Connection: close".
  req.headers.Add("Connection", "Upgrade");
  req.headers.Add("Upgrade", "tcp");
  auto resp = send(ctx, std::move(req));
  if (!resp) return std::unexpected(resp.error());
  int status = (*resp)->Status();
  // 101 means the engine switched the connection over to the raw stream; 200 is accepted for an
  // engine that streams without switching.
  if (status != 101 && status != 200) {
    return std::unexpected(EngineError(status, (*resp)->ReadAll(kMaxReply).value_or("")));
  }
  (*resp)->Detach();
  // The connection is detached by now, so the end of `ctx` no longer shuts it down; the holder
  // ends it with `Shutdown`. After a 101 the stream has to be read with `ReadRaw`, since
  // `ReadBody` treats that status as having no body.
  return resp;
}

base::Result<void> EngineClient::ContainerStop(const base::Context& ctx, const std::string& id, int timeoutSeconds) {
  Request req;
  req.method = "POST";
  // `t` is how long the engine lets the container shut down before killing it, so the reply can
  // take about that long.
  req.target = "/containers/" + escSeg(id) + "/stop?t=" + std::to_string(timeoutSeconds);
  return expectOK(ctx, std::move(req));
}

base::Result<void> EngineClient::ContainerKill(const base::Context& ctx, const std::string& id, const std::string& signal) {
  Request req;
  req.method = "POST";
  req.target = "/containers/" + escSeg(id) + "/kill?signal=" + escQ(signal);
  return expectOK(ctx, std::move(req));
}

base::Result<int64_t> EngineClient::ContainerWait(const base::Context& ctx, const std::string& id,
                                                  const std::string& condition) {
  Request req;
  req.method = "POST";
  req.target = "/containers/" + escSeg(id) + "/wait?condition=" + escQ(condition);
  auto resp = send(ctx, std::move(req));
  if (!resp) return std::unexpected(resp.error());
  // This blocks until the engine reports the condition reached, possibly for the container's whole
  // life; ending `ctx` is the way to give up sooner.
  auto text = (*resp)->ReadAll(kMaxReply);
  int status = (*resp)->Status();
  if (status < 200 || status > 299) return std::unexpected(EngineError(status, text.value_or("")));
  if (!text) return std::unexpected(text.error());
  auto reply = DecodeWaitReply(*text);
  if (!reply) return std::unexpected(reply.error());
  // The engine could not wait for the container: its status code means nothing then.
  if (reply->Error && !reply->Error->Message.empty()) {
    return base::Fail("container wait: " + base::term::ShowTerminalControls(reply->Error->Message), base::ErrorKind::kIO);
  }
  return reply->StatusCode;
}

}  // namespace talmo::runner::docker
