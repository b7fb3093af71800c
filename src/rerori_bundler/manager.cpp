/*
 * Makes, runs, lists and ships pods: copies of the embedded WASM module, kept under the data
 * directory with a JSON record beside them. NewManager settles which runtime to use, downloading
 * one only with consent and against a digest, and the other methods work from the paths it stored.
 * New, Run and RunFile meet in runInPTY, which unpacks the module's database into a folder for the
 * pod and then runs the runtime in the foreground until it ends. Bundle writes the module into an
 * HTML page, and Dock registers with a server over HTTP; neither starts a runtime.
 */
#include "rerori_bundler/manager.h"

#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <system_error>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/json_mapping.h"
#include "base/proc.h"
#include "base/term_sanitize.h"
#include "base/text.h"
#include "base/time.h"
#include "base/url.h"
#include "rerori_bundler/embedded_wasm.h"
#include "vuz_artifact/artifact.h"

extern char** environ;

namespace talmo::rerori_bundler {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kRegisterPath = "/api/vuz/pod/register";
// The command path the pod commands are registered under.
constexpr std::string_view kNewCommand = "talmo vuz pod new";

// The JSON written beside a pod's module by extractWASM and read back by ListPods; running a pod
// does not need it.
struct PodRecord {
  std::string created_at;
  std::string pod_id;
  std::string runtime;
  std::string wasm_hash;
  int64_t wasm_size = 0;
};

template <class IO>
void mapping(IO& io, PodRecord& r) {
  io.record("PodRecord");
  io.member("created_at", r.created_at);
  io.member("pod_id", r.pod_id);
  io.member("runtime", r.runtime);
  io.member("wasm_hash", r.wasm_hash);
  io.member("wasm_size", r.wasm_size);
}

// The sending side of Dock's registration. The bearer token goes in here as well as in the HTTP
// header, and its key is left out when there is none.
struct Attestation {
  std::string auth_token;
  std::string node_id;
  std::string tee_type;
  int64_t timestamp = 0;
  std::string version;
  std::string wasm_hash;
};

template <class IO>
void mapping(IO& io, Attestation& a) {
  io.record("Attestation", base::json::write_only);
  io.member("auth_token", a.auth_token, base::json::omit_empty);
  io.member("node_id", a.node_id);
  io.member("tee_type", a.tee_type);
  io.member("timestamp", a.timestamp);
  io.member("version", a.version);
  io.member("wasm_hash", a.wasm_hash);
}

struct RegisterRequest {
  Attestation attestation;
};

template <class IO>
void mapping(IO& io, RegisterRequest& r) {
  io.record("RegisterRequest", base::json::write_only);
  io.member("attestation", r.attestation);
}

struct RegisterReply {
  std::string session_id;
  std::string ws_url;
};

template <class IO>
void mapping(IO& io, RegisterReply& r) {
  io.record("RegisterReply");
  io.member("session_id", r.session_id);
  io.member("ws_url", r.ws_url);
}

constexpr std::string_view BuildOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

constexpr std::string_view BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

// The release archives whose digest the program carries. Empty for now: no digest of the real
// archives could be checked where this was written, so a download runs only with the user's digest.
constexpr std::array<PinnedRuntimeDigest, 0> kPinnedRuntimeDigests{};

// A release archive is tens of megabytes; a host sending without end is cut off. Its checksum file
// is a line or a few.
constexpr int64_t kArchiveLimit = int64_t{1} << 30;
constexpr int64_t kChecksumFileLimit = 64 * 1024;

// What a user without a runtime can do, as the end of the error that says none was found.
std::string InstallHint() {
  return "put wasmer, wasmtime or wasmedge on PATH, or let talmo download Wasmer " + std::string(kWasmerVersion) +
         " with --install-runtime (checked against the SHA-256 its release source publishes, or the one given with "
         "--runtime-sha256)";
}

// Names in `dir` with `suffix`, ascending.
base::Result<std::vector<std::string>> NamesWithSuffix(const stdfs::path& dir, std::string_view suffix) {
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return base::Fail(base::ErrnoError(dir.string(), ec.value()));
  std::vector<std::string> names;
  // increment reports through ec and leaves the iterator at the end, so a failed read ends the
  // loop and is caught by the check after it.
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (base::text::HasSuffix(name, suffix)) names.push_back(std::move(name));
  }
  if (ec) return base::Fail(base::ErrnoError(dir.string(), ec.value()));
  // A directory is read in no fixed order; Run relies on the sort when it takes the last name.
  std::sort(names.begin(), names.end());
  return names;
}

// Runs argv in the foreground on the given standard streams; the child is killed when the
// context ends.
base::Result<void> RunForeground(const base::Context& ctx, const std::vector<std::string>& argv, int in, int out,
                                 int err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in != 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
  if (out != 1) posix_spawn_file_actions_adddup2(&actions, out, 1);
  if (err != 2) posix_spawn_file_actions_adddup2(&actions, err, 2);
  // These point into argv's strings, which outlive the spawn; the null entry marks the end of the
  // list.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // PATH is not searched here, so argv[0] has to be a path. The error comes back as the return
  // value, not in errno.
  const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::Fail(base::ErrnoError("start " + argv[0], rc));
  // Registered only once there is a process id to signal. SIGKILL cannot be caught, so the waits
  // below end soon after the context does.
  const uint64_t cb = ctx.OnDone([pid] { ::kill(pid, SIGKILL); });
  // Wait without reaping first, so the callback can never signal a reused process id.
  siginfo_t info{};
  while (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  // Has to come before the waitpid below, which frees the process id.
  ctx.RemoveCallback(cb);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    // The code travels with the error beside the text: a runtime that exits with 3 gives `exit
    // status 3` and the status 3.
    return base::Fail(base::Error(fmt::format("exit status {}", WEXITSTATUS(status))).WithExitStatus(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    // A child ended by a signal has no exit code; -1 stands for that.
    return base::Fail(base::Error(fmt::format("signal: {}", strsignal(WTERMSIG(status)))).WithExitStatus(-1));
  }
  return base::Fail("runtime ended in an unknown state");
}

}  // namespace

// Below the working directory, so each workspace has its own pods; the temporary directory serves
// only where the working directory cannot be told.
stdfs::path DefaultDataDir() {
  std::error_code ec;
  stdfs::path cwd = stdfs::current_path(ec);
  if (!ec && !cwd.empty()) return cwd / ".talmo" / "rerori";
  return stdfs::temp_directory_path(ec) / "talmo" / "rerori";
}

// Builds the asset's address from the source, the fixed version, the system and the processor. On
// 64-bit ARM Linux the last part is `wasmer-linux-aarch64.tar.gz`: BuildArch says arm64, the asset
// name aarch64.
std::string wasmerReleaseURL(std::string_view source) {
  std::string_view arch = "amd64";
  if (BuildArch() == "arm64") arch = "aarch64";
  if (BuildArch() == "arm") arch = "armv7";
  const std::string_view kind = BuildOS() == "windows" ? "zip" : "tar.gz";
  std::string base(source);
  while (base::text::HasSuffix(base, "/")) base.pop_back();
  return fmt::format("{}/v{}/wasmer-{}-{}.{}", base, kWasmerVersion, BuildOS(), arch, kind);
}

// An entry counts only when version, system and processor all match. Empty means no pin, and the
// published digest then decides unless the user gave one.
std::string_view PinnedWasmerDigest() {
  for (const auto& d : kPinnedRuntimeDigests) {
    if (d.version == kWasmerVersion && d.os == BuildOS() && d.arch == BuildArch()) return d.sha256;
  }
  return {};
}

// ListedSha256 can fail, or succeed without a digest for the asset; both become errors here, so a
// success carries a digest.
base::Result<std::string> ParsePublishedChecksum(std::string_view text, std::string_view asset_name) {
  auto listed = base::crypto::ListedSha256(text, asset_name, /*bareLine=*/true);
  if (!listed) return base::Fail(std::move(listed).error());
  if (!*listed) return base::Fail("checksum file: no digest for " + std::string(asset_name));
  return std::move(**listed);
}

std::ostream& Manager::out() const { return opts_.out ? *opts_.out : std::cout; }

// Made at the first request and kept in the options, so later requests share it; commands that
// send nothing do without.
std::shared_ptr<base::http::Transport> Manager::transport() {
  if (!opts_.transport) opts_.transport = base::http::NewCurlTransport();
  return opts_.transport;
}

// Looks for a runtime on PATH, then for the one installed earlier under runtime_dir, then turns to
// a download; the first hit ends the search. Without need_runtime a manager with no runtime is a
// valid result, with runtime_name_ left empty.
base::Result<Manager> NewManager(ManagerOptions options) {
  Manager m;
  m.opts_ = std::move(options);
  m.data_dir_ = DefaultDataDir();
  if (m.opts_.runtime_dir.empty()) {
    auto user = base::fs::UserDataDir();
    if (!user) return base::Fail(base::Wrap("failed to find the user data directory", std::move(user).error()));
    m.opts_.runtime_dir = *user / "talmo" / "rerori" / "runtime";
  }
  // The runtime the working tree may hold under its data directory is never run: a checked-out
  // repository must not be able to plant the program that talmo starts.
  const stdfs::path tree_runtime = m.data_dir_ / "runtime";
  for (std::string_view name : {"wasmer", "wasmtime", "wasmedge"}) {
    auto found = base::proc::LookPath(name);
    if (!found) continue;
    std::error_code ec;
    // Links are resolved on both sides before comparing, so a link on PATH that leads into the
    // tree counts as lying in the tree.
    const stdfs::path abs = stdfs::weakly_canonical(stdfs::absolute(*found, ec), ec);
    const std::string rel = abs.lexically_relative(stdfs::weakly_canonical(tree_runtime, ec)).string();
    // With the tree's folder /w/.talmo/rerori/runtime, a wasmer inside it gives `wasmer` and is
    // passed over; /usr/bin/wasmer gives `../../../../usr/bin/wasmer` and is taken. An empty
    // result means no relative path exists.
    if (!rel.empty() && !base::text::HasPrefix(rel, "..")) continue;
    m.runtime_path_ = abs.empty() ? found->string() : abs.string();
    m.runtime_name_ = std::string(name);
    return m;
  }
  const stdfs::path installed = m.opts_.runtime_dir / "wasmer";
  if (auto there = base::fs::Exists(installed); there && *there) {
    m.runtime_path_ = installed.string();
    m.runtime_name_ = "wasmer";
    return m;
  }
  // Listing pods or showing the status needs no runtime, so its absence is no error here; starting
  // a pod would fail in runInPTY.
  if (!m.opts_.need_runtime) return m;
  // Nothing is downloaded unasked, and nothing downloaded runs without a digest to check it by.
  std::string digest = base::text::ToLower(std::string(base::text::TrimSpace(m.opts_.runtime_sha256)));
  // Refused before the question and the download, so a mistyped digest costs nothing.
  if (!digest.empty() && !base::crypto::IsSha256Hex(digest)) {
    return base::Fail(base::Error("--runtime-sha256 must be 64 hexadecimal digits", base::ErrorKind::kInvalid));
  }
  // Empty here: the digest the release source publishes decides.
  if (digest.empty()) digest = std::string(PinnedWasmerDigest());
  const std::string url = wasmerReleaseURL(m.opts_.release_source);
  if (!m.opts_.download) {
    const std::string question = fmt::format("talmo: no WASM runtime found. Download Wasmer {} from {}? [y/N] ",
                                             kWasmerVersion, url);
    // Without the download option the user has to agree; having no way to ask counts as a no.
    if (!m.opts_.confirm || !m.opts_.confirm(question)) {
      return base::Fail(base::Error("no WASM runtime found: " + InstallHint(), base::ErrorKind::kNotFound));
    }
  }
  m.out() << "talmo: WASM runtime not found — installing Wasmer...\n";
  if (auto r = m.installWasmer(m.opts_.runtime_dir, digest); !r) {
    return base::Fail(base::Wrap("failed to install WASM runtime", std::move(r).error()));
  }
  m.runtime_path_ = installed.string();
  m.runtime_name_ = "wasmer";
  m.out() << "talmo: Wasmer installed at " << m.runtime_path_ << "\n";
  return m;
}

base::Result<void> Manager::installWasmer(const stdfs::path& runtime_dir, std::string_view sha256) {
  if (auto r = base::fs::MkdirAll(runtime_dir, 0755); !r) {
    return base::Fail(base::Wrap("failed to create runtime directory", std::move(r).error()));
  }
  const std::string url = wasmerReleaseURL(opts_.release_source);
  out() << fmt::format("talmo: downloading Wasmer from {}\n", url);
  return downloadAndExtract(url, runtime_dir, sha256);
}

// Fetches the archive, checks its digest and only then takes the executable out of it. Once the
// archive is on disk, each failure removes it again, and the executable is written only after the
// digest matched.
base::Result<void> Manager::downloadAndExtract(const std::string& url, const stdfs::path& runtime_dir,
                                               std::string_view sha256) {
  auto parsed = base::url::Parse(url);
  if (!parsed || base::text::ToLower(parsed->scheme) != "https") {
    return base::Fail(fmt::format("download failed: refusing to download the runtime over anything but https: {}",
                                  parsed ? parsed->scheme : std::string("bad address")));
  }
  // One way to fetch for both the archive and its checksum file, each with its own size limit;
  // anything but status 200 is a failure.
  auto get = [&](const std::string& u, int64_t max_bytes) -> base::Result<std::string> {
    base::http::Request req;
    req.url = u;
    base::http::Limits limits;
    limits.max_body_bytes = max_bytes;
    req.limits = limits;
    auto resp = transport()->RoundTrip(base::Context::Background(), req);
    if (!resp) return base::Fail(base::Wrap("download failed", std::move(resp).error()));
    if (resp->status != 200) return base::Fail(fmt::format("download failed (HTTP {})", resp->status));
    return std::move(resp->body);
  };
  auto body = get(url, kArchiveLimit);
  if (!body) return base::Fail(std::move(body).error());
  const stdfs::path archive = runtime_dir / "wasmer.tar.gz";
  if (auto w = base::fs::WriteFile(archive, *body, 0644, true); !w) {
    std::error_code ec;
    stdfs::remove(archive, ec);
    return base::Fail(base::Wrap("failed to download", std::move(w).error()));
  }
  // For failures after the archive is on disk. An error of the removal itself is dropped, so the
  // caller sees the one that came first.
  auto discard = [&](base::Error e) -> base::Result<void> {
    std::error_code ec;
    stdfs::remove(archive, ec);
    return base::Fail(std::move(e));
  };
  // The user's digest or the pinned one takes the place of the published one: with neither, the
  // checksum file beside the asset, fetched the same checked way, decides.
  std::string want(sha256);
  std::string source = "given";
  if (want.empty()) {
    const std::string sum_url = url + ".sha256";
    auto text = get(sum_url, kChecksumFileLimit);
    if (!text) {
      return discard(base::Wrap("runtime checksum unavailable from " + sum_url + "; not installed", std::move(text).error()));
    }
    // The name to look up is the last part of the address's path, such as
    // `wasmer-linux-amd64.tar.gz`, since a checksum file may list several assets.
    auto published = ParsePublishedChecksum(*text, stdfs::path(parsed->path).filename().string());
    if (!published) {
      return discard(base::Wrap("runtime checksum unavailable from " + sum_url + "; not installed", std::move(published).error()));
    }
    want = std::move(*published);
    source = "published";
  }
  const std::string got = base::encoding::HexEncode(base::crypto::Sha256Sum(*body));
  // The shape is checked first, so an empty or malformed digest ends as a mismatch without being
  // compared.
  if (!base::crypto::IsSha256Hex(want) || !base::crypto::ConstantTimeEqual(want, got)) {
    return discard(base::Error(fmt::format("runtime checksum mismatch: expected {} ({}), downloaded {}; not installed",
                                           want.empty() ? "(none)" : want, source, got)));
  }
  const stdfs::path exe = runtime_dir / "wasmer";
  if (auto there = base::fs::Exists(exe); !there || !*there) {
    base::proc::Command c;
    // -O sends the one named member to standard output, so tar itself creates no files; the bytes
    // come back in `out` and go to disk in the write below.
    c.argv = {"tar", "-xzOf", archive.string(), "bin/wasmer"};
    auto extracted = base::proc::Run(base::Context::Background(), c);
    if (!extracted) return discard(base::Wrap("failed to install wasmer", std::move(extracted).error()));
    if (auto w = base::fs::WriteFileAtomic(exe, extracted->out, 0755); !w) {
      return discard(base::Wrap("failed to install wasmer", std::move(w).error()));
    }
    if (::chmod(exe.c_str(), 0755) != 0) {
      return discard(base::Wrap("failed to make wasmer executable", base::ErrnoError(exe.string(), errno)));
    }
  }
  std::error_code ec;
  stdfs::remove(archive, ec);
  return {};
}

base::Result<stdfs::path> Manager::extractWASM() {
  if (!HasEmbeddedWASM()) {
    return base::Fail("rerori.wasm is not embedded in this binary; build talmo with -DTALMO_RERORI=ON to embed it");
  }
  const stdfs::path pods = data_dir_ / "pods";
  // Inside a workspace's .talmo no link is followed from the workspace down.
  const stdfs::path ws = base::fs::ParentOfElement(data_dir_, ".talmo");
  if (auto r = base::fs::MkdirAllUnder(ws, pods, 0755); !r) {
    return base::Fail(base::Wrap("failed to create pods directory", std::move(r).error()));
  }
  // 8 bytes give 16 hexadecimal digits, so an id is 23 characters long and fits ListPods' column
  // of 24.
  auto rnd = base::crypto::RandomBytes(8);
  if (!rnd) return base::Fail(base::Wrap("generate pod id", std::move(rnd).error()));
  const std::string id = "rerori-" + base::encoding::HexEncode(*rnd);
  const std::string wasm = TemplateWASM();
  const stdfs::path path = pods / (id + ".wasm");
  // Through a temporary file: a crash must not leave a half module that lists as a pod.
  if (auto r = base::fs::WriteFileAtomicUnder(ws, path, wasm, 0644); !r) {
    return base::Fail(base::Wrap("failed to extract WASM", std::move(r).error()));
  }
  // Cut to whole seconds, so the time has no fraction and ListPods can show its first 19
  // characters.
  PodRecord rec{base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(base::Now())), id,
                runtime_name_, EmbeddedWASMHash(), static_cast<int64_t>(wasm.size())};
  // The record only describes the pod; a pod without one still runs.
  if (auto text = base::json::Encode(rec, "  ")) (void)base::fs::WriteFileAtomicUnder(ws, pods / (id + ".json"), *text, 0644);
  return path;
}

base::Result<void> Manager::New(const base::Context& ctx) {
  auto pod = extractWASM();
  if (!pod) return base::Fail(std::move(pod).error());
  return runInPTY(ctx, *pod);
}

base::Result<void> Manager::Run(const base::Context& ctx, std::string_view pod_id) {
  std::string id(pod_id);
  const stdfs::path pods = data_dir_ / "pods";
  if (id.empty()) {
    auto names = NamesWithSuffix(pods, ".wasm");
    if (!names) return base::Fail(base::Wrap("no pods found and no pod-id specified", std::move(names).error()));
    if (names->empty()) return base::Fail(fmt::format("no pods found — run '{}' first", kNewCommand));
    // Without an id the last name in ascending order is taken, less the 5 characters of `.wasm`:
    // `rerori-ab.wasm` gives the id `rerori-ab`.
    id = names->back().substr(0, names->back().size() - 5);
  }
  const stdfs::path path = pods / (id + ".wasm");
  // Only a sure absence ends here; when the check itself fails, the attempt to read the module in
  // materializePayload decides.
  if (auto there = base::fs::Exists(path); there && !*there) {
    return base::Fail(fmt::format("pod {} not found at {}", id, path.string()));
  }
  return runInPTY(ctx, path);
}

// Runs a module from anywhere on disk, not only from the pods folder. The ending is compared
// without regard to case, so `A.WASM` passes.
base::Result<void> Manager::RunFile(const base::Context& ctx, std::string_view path) {
  const stdfs::path clean = base::fs::CleanPath(path);
  std::error_code ec;
  const stdfs::file_status st = stdfs::status(clean, ec);
  if (ec) return base::Fail(base::ErrnoError(clean.string(), ec.value()));
  if (stdfs::is_directory(st) || base::text::ToLower(clean.extension().string()) != ".wasm") {
    return base::Fail(fmt::format("VUZ file must be a regular .wasm file: {}", clean.string()));
  }
  return runInPTY(ctx, clean);
}

// Prepares the pod's data folder and returns it. The folder is named after the module's file name
// without the ending, so the same pod finds the same folder on each run. It is made even for a
// module without a database, because the wasmer command line mounts it either way.
base::Result<stdfs::path> Manager::materializePayload(const stdfs::path& pod) {
  const stdfs::path payload = data_dir_ / "pod-data" / pod.stem();
  TALMO_TRY(base::fs::MkdirAllUnder(base::fs::ParentOfElement(payload, ".talmo"), payload / ".talmo", 0700));
  auto module = base::fs::ReadFile(pod, size_t{1} << 31);
  if (!module) return base::Fail(std::move(module).error());
  auto db = vuz_artifact::DatabaseFromModule(*module);
  if (db) {
    if (auto r = (*db)->Save(payload / ".talmo" / "chromadb.json"); !r) {
      return base::Fail(base::Wrap("materialize embedded VUZ database", std::move(r).error()));
    }
    return payload;
  }
  // A module without the database section is a normal pod. It is told apart by the error's wording
  // alone: both phrases must occur, so a change to that message would turn such pods into
  // failures.
  const std::string text = db.error().Text();
  if (text.find("custom section") != std::string::npos && text.find("not found") != std::string::npos) return payload;
  return base::Fail(base::Wrap("extract embedded VUZ database", std::move(db).error()));
}

base::Result<void> Manager::runInPTY(const base::Context& ctx, const stdfs::path& pod) {
  auto payload = materializePayload(pod);
  if (!payload) return base::Fail(std::move(payload).error());
  std::vector<std::string> argv{runtime_path_};
  if (runtime_name_ == "wasmer") {
    // The variable names the path inside the volume: /home/rerori stands for the payload folder,
    // so it points at the same chromadb.json that materializePayload saved there. The two paths
    // have to change together.
    argv.insert(argv.end(), {"run", "--volume", payload->string() + ":/home/rerori", "--env",
                             "TALMO_VUZ_DB=/home/rerori/.talmo/chromadb.json", pod.string(), "--"});
  } else if (runtime_name_ == "wasmtime") {
    argv.insert(argv.end(), {pod.string(), "--"});
  } else if (runtime_name_ == "wasmedge") {
    argv.push_back(pod.string());
  } else {
    // Also reached when NewManager found no runtime and the name is empty.
    return base::Fail(fmt::format("unknown runtime: {}", runtime_name_));
  }
  // What was printed so far comes before the pod's own output on the shared terminal.
  out().flush();
  std::fflush(stdout);
  auto r = RunForeground(ctx, argv, opts_.stdin_fd, opts_.stdout_fd, opts_.stderr_fd);
  if (r) return {};
  // An ended context kills the runtime, which would show as a death by signal; the context's own
  // error tells the real cause, so it goes first.
  if (auto e = ctx.Err()) return base::Fail(*e);
  return base::Fail(base::Wrap("WASM runtime error", std::move(r).error()));
}

// Checks an artifact without a manager or a runtime. `out` may be null for the check alone, and
// nothing is printed unless the check passes.
base::Result<void> VerifyFile(std::string_view path, std::ostream* out) {
  auto data = base::fs::ReadFile(base::fs::CleanPath(path), size_t{1} << 31);
  if (!data) return base::Fail(std::move(data).error());
  auto v = vuz_artifact::Verify(*data);
  if (!v) return base::Fail(std::move(v).error());
  if (out) {
    const auto& m = v->Manifest;
    *out << fmt::format("verified VUZ {}\n", v->SHA256) << fmt::format("  schema:       {}\n", m.SchemaVersion)
         << fmt::format("  session:      {}\n", m.SessionID) << fmt::format("  git:          {}\n", m.GitOID)
         << fmt::format("  events:       {}\n", m.EventCount)
         << fmt::format("  resolutions:  {} ({} unresolved)\n", m.ResolutionCount, m.UnresolvedErrors)
         << "  agent:        not embedded\n";
  }
  return {};
}

std::string base64Encode(std::string_view data) { return base::encoding::Base64Encode(data); }

base::Result<void> Manager::Bundle(const stdfs::path& output, std::string_view dock_url) {
  if (!HasEmbeddedWASM()) return base::Fail("rerori.wasm is not embedded in this binary");
  const std::string page = renderHTMLTemplate(base64Encode(TemplateWASM()), dock_url);
  if (auto r = base::fs::WriteFileAtomic(output, page, 0644); !r) {
    return base::Fail(base::Wrap("failed to write bundle", std::move(r).error()));
  }
  out() << fmt::format("talmo: RER Ori bundle written to {} ({} bytes)\n", output.string(), EmbeddedWASMSize());
  return {};
}

// Builds the request, then checks the address, and sends only when both hold. Success is a 200 or
// 201 with a reply that parses.
base::Result<void> Manager::Dock(const base::Context& ctx, std::string_view server, std::string_view token) {
  RegisterRequest req;
  req.attestation.auth_token = std::string(token);
  // The first 16 of the hash's 64 digits, so programs carrying the same module share a node id.
  req.attestation.node_id = EmbeddedWASMHash().substr(0, 16);
  req.attestation.tee_type = "wasmer";
  req.attestation.timestamp =
      std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count();
  req.attestation.version = "rerori/1.0";
  req.attestation.wasm_hash = EmbeddedWASMHash();
  auto body = base::json::Encode(req);
  if (!body) return base::Fail(base::Wrap("failed to create registration request", std::move(body).error()));

  // kRegisterPath starts with a slash, so any at the end of the server address are dropped before
  // the two are joined.
  std::string base(server);
  while (base::text::HasSuffix(base, "/")) base.pop_back();
  auto parsed = base::url::Parse(base);
  if (!parsed || parsed->Hostname().empty()) {
    return base::Fail(base::Wrap("failed to create registration request",
                                 parsed ? base::Error("no host in " + std::string(server)) : std::move(parsed).error()));
  }
  const std::string scheme = base::text::ToLower(parsed->scheme);
  if (scheme != "https" && scheme != "http") {
    return base::Fail(fmt::format("failed to create registration request: unsupported scheme {}", parsed->scheme));
  }
  // The bearer token travels only encrypted, or to this machine.
  if (!token.empty() && !base::url::SecureOrLoopback(*parsed)) {
    return base::Fail(fmt::format("refusing to send the auth token to {} over plain http; use https", parsed->host));
  }
  base::http::Request hr;
  hr.method = "POST";
  hr.url = base + std::string(kRegisterPath);
  hr.headers.Set("Content-Type", "application/json");
  if (!token.empty()) hr.headers.Set("Authorization", "Bearer " + std::string(token));
  hr.body = std::move(*body);
  base::http::Limits limits;
  limits.total = opts_.dock_timeout;
  // A registration reply is a few short texts.
  limits.max_body_bytes = int64_t{1} << 20;
  hr.limits = limits;
  auto resp = transport()->RoundTrip(ctx, hr);
  if (!resp) return base::Fail(base::Wrap(fmt::format("failed to dock to {}", server), std::move(resp).error()));
  if (resp->status != 200 && resp->status != 201) {
    // The server's words go on talmo's lines with every control written out.
    return base::Fail(fmt::format("dock failed (HTTP {}): {}", resp->status,
                                  base::term::ShowTerminalControls(base::text::TrimSpace(resp->body))));
  }
  auto reply = base::json::Decode<RegisterReply>(resp->body);
  if (!reply) return base::Fail(base::Wrap("failed to parse response", std::move(reply).error()));
  out() << fmt::format("talmo: docked to {}\n", server)
        << fmt::format("  Session ID: {}\n", base::term::ShowTerminalControls(reply->session_id));
  if (!reply->ws_url.empty()) out() << fmt::format("  WebSocket:  {}\n", base::term::ShowTerminalControls(reply->ws_url));
  return {};
}

// Lists by record, not by module: a pod whose record could not be written still runs and counts in
// Status, but does not appear here.
base::Result<void> Manager::ListPods() {
  const stdfs::path pods = data_dir_ / "pods";
  // Made when missing, so listing before the first pod prints the empty message instead of
  // failing.
  if (auto r = base::fs::MkdirAllUnder(base::fs::ParentOfElement(data_dir_, ".talmo"), pods, 0755); !r) {
    return base::Fail(base::Wrap("failed to access pods directory", std::move(r).error()));
  }
  auto names = NamesWithSuffix(pods, ".json");
  if (!names) return base::Fail(base::Wrap("failed to list pods", std::move(names).error()));
  struct PodInfo {
    std::string id, created_at, wasm_hash, runtime;
  };
  std::vector<PodInfo> infos;
  for (const auto& name : *names) {
    auto text = base::fs::ReadFile(pods / name);
    if (!text) continue;
    auto rec = base::json::Decode<PodRecord>(*text);
    if (!rec) continue;
    // The id comes from the file name, less the 5 characters of `.json`, and not from the record's
    // pod_id, as the file name is what Run looks up.
    infos.push_back({name.substr(0, name.size() - 5), rec->created_at, rec->wasm_hash, rec->runtime});
  }
  if (infos.empty()) {
    out() << "No RER Oris found.\n";
    return {};
  }
  out() << fmt::format("{:<24} {:<24} {:<16} {}\n", "POD ID", "CREATED", "WASM HASH", "RUNTIME")
        << std::string(80, '-') << "\n";
  for (const auto& p : infos) {
    // Cut to the columns: 19 characters hold date and time without the zone, and 16 of the 64 hash
    // digits fill theirs. Shorter texts pass whole.
    out() << fmt::format("{:<24} {:<24} {:<16} {}\n", p.id, p.created_at.substr(0, 19), p.wasm_hash.substr(0, 16),
                         p.runtime);
  }
  return {};
}

base::Result<void> Manager::Status() {
  out() << "RER Ori Status\n"
        << (runtime_name_.empty() ? std::string("  Runtime:     none found\n")
                                  : fmt::format("  Runtime:     {} ({})\n", runtime_name_, runtime_path_))
        << fmt::format("  Data Dir:    {}\n", data_dir_.string())
        << fmt::format("  WASM Hash:   {}\n", EmbeddedWASMHash())
        << fmt::format("  WASM Size:   {} bytes\n", EmbeddedWASMSize())
        << fmt::format("  OS:          {}\n", BuildOS()) << fmt::format("  Arch:        {}\n", BuildArch());
  if (HasEmbeddedWASM()) {
    out() << "  Embedded:    \x1b[32m✓\x1b[0m\n";
  } else {
    out() << "  Embedded:    \x1b[33m✗ not embedded — rebuild talmo with the pod module (-DTALMO_RERORI=ON)\x1b[0m\n";
  }
  // Counts modules, with or without a record. A folder that cannot be read, such as one not made
  // yet, counts as 0.
  auto names = NamesWithSuffix(data_dir_ / "pods", ".wasm");
  out() << fmt::format("  Local Pods:  {}\n", names ? names->size() : 0);
  return {};
}

}  // namespace talmo::rerori_bundler
