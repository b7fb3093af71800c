#include "runner/ssh_runner.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include "base/dynlib.h"
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/uuid.h"
#include "runner/stream_pipe.h"

namespace talmo::runner {
namespace {

using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 10s;
constexpr size_t kMaxKeyFile = 1 << 20;

// libssh is loaded when the first remote agent starts, not linked: with the Kerberos and GSSAPI
// libraries it brings, the dynamic loader's work would cost every run of the program (the hook
// guard's included) at start-up. Its headers still give the types; calls go through this table.
struct SshApi {
#define TALMO_SSH_FN(name) decltype(&::name) name = nullptr;
  TALMO_SSH_FN(ssh_pki_import_privkey_base64)
  TALMO_SSH_FN(ssh_key_free)
  TALMO_SSH_FN(ssh_new)
  TALMO_SSH_FN(ssh_free)
  TALMO_SSH_FN(ssh_disconnect)
  TALMO_SSH_FN(ssh_options_set)
  TALMO_SSH_FN(ssh_get_error)
  TALMO_SSH_FN(ssh_connect)
  TALMO_SSH_FN(ssh_session_is_known_server)
  TALMO_SSH_FN(ssh_userauth_publickey)
  TALMO_SSH_FN(ssh_channel_new)
  TALMO_SSH_FN(ssh_channel_open_session)
  TALMO_SSH_FN(ssh_channel_free)
  TALMO_SSH_FN(ssh_channel_request_exec)
  TALMO_SSH_FN(ssh_channel_send_eof)
  TALMO_SSH_FN(ssh_event_new)
  TALMO_SSH_FN(ssh_event_add_session)
  TALMO_SSH_FN(ssh_event_add_fd)
  TALMO_SSH_FN(ssh_set_blocking)
  TALMO_SSH_FN(ssh_channel_request_send_signal)
  TALMO_SSH_FN(ssh_event_dopoll)
  TALMO_SSH_FN(ssh_is_connected)
  TALMO_SSH_FN(ssh_get_fd)
  TALMO_SSH_FN(ssh_get_error_code)
  TALMO_SSH_FN(ssh_event_remove_fd)
  TALMO_SSH_FN(ssh_event_remove_session)
  TALMO_SSH_FN(ssh_event_free)
  TALMO_SSH_FN(ssh_set_channel_callbacks)
#undef TALMO_SSH_FN
  std::string error;  // why the library is unusable
};

// Loads the library once; never unloaded (its crypto back end keeps global state).
const SshApi& L() {
  static const SshApi api = [] {
    SshApi out;
    static base::SharedLibrary lib("libssh.so.4");
    auto sym = [&](auto& fn, const char* name) { lib.Bind(fn, name); };
    sym(out.ssh_pki_import_privkey_base64, "ssh_pki_import_privkey_base64");
    sym(out.ssh_key_free, "ssh_key_free");
    sym(out.ssh_new, "ssh_new");
    sym(out.ssh_free, "ssh_free");
    sym(out.ssh_disconnect, "ssh_disconnect");
    sym(out.ssh_options_set, "ssh_options_set");
    sym(out.ssh_get_error, "ssh_get_error");
    sym(out.ssh_connect, "ssh_connect");
    sym(out.ssh_session_is_known_server, "ssh_session_is_known_server");
    sym(out.ssh_userauth_publickey, "ssh_userauth_publickey");
    sym(out.ssh_channel_new, "ssh_channel_new");
    sym(out.ssh_channel_open_session, "ssh_channel_open_session");
    sym(out.ssh_channel_free, "ssh_channel_free");
    sym(out.ssh_channel_request_exec, "ssh_channel_request_exec");
    sym(out.ssh_channel_send_eof, "ssh_channel_send_eof");
    sym(out.ssh_event_new, "ssh_event_new");
    sym(out.ssh_event_add_session, "ssh_event_add_session");
    sym(out.ssh_event_add_fd, "ssh_event_add_fd");
    sym(out.ssh_set_blocking, "ssh_set_blocking");
    sym(out.ssh_channel_request_send_signal, "ssh_channel_request_send_signal");
    sym(out.ssh_event_dopoll, "ssh_event_dopoll");
    sym(out.ssh_is_connected, "ssh_is_connected");
    sym(out.ssh_get_fd, "ssh_get_fd");
    sym(out.ssh_get_error_code, "ssh_get_error_code");
    sym(out.ssh_event_remove_fd, "ssh_event_remove_fd");
    sym(out.ssh_event_remove_session, "ssh_event_remove_session");
    sym(out.ssh_event_free, "ssh_event_free");
    sym(out.ssh_set_channel_callbacks, "ssh_set_channel_callbacks");
    out.error = lib.error();
    return out;
  }();
  return api;
}

base::Error sshError(std::string message) { return base::Error(std::move(message), base::ErrorKind::kIO); }

// True for a private key that needs a passphrase: an encrypted PEM key, or an OpenSSH key whose
// cipher is not "none".
bool passphraseProtected(std::string_view pem) {
  if (pem.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos ||
      pem.find("BEGIN ENCRYPTED PRIVATE KEY") != std::string_view::npos) {
    return true;
  }
  constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  size_t b = pem.find(kBegin);
  if (b == std::string_view::npos) return false;
  size_t e = pem.find("-----END", b + kBegin.size());
  std::string body;
  for (char c : pem.substr(b + kBegin.size(), e == std::string_view::npos ? std::string_view::npos : e - b - kBegin.size())) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body.push_back(c);
  }
  auto raw = base::encoding::Base64Decode(body);
  constexpr std::string_view kMagic("openssh-key-v1\0", 15);
  if (!raw || raw->size() < kMagic.size() + 4 || std::string_view(*raw).substr(0, kMagic.size()) != kMagic) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(raw->data()) + kMagic.size();
  uint32_t n = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  if (n > raw->size() - kMagic.size() - 4) return false;
  return std::string_view(*raw).substr(kMagic.size() + 4, n) != "none";
}

struct KeyFree {
  void operator()(ssh_key k) const { L().ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFree>;

base::Result<KeyPtr> loadKey(const std::string& path) {
  auto text = base::fs::ReadFile(path, kMaxKeyFile);
  if (!text) return std::unexpected(text.error());
  if (passphraseProtected(*text)) return base::Fail("ssh: this private key is passphrase protected", base::ErrorKind::kInvalid);
  ssh_key key = nullptr;
  if (L().ssh_pki_import_privkey_base64(text->c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK || key == nullptr) {
    return base::Fail("ssh: no key found", base::ErrorKind::kInvalid);
  }
  return KeyPtr(key);
}

int signalNumber(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kSignals[] = {
      {"ABRT", 6}, {"ALRM", 14}, {"FPE", 8},   {"HUP", 1},   {"ILL", 4},   {"INT", 2},   {"KILL", 9},
      {"PIPE", 13}, {"QUIT", 3}, {"SEGV", 11}, {"TERM", 15}, {"USR1", 10}, {"USR2", 12},
  };
  for (const auto& [n, v] : kSignals) {
    if (n == name) return v;
  }
  return 0;
}

// One remote command on its own connection. After the start, one pump task owns the libssh
// session (libssh is not safe for concurrent use): it moves output into the pipes, records how
// the command ended and sends the signal requests that the controls queue for it.
class RemoteCommand {
 public:
  RemoteCommand(ssh_session s, ssh_channel ch) : s_(s), ch_(ch) {
    out_ = std::make_shared<StreamPipe>();
    err_ = std::make_shared<StreamPipe>();
    ssh_callbacks_init(&cb_);
    cb_.userdata = this;
    cb_.channel_data_function = [](ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* self) -> int {
      auto* rc = static_cast<RemoteCommand*>(self);
      (isStderr ? rc->err_ : rc->out_)->Write(std::string_view(static_cast<const char*>(data), len));
      return static_cast<int>(len);
    };
    cb_.channel_eof_function = [](ssh_session, ssh_channel, void* self) { static_cast<RemoteCommand*>(self)->endOutput(); };
    cb_.channel_close_function = [](ssh_session, ssh_channel, void* self) {
      auto* rc = static_cast<RemoteCommand*>(self);
      rc->endOutput();
      rc->finish(std::nullopt);
    };
    cb_.channel_exit_status_function = [](ssh_session, ssh_channel, int status, void* self) {
      auto* rc = static_cast<RemoteCommand*>(self);
      std::lock_guard lk(rc->mu_);
      rc->status_ = status;
    };
    cb_.channel_exit_signal_function = [](ssh_session, ssh_channel, const char* sig, int, const char*, const char*,
                                          void* self) {
      auto* rc = static_cast<RemoteCommand*>(self);
      std::lock_guard lk(rc->mu_);
      rc->signal_ = sig ? sig : "";
    };
    L().ssh_set_channel_callbacks(ch_, &cb_);
  }

  ~RemoteCommand() {
    out_->Abandon();
    err_->Abandon();
    stopPump();
    closeOnce();
  }

  std::shared_ptr<StreamPipe> Out() const { return out_; }
  std::shared_ptr<StreamPipe> Err() const { return err_; }

  // Runs the command and starts the pump; on failure the caller frees channel and session.
  base::Result<void> Exec(const std::string& cmd) {
    if (L().ssh_channel_request_exec(ch_, cmd.c_str()) != SSH_OK) {
      return std::unexpected(sshError(std::string("ssh: could not run the remote command: ") + L().ssh_get_error(s_)));
    }
    // The command gets no input: its standard input ends at once.
    (void)L().ssh_channel_send_eof(ch_);
    wake_ = base::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    ev_ = L().ssh_event_new();
    if (wake_.get() < 0 || ev_ == nullptr || L().ssh_event_add_session(ev_, s_) != SSH_OK ||
        L().ssh_event_add_fd(ev_, wake_.get(), POLLIN, &drainWake, nullptr) != SSH_OK) {
      return base::Fail("ssh: cannot watch the session", base::ErrorKind::kIO);
    }
    L().ssh_set_blocking(s_, 0);
    pump_ = std::jthread([this] { pump(); });
    return {};
  }

  // Sends signal `name` unless the command has ended or the connection is closed.
  base::Result<void> Signal(const base::Context& ctx, const std::string& name) {
    auto req = std::make_shared<SignalRequest>();
    req->name = name;
    {
      std::lock_guard lk(mu_);
      if (closed_ || ended_) return {};
      requests_.push_back(req);
    }
    poke();
    uint64_t cb = ctx.OnDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return req->done || ended_ || ctx.Done(); });
    base::Result<void> out;
    if (req->done) out = req->result;
    else if (!ended_ && ctx.Done()) out = std::unexpected(*ctx.Err());
    lk.unlock();
    ctx.RemoveCallback(cb);
    return out;
  }

  WaitResult Wait() {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return ended_; });
    }
    stopPump();
    closeOnce();
    std::lock_guard lk(mu_);
    if (ioErr_) return WaitResult{-1, ioErr_};
    if (status_) return WaitResult{*status_, std::nullopt};
    if (signal_) return WaitResult{128 + signalNumber(*signal_), std::nullopt};
    return WaitResult{-1, base::Error("wait: remote command exited without exit status or exit signal", base::ErrorKind::kIO)};
  }

 private:
  struct SignalRequest {
    std::string name;
    bool done = false;
    base::Result<void> result;
  };

  static int drainWake(socket_t fd, int, void*) {
    uint64_t v;
    while (::read(fd, &v, sizeof v) > 0) {}
    return 0;
  }

  void poke() {
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  void endOutput() {
    out_->CloseWrite();
    err_->CloseWrite();
  }

  void finish(std::optional<base::Error> err) {
    std::lock_guard lk(mu_);
    if (ended_) return;
    ended_ = true;
    ioErr_ = std::move(err);
    cv_.notify_all();
  }

  void pump() {
    for (;;) {
      std::deque<std::shared_ptr<SignalRequest>> todo;
      {
        std::lock_guard lk(mu_);
        if (quit_ || ended_) break;
        todo.swap(requests_);
      }
      for (auto& r : todo) {
        base::Result<void> res;
        if (L().ssh_channel_request_send_signal(ch_, r->name.c_str()) != SSH_OK) {
          res = std::unexpected(sshError(std::string("ssh: signal ") + r->name + ": " + L().ssh_get_error(s_)));
        }
        std::lock_guard lk(mu_);
        r->done = true;
        r->result = std::move(res);
        cv_.notify_all();
      }
      // A connection that failed (even before the pump started, or inside a poll that then
      // reports no error) has its socket closed and out of the poll: ask the session first.
      int rc = sessionFailed() ? SSH_ERROR : L().ssh_event_dopoll(ev_, -1);
      if (rc == SSH_ERROR || sessionFailed()) {
        // The connection ended without the channel's close. A command that reported its end has
        // ended; otherwise how it ended is unknown.
        endOutput();
        bool reported;
        {
          std::lock_guard lk(mu_);
          reported = status_.has_value() || signal_.has_value();
        }
        if (reported) finish(std::nullopt);
        else finish(sshError(std::string("ssh: connection lost: ") + L().ssh_get_error(s_)));
        break;
      }
    }
    endOutput();
  }

  bool sessionFailed() const {
    return !L().ssh_is_connected(s_) || L().ssh_get_fd(s_) == SSH_INVALID_SOCKET || L().ssh_get_error_code(s_) == SSH_FATAL;
  }

  void stopPump() {
    {
      std::lock_guard lk(mu_);
      quit_ = true;
    }
    if (wake_.get() >= 0) poke();
    if (pump_.joinable()) pump_.join();
  }

  // Closes the channel and the connection once; the controls answer success from then on.
  void closeOnce() {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    ended_ = true;
    cv_.notify_all();
    if (ev_ != nullptr) {
      if (wake_.get() >= 0) L().ssh_event_remove_fd(ev_, wake_.get());
      L().ssh_event_remove_session(ev_, s_);
      L().ssh_event_free(ev_);
      ev_ = nullptr;
    }
    L().ssh_channel_free(ch_);
    L().ssh_disconnect(s_);
    L().ssh_free(s_);
  }

  ssh_session s_;
  ssh_channel ch_;
  ssh_event ev_ = nullptr;
  ssh_channel_callbacks_struct cb_{};
  base::Fd wake_;
  std::shared_ptr<StreamPipe> out_, err_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<SignalRequest>> requests_;
  bool quit_ = false;
  bool ended_ = false;
  bool closed_ = false;
  std::optional<int> status_;
  std::optional<std::string> signal_;
  std::optional<base::Error> ioErr_;
  std::jthread pump_;
};

struct SessionFree {
  void operator()(ssh_session s) const {
    L().ssh_disconnect(s);
    L().ssh_free(s);
  }
};
using SessionPtr = std::unique_ptr<std::remove_pointer_t<ssh_session>, SessionFree>;

}  // namespace

std::string SSHAddress(const std::string& host, int port) {
  std::string p = std::to_string(port == 0 ? 22 : port);
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + p;
  return host + ":" + p;
}

base::Result<std::shared_ptr<AgentProcess>> SSHRunner::Start(const base::Context& ctx, const AgentConfig& cfg) {
  if (auto err = ctx.Err()) return std::unexpected(*err);
  if (!L().error.empty()) return base::Fail("ssh: SSH library unavailable: " + L().error, base::ErrorKind::kIO);
  auto key = loadKey(cfg.KeyPath);
  if (!key) return std::unexpected(key.error());
  auto home = base::fs::HomeDir();
  if (!home) return std::unexpected(home.error());
  const std::string knownHosts = (*home / ".ssh" / "known_hosts").string();
  const int port = cfg.Port == 0 ? 22 : cfg.Port;
  const std::string addr = SSHAddress(cfg.Host, cfg.Port);

  SessionPtr s(L().ssh_new());
  if (!s) return base::Fail("ssh: cannot make a session", base::ErrorKind::kIO);
  // Only the settings given here count: no user configuration file, no system-wide known hosts.
  // The session makes and owns its connection (it closes a socket it was given only on some of
  // its ways out), with the time limit for the TCP connection.
  bool no = false;
  long timeout = std::chrono::duration_cast<std::chrono::seconds>(kConnectTimeout).count();
  if (L().ssh_options_set(s.get(), SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
      L().ssh_options_set(s.get(), SSH_OPTIONS_HOST, cfg.Host.c_str()) != SSH_OK ||
      L().ssh_options_set(s.get(), SSH_OPTIONS_PORT, &port) != SSH_OK ||
      L().ssh_options_set(s.get(), SSH_OPTIONS_USER, cfg.User.c_str()) != SSH_OK ||
      L().ssh_options_set(s.get(), SSH_OPTIONS_KNOWNHOSTS, knownHosts.c_str()) != SSH_OK ||
      L().ssh_options_set(s.get(), SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != SSH_OK ||
      L().ssh_options_set(s.get(), SSH_OPTIONS_TIMEOUT, &timeout) != SSH_OK) {
    return base::Fail(std::string("ssh: ") + L().ssh_get_error(s.get()), base::ErrorKind::kInvalid);
  }
  if (auto err = ctx.Err()) return std::unexpected(*err);
  if (L().ssh_connect(s.get()) != SSH_OK) {
    return std::unexpected(sshError("ssh: connect to " + addr + ": " + std::string(L().ssh_get_error(s.get()))));
  }
  switch (L().ssh_session_is_known_server(s.get())) {
    case SSH_KNOWN_HOSTS_OK:
      break;
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
      return base::Fail(base::Error("ssh: handshake failed: knownhosts: key mismatch: the host key of " + addr +
                                        " differs from its entry in " + knownHosts,
                                    base::ErrorKind::kPermission));
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND:
      return base::Fail(base::Error("ssh: handshake failed: knownhosts: key is unknown: " + addr + " has no entry in " +
                                        knownHosts,
                                    base::ErrorKind::kPermission));
    case SSH_KNOWN_HOSTS_ERROR:
    default:
      return std::unexpected(sshError("ssh: handshake failed: knownhosts: " + std::string(L().ssh_get_error(s.get()))));
  }
  if (L().ssh_userauth_publickey(s.get(), nullptr, key->get()) != SSH_AUTH_SUCCESS) {
    return base::Fail(base::Error("ssh: handshake failed: ssh: unable to authenticate, attempted methods [publickey], "
                                  "no supported methods remain",
                                  base::ErrorKind::kPermission));
  }
  ssh_channel ch = L().ssh_channel_new(s.get());
  if (ch == nullptr || L().ssh_channel_open_session(ch) != SSH_OK) {
    if (ch != nullptr) L().ssh_channel_free(ch);
    return std::unexpected(sshError("ssh: cannot open a session channel: " + std::string(L().ssh_get_error(s.get()))));
  }
  auto id = base::NewUUIDv4();
  if (!id) {
    L().ssh_channel_free(ch);
    return std::unexpected(id.error());
  }
  auto cmd = std::make_shared<RemoteCommand>(s.release(), ch);
  // From here the command owns channel and session; dropping it closes both.
  if (auto r = cmd->Exec(cfg.RemoteCmd); !r) return std::unexpected(r.error());

  auto p = std::make_shared<AgentProcess>();
  p->ID = std::move(*id);
  p->AgentName = cfg.Name;
  p->Type = std::string(kTypeSSH);
  p->StartedAt = base::Now();
  p->Stdout = PipeReader(cmd->Out());
  p->Stderr = PipeReader(cmd->Err());
  p->OwnsTree = false;
  p->PID = 0;
  p->StopFn = [cmd](const base::Context& c) { return cmd->Signal(c, "TERM"); };
  p->InterruptFn = [cmd](const base::Context& c) { return cmd->Signal(c, "INT"); };
  p->WaitFn = [cmd] { return cmd->Wait(); };
  return p;
}

}  // namespace talmo::runner
