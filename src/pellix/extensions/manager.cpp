/*
 * Finds extensions, runs them as child processes and keeps the table of loaded ones. Discover,
 * LoadProject and LoadExplicit gather directories for LoadEach, which runs LoadDir in parallel.
 * LoadDir checks the manifest and the consent, has Start spawn the process and shake hands, then
 * enters the extension in the table and starts its threads. Stop and Reload end processes through
 * StopList and Terminate. The manager's mu_ guards the table, the routes and the explicit paths;
 * an extension's own mu_ guards its readiness, and proc_mu_ serialises the ending of its process.
 */
#include "pellix/extensions/manager.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/proc.h"
#include "base/time.h"
#include "pellix/extensions/records.h"

namespace pellix::extensions {

namespace stdfs = std::filesystem;
namespace bfs = talmo::base::fs;
using talmo::base::Context;
using talmo::base::Error;
using talmo::base::Fail;
using talmo::base::Result;
using Clock = std::chrono::steady_clock;

namespace {

Error Wrapf(const std::string& context, const Error& cause) { return talmo::base::Wrap(context, cause); }

std::string ErrnoText(int e) { return std::strerror(e); }

// Hex SHA-256 over what decides the code the extension runs: its manifest and every file inside
// its directory that the manifest's exec or arguments name. State the extension keeps in its
// directory does not count, so trust survives its own writes.
std::string DirDigest(const stdfs::path& dir) {
  talmo::base::crypto::Sha256 h;
  auto add = [&](std::string_view tag, const stdfs::path& p) {
    auto data = bfs::ReadFile(p, size_t{1} << 30);
    h.Update(tag);
    // The explicit length is needed: a plain "\0" literal would convert to an empty view and add
    // no separator.
    h.Update(std::string_view("\0", 1));
    // A file that cannot be read contributes "-", so its absence is part of the digest too.
    h.Update(data ? talmo::base::encoding::HexEncode(talmo::base::crypto::Sha256Sum(*data)) : "-");
    h.Update(std::string_view("\0", 1));
  };
  add("extension.json", dir / "extension.json");
  auto data = bfs::ReadFile(dir / "extension.json");
  auto m = data ? talmo::base::json::Decode<Manifest>(*data) : talmo::base::Result<Manifest>(Manifest{});
  // No digest can be formed for a manifest that does not decode, as the files it names are
  // unknown.
  if (!m) return "";
  std::vector<std::string> names{m->Exec};
  names.insert(names.end(), m->Args.begin(), m->Args.end());
  auto base = dir.lexically_normal();
  for (const auto& n : names) {
    if (n.empty()) continue;
    // Normalising makes "src/../main.js" and "main.js" the same file with the same tag.
    auto p = (dir / n).lexically_normal();
    auto rel = p.lexically_relative(base);
    // For /x/ext the argument "../lib.js" becomes /x/lib.js, whose relative path starts with "..",
    // so it is left out.
    if (rel.empty() || *rel.begin() == "..") continue;
    std::error_code ec;
    // Arguments such as "--verbose" usually name no file and drop out here.
    if (!stdfs::is_regular_file(p, ec)) continue;
    add(rel.generic_string(), p);
  }
  auto d = h.Final();
  return talmo::base::encoding::HexEncode(std::span<const uint8_t>(d.data(), d.size()));
}

stdfs::path Absolute(const stdfs::path& p) {
  std::error_code ec;
  auto a = stdfs::absolute(p, ec);
  // If the path cannot be made absolute, it is returned unchanged.
  return ec ? p : a.lexically_normal();
}

}  // namespace

// The name becomes part of the log file's name, so separators would change the directory it lands
// in. Two dots are refused anywhere, as in "a..b". An empty name passes here; LoadDir refuses it
// beforehand.
Result<void> CheckManifestName(const std::string& name) {
  if (name == "." || name == ".." || name.find("..") != std::string::npos)
    return Fail(fmt::format("manifest: invalid name \"{}\"", name));
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f)
      return Fail("manifest: invalid name (separators and control characters are not allowed)");
  }
  return {};
}

// Either location is enough. A file whose status cannot be read counts as missing.
bool HasExtensionTheme(const stdfs::path& dir) {
  std::error_code ec;
  if (stdfs::status(dir / "theme.json", ec).type() != stdfs::file_type::not_found && !ec) return true;
  ec.clear();
  return stdfs::status(dir / "themes" / "theme.json", ec).type() != stdfs::file_type::not_found && !ec;
}

// ---- Extension ---------------------------------------------------------------------------------

Extension::~Extension() { Close(); }

// Ends the process first: that closes its output, the reader then reaches the end, and its
// FireReady releases the idle thread. Joining before that could wait without end. It must not be
// called from either of these threads, as a thread cannot join itself.
void Extension::Close() {
  Terminate(Clock::now());
  std::jthread reader, idle;
  {
    std::lock_guard l(proc_mu_);
    // The threads are moved out under the lock and joined outside it, so a second Close finds
    // nothing left to join.
    reader = std::move(reader_thread_);
    idle = std::move(idle_thread_);
  }
  if (reader.joinable()) reader.join();
  if (idle.joinable()) idle.join();
}

bool Extension::Ready() const {
  std::lock_guard l(mu_);
  return ready_;
}
bool Extension::AutoReady() const {
  std::lock_guard l(mu_);
  return auto_ready_;
}
bool Extension::ReadyTimedOut() const {
  std::lock_guard l(mu_);
  return ready_timed_out_;
}
std::vector<std::string> Extension::Diagnostics() const {
  std::lock_guard l(mu_);
  return diagnostics_;
}

void Extension::FireReady() {
  std::lock_guard l(mu_);
  // Repeated calls do nothing, so the ready frame, the idle watch, the timeout and the end of
  // output may each fire it.
  if (ready_) return;
  ready_ = true;
  ready_cv_.notify_all();
}

// Shares ready_cv_ with WaitReady; the predicate tells the two events apart. Returns false on
// timeout.
bool Extension::WaitOutputEnded(Duration timeout) const {
  std::unique_lock l(mu_);
  return ready_cv_.wait_for(l, timeout, [&] { return ended_; });
}

bool Extension::WaitReady(Clock::time_point deadline) {
  std::unique_lock l(mu_);
  return ready_cv_.wait_until(l, deadline, [&] { return ready_; });
}

void Extension::Log(std::string_view text) {
  std::lock_guard l(log_mu_);
  // Text is discarded while no log is open, as in theme-only extensions or after Terminate.
  if (log_.get() >= 0) (void)bfs::WriteAll(log_.get(), text, LogPath);
}

void Extension::Diagnose(std::string text) {
  std::lock_guard l(mu_);
  diagnostics_.push_back(std::move(text));
}

Result<void> Extension::Send(std::string line, Duration timeout, const Context& ctx) {
  if (!writer_) return Fail("write: extension has no process");
  if (auto r = writer_->Write(std::move(line), Clock::now() + timeout, ctx); !r)
    return Fail(Wrapf("write", r.error()));
  return {};
}

// Queues an event without waiting and logs only the first drop of a run. For the results ok, fail,
// fail, ok, fail it logs the second and the fifth.
void Extension::PostEvent(const std::string& line, const std::string& event) {
  if (!writer_) return;
  auto r = writer_->Post(line);
  bool first_drop = false;
  {
    std::lock_guard l(mu_);
    first_drop = !r && !dropping_events_;
    dropping_events_ = !r;
  }
  if (first_drop)
    Log(fmt::format("[pellix] event {} dropped (and later ones until the input drains): {}\n", event,
                    r.error().Text()));
}

// Treats an extension as ready once it has sent nothing for a whole 250 ms interval. If a frame
// arrives at 100 ms, the check at 250 ms notes it, and silence until 500 ms then makes the
// extension auto-ready.
void Extension::IdleWatch() {
  Clock::time_point ref;
  {
    std::lock_guard l(mu_);
    ref = last_frame_;
  }
  for (;;) {
    if (WaitReady(Clock::now() + std::chrono::milliseconds(250))) return;
    std::lock_guard l(mu_);
    if (last_frame_ != ref) {
      ref = last_frame_;
      continue;
    }
    // A ready signal may arrive between the end of the wait and this lock; it then counts as a
    // normal start.
    if (ready_) return;
    auto_ready_ = true;
    diagnostics_.push_back("no ready frame; auto-ready after idle");
    // Leaving the loop releases mu_, which FireReady locks again below.
    break;
  }
  Log("[pellix] no ready frame; auto-readying after idle (legacy SDK?)\n");
  FireReady();
}

void Extension::Reap() {
  // proc_mu_ held by the caller.
  if (pid_ <= 0 || reaped_) return;
  // Blocks until the child is gone, so call it only after SIGKILL. A wait interrupted by a signal
  // is repeated.
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  status_ = st;
}

// Ends the process in stages: it closes the input, waits until the deadline, sends SIGTERM, waits
// another second, then sends SIGKILL. The lock is held throughout, so a second caller waits and
// then finds the process reaped.
void Extension::Terminate(Clock::time_point deadline) {
  std::lock_guard pl(proc_mu_);
  if (ctx_ && ctx_cb_) {
    // Removed before the child is reaped, because the callback kills by process number and the
    // system may reuse that number afterwards.
    ctx_->RemoveCallback(ctx_cb_);
    ctx_cb_ = 0;
  }
  // Frames already queued (the shutdown frame last) still go out before the input closes.
  if (writer_) writer_->CloseAfterDrain();
  // Nothing runs here, either because no process was started or because it was already reaped;
  // only the writer and the log remain to be closed.
  if (pid_ <= 0 || reaped_) {
    if (writer_) writer_->Abort();
    std::lock_guard l(log_mu_);
    log_.Reset();
    return;
  }
  // Polls every 10 ms without blocking until the child exits or the time is up. ECHILD means there
  // is no child left to wait for, so it counts as exited, with status 0.
  auto exited = [&](Clock::time_point until) {
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_ || (r < 0 && errno == ECHILD)) {
        reaped_ = true;
        status_ = st;
        return true;
      }
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  auto now = Clock::now();
  // A deadline already past still leaves 100 ms to exit after the input closes, so with
  // Clock::now() SIGTERM follows after about 100 ms and SIGKILL a second later.
  auto until = deadline > now ? deadline : now + std::chrono::milliseconds(100);
  if (!exited(until)) {
    ::kill(pid_, SIGTERM);
    if (!exited(Clock::now() + std::chrono::seconds(1))) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      // SIGKILL cannot be caught, so a blocking wait is acceptable here.
      Reap();
    }
  }
  // Whatever the extension left in its process group goes with it.
  ::kill(-pid_, SIGKILL);
  if (writer_) writer_->Abort();
  std::lock_guard l(log_mu_);
  log_.Reset();
}

// ---- Manager -----------------------------------------------------------------------------------

std::unique_ptr<Manager> Manager::New(stdfs::path home, stdfs::path cwd, std::string version,
                                      std::string provider, std::string model,
                                      std::shared_ptr<HostHooks> hooks, Options options) {
  std::unique_ptr<Manager> m(new Manager());
  m->home_ = std::move(home);
  m->cwd_ = std::move(cwd);
  m->version_ = std::move(version);
  m->provider_ = std::move(provider);
  m->model_ = std::move(model);
  // Never left null, as HandleFrame dereferences hooks_ without a check.
  m->hooks_ = hooks ? std::move(hooks) : std::make_shared<HostHooks>();
  m->options_ = std::move(options);
  return m;
}

Manager::~Manager() {
  std::map<std::string, std::shared_ptr<Extension>> table;
  {
    std::unique_lock l(mu_);
    // The table is emptied under the lock, but closing happens outside it: a reader thread locks
    // mu_ in EndOfOutput, and joining it with the lock held would deadlock.
    table.swap(ext_);
    command_index_.clear();
    tool_index_.clear();
  }
  // Reader threads call back into the manager: all of them end before it goes, even for an
  // extension someone else still holds.
  for (auto& [_, e] : table) e->Close();
}

stdfs::path Manager::ProjectExtDir() const {
  return cwd_.empty() ? stdfs::path() : cwd_ / ".pellix" / "extensions";
}

// Returns owning copies in name order, so callers can wait on extensions or stop them without
// holding mu_.
std::vector<std::shared_ptr<Extension>> Manager::Extensions() {
  std::shared_lock l(mu_);
  std::vector<std::shared_ptr<Extension>> out;
  for (auto& [_, e] : ext_) out.push_back(e);
  return out;
}

std::shared_ptr<Extension> Manager::Get(const std::string& name) {
  std::shared_lock l(mu_);
  auto it = ext_.find(name);
  return it == ext_.end() ? nullptr : it->second;
}

// Consent holds for one project, one directory and one digest together. If a file the digest
// covers changes, the entry no longer matches and LoadDir asks again.
bool Manager::IsTrusted(const stdfs::path& dir) {
  std::lock_guard l(trust_mu_);
  auto file = LoadTrust(home_ / "trust" / "extensions.json");
  if (!file) return false;
  std::string project = Absolute(cwd_).string(), abs = Absolute(dir).string(), digest = DirDigest(dir);
  for (const auto& t : file->Trusted) {
    if (t.Project == project && t.Dir == abs && t.Digest == digest) return true;
  }
  return false;
}

Result<void> Manager::Trust(const stdfs::path& dir) {
  std::lock_guard l(trust_mu_);
  auto path = home_ / "trust" / "extensions.json";
  auto file = LoadTrust(path);
  TrustFile t = file ? *file : TrustFile{};
  std::string project = Absolute(cwd_).string(), abs = Absolute(dir).string();
  // Drops the entry for an earlier state, so a project and directory pair has one digest on
  // record.
  std::erase_if(t.Trusted, [&](const TrustEntry& e) { return e.Project == project && e.Dir == abs; });
  t.Trusted.push_back(TrustEntry{project, abs, DirDigest(dir)});
  return SaveTrust(path, t);
}

std::vector<Error> Manager::Discover(const Context& ctx) {
  std::vector<std::pair<stdfs::path, bool>> jobs;  // path, trusted (not from the project)
  std::set<std::string> seen;
  std::vector<std::pair<stdfs::path, bool>> search;
  // The project comes first, so its directory "fmt" hides a directory "fmt" in the home. The flag
  // here means "from the project" and is inverted for the jobs below.
  if (!cwd_.empty()) search.emplace_back(ProjectExtDir(), true);
  if (!home_.empty()) search.emplace_back(home_ / "extensions", false);
  for (const auto& [root, project] : search) {
    std::error_code ec;
    std::vector<stdfs::directory_entry> entries;
    // A root that is missing or cannot be read yields no entries and no error.
    for (auto it = stdfs::directory_iterator(root, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec))
      entries.push_back(*it);
    std::sort(entries.begin(), entries.end());
    for (const auto& e : entries) {
      std::error_code ec2;
      // Links to directories are not followed, and an entry skipped here does not hide a later one
      // of the same name.
      if (!e.is_directory(ec2) || e.is_symlink(ec2)) continue;
      std::string name = e.path().filename().string();
      if (!seen.insert(name).second) continue;
      jobs.emplace_back(root / name, !project);
    }
  }
  return LoadEach(ctx, jobs);
}

std::vector<Error> Manager::LoadProject(const Context& ctx, const std::vector<stdfs::path>& dirs) {
  std::vector<std::pair<stdfs::path, bool>> jobs;
  // Marked as not trusted, so LoadDir requires consent for these directories.
  for (const auto& d : dirs) jobs.emplace_back(d, false);
  return LoadEach(ctx, jobs);
}

std::vector<Error> Manager::LoadEach(const Context& ctx, const std::vector<std::pair<stdfs::path, bool>>& jobs) {
  // Sized in advance: each thread writes only its own slot, so no lock is needed, and errors come
  // out in job order.
  std::vector<std::optional<Error>> errs(jobs.size());
  {
    // The inner scope joins the threads at its end; only then may the slots be read.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < jobs.size(); ++i) {
      threads.emplace_back([&, i] {
        auto r = LoadDir(ctx, jobs[i].first, jobs[i].second);
        if (!r) errs[i] = Wrapf(jobs[i].first.string(), r.error());
      });
    }
  }
  std::vector<Error> out;
  for (auto& e : errs)
    if (e) out.push_back(*e);
  return out;
}

std::vector<Error> Manager::LoadExplicit(const Context& ctx, const std::vector<std::string>& dirs) {
  if (dirs.empty()) return {};
  std::vector<std::pair<stdfs::path, bool>> jobs;
  std::vector<Error> out;
  for (const auto& d : dirs) {
    std::error_code ec;
    auto a = stdfs::absolute(d, ec);
    if (ec) {
      out.push_back(Error(d + ": " + ec.message()));
      continue;
    }
    jobs.emplace_back(a.lexically_normal(), true);
  }
  for (auto& e : LoadEach(ctx, jobs)) out.push_back(std::move(e));
  std::unique_lock l(mu_);
  // Paths are remembered even if their load failed, so that Reload tries them again.
  for (auto& [a, _] : jobs) explicit_paths_.push_back(a.string());
  return out;
}

// Loads one directory. Cheap checks come first, then consent, then the process, and the table
// last. A disabled extension or a name already loaded is a success that does nothing.
Result<void> Manager::LoadDir(const Context& ctx, const stdfs::path& dir, bool trusted) {
  auto data = bfs::ReadFile(dir / "extension.json");
  if (!data) return Fail(Wrapf("read manifest", data.error()));
  auto m = talmo::base::json::Decode<Manifest>(*data);
  if (!m) return Fail(Wrapf("parse manifest", m.error()));
  if (m->Name.empty()) return Fail("manifest: name is required");
  TALMO_TRY(CheckManifestName(m->Name));
  bool theme_only = m->Exec.empty();
  if (theme_only && !HasExtensionTheme(dir)) return Fail("manifest: exec is required");
  if (!m->IsEnabled()) return {};
  {
    std::shared_lock l(mu_);
    // An early check to avoid a needless start; the one after Start decides, since loads run in
    // parallel.
    if (ext_.contains(m->Name)) return {};
  }
  // Code in the project's own tree runs only with the user's consent, given once per state of
  // the directory; explicit directories and the home's extensions are the user's own choice.
  if (!trusted && !theme_only && !IsTrusted(dir)) {
    if (!options_.ConfirmTrust) {
      return Fail(fmt::format("untrusted project extension {:?} skipped; run interactively to trust it, "
                              "or pass --ext {}", m->Name, Absolute(dir).string()));
    }
    // Loads run in parallel; the user is asked one question at a time.
    std::lock_guard ask(prompt_mu_);
    // Checked again because another load may have recorded consent for this directory while this
    // one waited for its turn.
    if (!IsTrusted(dir)) {
      if (!options_.ConfirmTrust(m->Name, dir)) {
        // The code lets callers tell a refusal by the user from other failures.
        return std::unexpected(Error(fmt::format("extension {:?} not trusted", m->Name)).WithCode(std::string(kNotTrustedCode)));
      }
      if (auto r = Trust(dir); !r) return Fail(Wrapf("trust record", r.error()));
    }
  }
  auto e = std::make_shared<Extension>();
  e->manifest = *m;
  e->Dir = dir;
  if (theme_only) {
    // Ready at once, so that WaitUntil does not wait for a process that does not exist.
    e->FireReady();
  } else {
    TALMO_TRY(Start(ctx, *e));
  }
  {
    std::unique_lock l(mu_);
    if (ext_.contains(m->Name)) {
      // A same-named extension of this pass won the race: this one must not run outside the table.
      l.unlock();
      e->Log("[pellix] stopping: an extension of the same name is already loaded\n");
      e->Terminate(Clock::now());
      return {};
    }
    ext_.emplace(m->Name, e);
  }
  // The reader starts once the extension is in the table, so every name it registers is routed
  // to an extension the table owns.
  if (!theme_only) {
    // A raw pointer on purpose: a shared one would keep the extension alive from its own thread.
    // Close joins both threads before the object goes.
    Extension* raw = e.get();
    std::lock_guard pl(e->proc_mu_);
    e->reader_thread_ = std::jthread([this, raw] { ReadLoop(*raw); });
    e->idle_thread_ = std::jthread([raw] { raw->IdleWatch(); });
  }
  return {};
}

// Spawns the process and completes the handshake: the extension sends hello, the host answers
// hello_ack. It runs before the reader thread exists, so it may use reader_ directly; ReadLoop
// continues with the same reader.
Result<void> Manager::Start(const Context& ctx, Extension& e) {
  auto logs = home_ / "logs";
  (void)bfs::EnsurePrivateDir(logs);
  e.LogPath = logs / ("ext-" + e.manifest.Name + ".log");
  auto log = bfs::OpenAppend(e.LogPath, 0600);
  if (!log) return Fail(Wrapf("open log", log.error()));
  ::fchmod(log->get(), 0600);
  e.log_ = std::move(*log);
  e.Log(fmt::format("\n[pellix] starting {}/{} at {}\n", e.manifest.Name, e.manifest.Version,
                    talmo::base::FormatLocalRFC3339(talmo::base::Now())));

  std::string exec = e.manifest.Exec;
  bool search_path = false;
  // "bin/run" is taken relative to the extension's directory, a bare "node" is searched on PATH,
  // and an absolute path is used as it stands.
  if (!stdfs::path(exec).is_absolute()) {
    if (exec.find('/') != std::string::npos || exec == "." || exec == "..") {
      exec = (e.Dir / exec).lexically_normal().string();
    } else {
      search_path = true;
    }
  }
  int in[2], out[2];
  // Close-on-exec keeps these ends out of other children spawned in parallel; a stray copy would
  // keep a pipe open and hide its end. The dup2 copies below do not carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) return Fail("pipe: " + ErrnoText(errno));
  talmo::base::Fd in_r(in[0]), in_w(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail("pipe: " + ErrnoText(errno));
  talmo::base::Fd out_r(out[0]), out_w(out[1]);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&fa, in_r.get(), 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, e.log_.get(), 2);
  std::string dir = e.Dir.string();
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  // Group 0 makes the child the leader of a new group with its own pid as number, which lets
  // kill(-pid) reach its descendants in that group.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  // The child would otherwise inherit the signal mask of the spawning thread.
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t dfl;
  sigemptyset(&dfl);
  // Ignored signals stay ignored across exec; resetting these two gives the child their default
  // action, which ends it.
  sigaddset(&dfl, SIGPIPE);
  sigaddset(&dfl, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> argv{exec};
  argv.insert(argv.end(), e.manifest.Args.begin(), e.manifest.Args.end());
  std::vector<char*> cargv;
  // The pointers refer into argv, which must not change until the spawn is done.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> env = talmo::base::proc::ChildEnviron();
  std::vector<char*> cenv;
  for (auto& kv : env) cenv.push_back(kv.data());
  cenv.push_back(nullptr);
  pid_t pid = -1;
  int rc = search_path ? posix_spawnp(&pid, exec.c_str(), &fa, &attr, cargv.data(), cenv.data())
                       : posix_spawn(&pid, exec.c_str(), &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself and need not set errno.
  if (rc != 0) return Fail("spawn: " + ErrnoText(rc));
  e.pid_ = pid;
  e.writer_ = std::make_unique<FrameWriter>(std::move(in_w));
  e.stdout_ = std::move(out_r);
  in_r.Reset();
  // As long as the host held this write end, reading the child's output would never reach its end.
  out_w.Reset();
  // The process lives no longer than the load's context.
  e.ctx_ = ctx;
  e.ctx_cb_ = ctx.OnDone([pid] { ::kill(-pid, SIGKILL); });

  e.reader_ = std::make_unique<extproto::LineReader>(e.stdout_.get());
  // A process whose handshake failed is ended here: it is in no table, so nothing else would.
  auto fail = [&](Error err) -> Result<void> {
    e.Log("[pellix] start failed: " + err.message() + "\n");
    e.Terminate(Clock::now());
    return Fail(std::move(err));
  };
  auto first = e.reader_->Next(Clock::now() + options_.HelloTimeout);
  if (!first) {
    // Told apart by the message text, so this depends on the wording that the reader uses for a
    // timeout.
    if (first.error().message() == "timed out")
      return fail(Error(fmt::format("no hello within {}s", std::chrono::duration_cast<std::chrono::seconds>(options_.HelloTimeout).count())));
    return fail(Wrapf("extension exited before hello", first.error()));
  }
  // A read that succeeds without a line means the output has ended.
  if (!first->has_value()) return fail(Error("extension exited before hello"));
  auto hello = extproto::Decode<extproto::HelloFromExt>(**first);
  if (!hello) return fail(Wrapf("parse hello", hello.error()));
  if (hello->Type != "hello" || hello->Name.empty())
    return fail(Error(fmt::format("first frame must be hello (got {:?})", hello->Type)));
  extproto::HelloAckFromHost ack;
  ack.PellixVersion = version_;
  ack.Provider = provider_;
  ack.Model = model_;
  ack.CWD = cwd_.string();
  ack.ExtensionDir = e.Dir.string();
  ack.DataDir = e.Dir.string();
  auto line = extproto::Encode(ack);
  if (!line) return fail(Wrapf("send hello_ack", line.error()));
  if (auto r = e.Send(*line, options_.HelloTimeout, ctx); !r) return fail(Wrapf("send hello_ack", r.error()));
  return {};
}

std::vector<tui::ThemeOption> Manager::ThemeOptions() {
  std::vector<tui::ThemeOption> out;
  std::shared_lock l(mu_);
  for (const auto& [name, e] : ext_) {
    // An extension may offer a theme in both places; a file that gives no option is skipped.
    for (auto p : {e->Dir / "theme.json", e->Dir / "themes" / "theme.json"}) {
      auto opt = tui::ThemeOptionFromFile(p.string(), p.string(), "extension " + name);
      if (opt) out.push_back(*opt);
    }
  }
  return out;
}

// Waits for the extensions side by side against one deadline. The thread objects join when the
// function returns, and by then each listed extension has been made ready, if need be by the
// timeout.
void Manager::WaitUntil(Clock::time_point deadline) {
  auto list = Extensions();
  std::vector<std::jthread> threads;
  for (auto& e : list) {
    threads.emplace_back([e, deadline] {
      if (e->WaitReady(deadline)) return;
      {
        std::lock_guard l(e->mu_);
        // The ready signal may have come just after the wait gave up; then no timeout is recorded.
        if (e->ready_) return;
        e->ready_timed_out_ = true;
        e->diagnostics_.push_back("timed out waiting for ready frame");
      }
      e->Log("[pellix] timed out waiting for ready frame; proceeding\n");
      e->FireReady();
    });
  }
}

void Manager::WaitForReady(Duration timeout) { WaitUntil(Clock::now() + timeout); }

void Manager::SetOnReload(std::function<void()> fn) {
  std::unique_lock l(mu_);
  on_reload_ = std::move(fn);
}

// Asks all running extensions to shut down before waiting for the first, so they wind down
// together. With three extensions and 2 seconds, the deadline is 2 seconds from now for all of
// them, not 6.
void Manager::StopList(const std::vector<std::shared_ptr<Extension>>& list, Duration timeout) {
  auto shutdown = extproto::Encode(extproto::ShutdownFromHost{});
  for (auto& e : list) {
    if (e->pid_ <= 0 || !e->writer_) continue;
    // Queued behind the events not yet written; a stalled extension meets the deadline below.
    if (shutdown) (void)e->writer_->Post(*shutdown);
    e->writer_->CloseAfterDrain();
  }
  auto deadline = Clock::now() + timeout;
  for (auto& e : list) e->Terminate(deadline);
}

// The extensions stay in the table; their routes go when their reader threads see the end of the
// output.
void Manager::Stop(Duration timeout) { StopList(Extensions(), timeout); }

// Empties the table, stops the old extensions, then loads the explicit paths and, unless disabled,
// the discovered ones. Explicit paths come first, so they win when names clash.
ReloadStats Manager::Reload(const Context& ctx, Duration timeout) {
  std::map<std::string, std::shared_ptr<Extension>> old;
  std::vector<std::string> paths;
  std::function<void()> cb;
  {
    std::unique_lock l(mu_);
    // Emptied before loading, since LoadDir would skip a name still in the table. `old` keeps the
    // previous extensions alive while they are stopped.
    old.swap(ext_);
    command_index_.clear();
    tool_index_.clear();
    // LoadExplicit adds the paths again, so leaving them here would double the list at each
    // reload.
    paths.swap(explicit_paths_);
    cb = on_reload_;
  }
  std::vector<std::shared_ptr<Extension>> list;
  for (auto& [_, e] : old) list.push_back(e);
  StopList(list, timeout);
  ReloadStats stats;
  stats.Stopped = static_cast<int>(list.size());
  stats.Errors = LoadExplicit(ctx, paths);
  if (!options_.NoDiscover) {
    auto d = Discover(ctx);
    stats.Errors.insert(stats.Errors.end(), d.begin(), d.end());
  }
  auto now_list = Extensions();
  stats.Loaded = static_cast<int>(now_list.size());
  // New extensions get at least 3 seconds: a timeout of 1 becomes 3, while 5 stays 5.
  WaitUntil(Clock::now() + std::max<Duration>(timeout, std::chrono::seconds(3)));
  // Includes extensions made ready by the idle watch or the timeout, not just those that sent a
  // ready frame.
  for (auto& e : now_list) stats.Ready += e->Ready() ? 1 : 0;
  // Called without mu_ held, so the callback can use the manager's methods.
  if (cb) cb();
  return stats;
}

}  // namespace pellix::extensions
