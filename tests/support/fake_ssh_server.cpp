/*
 * Runs a real SSH server on loopback for tests, with one accept thread and one thread per client.
 * The accept loop hands each libssh session to serve(), which does the key exchange and then polls
 * one event holding both the session and the pipes of the spawned command. The static Conn
 * callbacks run inside that poll on the connection's own thread, so Conn needs no lock. The
 * recorded commands and signals, the thread list and the stop flag are shared between threads and
 * guarded by mu_. Setup failures abort the test process.
 */
#include "support/fake_ssh_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace talmo::testsupport {
namespace {

// Signal names as SSH carries them, without the SIG prefix. The table is read both ways: name to
// number when a client sends a signal, number to name when a command's death is reported.
constexpr std::pair<const char*, int> kSignals[] = {
    {"ABRT", SIGABRT}, {"ALRM", SIGALRM}, {"FPE", SIGFPE},   {"HUP", SIGHUP},   {"ILL", SIGILL},
    {"INT", SIGINT},   {"KILL", SIGKILL}, {"PIPE", SIGPIPE}, {"QUIT", SIGQUIT}, {"SEGV", SIGSEGV},
    {"TERM", SIGTERM}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2},
};

// The result has no trailing comment or newline, so two keys can be compared as plain strings, as
// authPubkey does.
std::string publicKeyText(ssh_key key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK) std::abort();
  std::string out = std::string("ssh-ed25519 ") + b64;
  ssh_string_free_char(b64);
  return out;
}

}  // namespace

std::string MakeSSHKey(const std::filesystem::path& path, const std::string& passphrase) {
  ssh_key key = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK) std::abort();
  // A null passphrase writes the key unencrypted.
  if (ssh_pki_export_privkey_file(key, passphrase.empty() ? nullptr : passphrase.c_str(), nullptr, nullptr,
                                  path.c_str()) != SSH_OK) {
    std::abort();
  }
  std::string pub = publicKeyText(key);
  ssh_key_free(key);
  return pub;
}

// One client connection: its session, its one channel and the command it runs.
struct FakeSSHServer::Conn {
  // The server outlives each Conn, because its destructor joins the connection threads before its
  // members go.
  FakeSSHServer* srv;
  ssh_session s;
  ssh_channel ch = nullptr;
  ssh_event ev = nullptr;
  // libssh keeps pointers to these callback structs rather than copies, so they must live as long
  // as the session and channel that use them.
  ssh_server_callbacks_struct scb{};
  ssh_channel_callbacks_struct ccb{};
  // Also the id of the command's process group; -1 before a command starts and again once it has
  // been reaped.
  pid_t pid = -1;
  // The parent's ends of the three pipes; -1 marks one that is not open.
  int out = -1, err = -1, in = -1;
  bool outEOF = false, errEOF = false, reported = false;

  static int authPubkey(ssh_session, const char* user, ssh_key pubkey, char state, void* self) {
    auto* c = static_cast<Conn*>(self);
    if (c->srv->options_.user != user) return SSH_AUTH_DENIED;
    if (publicKeyText(pubkey) != c->srv->options_.authorizedKey) return SSH_AUTH_DENIED;
    // A client may first ask whether a key would do, which arrives as NONE with no signature;
    // VALID means libssh has checked the signature. Both are answered with success, any other
    // state is denied.
    if (state == SSH_PUBLICKEY_STATE_NONE || state == SSH_PUBLICKEY_STATE_VALID) return SSH_AUTH_SUCCESS;
    return SSH_AUTH_DENIED;
  }

  static ssh_channel openSession(ssh_session s, void* self) {
    auto* c = static_cast<Conn*>(self);
    // A null return refuses the request, so a second session channel on the same connection is
    // turned down.
    if (c->ch != nullptr) return nullptr;
    c->ch = ssh_channel_new(s);
    ssh_callbacks_init(&c->ccb);
    c->ccb.userdata = c;
    c->ccb.channel_exec_request_function = &Conn::exec;
    c->ccb.channel_signal_function = &Conn::signal;
    c->ccb.channel_data_function = &Conn::data;
    c->ccb.channel_eof_function = &Conn::eof;
    ssh_set_channel_callbacks(c->ch, &c->ccb);
    return c->ch;
  }

  // Starts the command and hooks its output into the poll loop without waiting for it; reportEnd()
  // picks up its exit later. A nonzero return refuses the request.
  static int exec(ssh_session, ssh_channel, const char* command, void* self) {
    auto* c = static_cast<Conn*>(self);
    {
      std::lock_guard lk(c->srv->mu_);
      c->srv->commands_.push_back(command);
    }
    int o[2], e[2], i[2];
    // Close-on-exec keeps these descriptors out of commands started by other connections, where a
    // stray copy of a write end would hold back end-of-file. The dup2 copies on 0, 1 and 2 do not
    // carry the flag.
    if (::pipe2(o, O_CLOEXEC) || ::pipe2(e, O_CLOEXEC) || ::pipe2(i, O_CLOEXEC)) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t at;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&at);
    posix_spawn_file_actions_adddup2(&fa, i[0], 0);
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
    posix_spawn_file_actions_adddup2(&fa, e[1], 2);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // Group 0 means a new group whose id is the child's pid, so killing -pid reaches the shell and
    // the processes it started.
    posix_spawnattr_setpgroup(&at, 0);
    // A spawned process inherits blocked and ignored signals, so both are reset; otherwise a
    // signal the test binary blocks or ignores might not end the command.
    posix_spawnattr_setsigmask(&at, &none);
    posix_spawnattr_setsigdefault(&at, &all);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const char* argv[] = {"/bin/sh", "-c", command, nullptr};
    int rc = ::posix_spawn(&c->pid, "/bin/sh", &fa, &at, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    ::close(o[1]);
    ::close(e[1]);
    ::close(i[0]);
    c->out = o[0];
    c->err = e[0];
    c->in = i[1];
    if (rc != 0) return -1;
    ::fcntl(c->out, F_SETFL, O_NONBLOCK);
    ::fcntl(c->err, F_SETFL, O_NONBLOCK);
    ssh_event_add_fd(c->ev, c->out, POLLIN, &Conn::forward, c);
    ssh_event_add_fd(c->ev, c->err, POLLIN, &Conn::forward, c);
    return 0;
  }

  // The name is recorded even when it is unknown or no command is running. With pid 1234, "TERM"
  // becomes kill(-1234, SIGTERM).
  static void signal(ssh_session, ssh_channel, const char* name, void* self) {
    auto* c = static_cast<Conn*>(self);
    {
      std::lock_guard lk(c->srv->mu_);
      c->srv->signals_.push_back(name);
    }
    for (const auto& [n, v] : kSignals) {
      if (std::strcmp(n, name) == 0 && c->pid > 0) ::kill(-c->pid, v);
    }
  }

  static int data(ssh_session, ssh_channel, void* d, uint32_t len, int, void* self) {
    auto* c = static_cast<Conn*>(self);
    if (c->in >= 0) (void)!::write(c->in, d, len);
    // The return value tells libssh how many bytes were consumed; input arriving after stdin was
    // closed is dropped this way.
    return static_cast<int>(len);
  }

  static void eof(ssh_session, ssh_channel, void* self) {
    auto* c = static_cast<Conn*>(self);
    if (c->in >= 0) ::close(c->in);
    // Closing the pipe lets a command such as cat see the end of its input; the -1 keeps the
    // destructor from closing the same number again.
    c->in = -1;
  }

  // Called by the poll loop when a pipe is readable or hung up. Which descriptor fired decides
  // between the channel's stdout and stderr streams.
  static int forward(socket_t fd, int, void* self) {
    auto* c = static_cast<Conn*>(self);
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      if (fd == c->out) ssh_channel_write(c->ch, buf, static_cast<uint32_t>(n));
      else ssh_channel_write_stderr(c->ch, buf, static_cast<uint32_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      (fd == c->out ? c->outEOF : c->errEOF) = true;
    }
    return 0;
  }

  // Once the command's output ended and it exited: its end, EOF and close.
  void reportEnd() {
    // Waiting for both pipes to end puts all output ahead of the exit report. A background child
    // that still holds stdout therefore delays the report even after the shell has exited.
    if (reported || pid <= 0 || !outEOF || !errEOF) return;
    int status = 0;
    // The pipes can close shortly before the process is reapable; WNOHANG then returns 0 and the
    // next poll round tries again.
    if (::waitpid(pid, &status, WNOHANG) != pid) return;
    pid = -1;
    reported = true;
    ssh_event_remove_fd(ev, out);
    ssh_event_remove_fd(ev, err);
    if (srv->options_.dropOnEnd) {
      ::shutdown(ssh_get_fd(s), SHUT_RDWR);
      return;
    }
    if (WIFEXITED(status) && srv->options_.reportStatus) {
      ssh_channel_request_send_exit_status(ch, WEXITSTATUS(status));
    } else if (WIFSIGNALED(status) && srv->options_.reportSignal) {
      // A signal that is not in the table sends no exit-signal, and the client sees just EOF and
      // close.
      for (const auto& [n, v] : kSignals) {
        if (v == WTERMSIG(status)) ssh_channel_request_send_exit_signal(ch, n, 0, "", "");
      }
    }
    ssh_channel_send_eof(ch);
    ssh_channel_close(ch);
  }

  // A command still running when its connection goes is killed with its whole group and reaped, so
  // none outlives the test.
  ~Conn() {
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      int st;
      ::waitpid(pid, &st, 0);
    }
    for (int fd : {out, err, in}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

FakeSSHServer::FakeSSHServer(Options options) : options_(std::move(options)) {
  ssh_bind b = ssh_bind_new();
  ssh_key hk = nullptr;
  if (b == nullptr || ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &hk) != SSH_OK) std::abort();
  hostKey_ = publicKeyText(hk);
  // The bind takes the key over.
  if (ssh_bind_options_set(b, SSH_BIND_OPTIONS_IMPORT_KEY, hk) != SSH_OK) std::abort();
  bind_ = b;

  listener_ = base::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so the kernel picks a free one and getsockname writes it back into sa.
  socklen_t len = sizeof sa;
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener_.get(), 16) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    std::abort();
  }
  port_ = ntohs(sa.sin_port);
  // Started last, since the loop uses the bind and the listener at once.
  acceptor_ = std::jthread([this] { acceptLoop(); });
}

FakeSSHServer::~FakeSSHServer() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  ::shutdown(listener_.get(), SHUT_RDWR);
  // With the acceptor gone no thread can be added, so the list taken below is complete.
  acceptor_.join();
  std::vector<std::jthread> ts;
  {
    std::lock_guard lk(mu_);
    ts.swap(threads_);
  }
  // Clearing joins each connection thread. It happens outside the lock because serve() takes mu_
  // on every round and would otherwise deadlock.
  ts.clear();
  ssh_bind_free(static_cast<ssh_bind>(bind_));
}

std::string FakeSSHServer::KnownHostsLine() const { return "[127.0.0.1]:" + std::to_string(port_) + " " + hostKey_; }

std::vector<std::string> FakeSSHServer::Commands() const {
  std::lock_guard lk(mu_);
  return commands_;
}

std::vector<std::string> FakeSSHServer::Signals() const {
  std::lock_guard lk(mu_);
  return signals_;
}

void FakeSSHServer::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      std::lock_guard lk(mu_);
      // Shutting down the listener makes accept4 fail, and this check then ends the loop; just an
      // interrupted call is retried.
      if (stopping_ || errno != EINTR) return;
      continue;
    }
    ssh_session s = ssh_new();
    // The session owns the socket from here on, and closes it when freed.
    if (ssh_bind_accept_fd(static_cast<ssh_bind>(bind_), s, fd) != SSH_OK) {
      ssh_free(s);
      continue;
    }
    // The flag check and the insertion share one lock, so a connection accepted during shutdown is
    // either freed here or in the list the destructor joins.
    std::lock_guard lk(mu_);
    if (stopping_) {
      ssh_free(s);
      return;
    }
    threads_.emplace_back([this, s] { serve(s); });
  }
}

void FakeSSHServer::serve(void* session) {
  auto c = std::make_unique<Conn>();
  c->srv = this;
  c->s = static_cast<ssh_session>(session);
  ssh_callbacks_init(&c->scb);
  c->scb.userdata = c.get();
  c->scb.auth_pubkey_function = &Conn::authPubkey;
  c->scb.channel_open_request_session_function = &Conn::openSession;
  ssh_set_server_callbacks(c->s, &c->scb);
  ssh_set_auth_methods(c->s, SSH_AUTH_METHOD_PUBLICKEY);
  c->ev = ssh_event_new();
  if (ssh_handle_key_exchange(c->s) == SSH_OK && ssh_event_add_session(c->ev, c->s) == SSH_OK) {
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (stopping_) break;
      }
      // The 20 ms limit bounds how long a stop request or a command's exit can go unnoticed on a
      // quiet connection.
      if (ssh_event_dopoll(c->ev, 20) == SSH_ERROR) break;
      // After the command's end the connection stays until the client closes it: closing it here
      // with the client's last packets unread would reset it and lose output still in flight.
      if (c->ch != nullptr) c->reportEnd();
      if (!ssh_is_connected(c->s)) break;
    }
    ssh_event_remove_session(c->ev, c->s);
  }
  // reportEnd() has already removed the pipes if it reported the end; otherwise they must leave
  // the event before it is freed.
  if (c->reported == false && c->pid > 0 && c->out >= 0) {
    ssh_event_remove_fd(c->ev, c->out);
    ssh_event_remove_fd(c->ev, c->err);
  }
  ssh_event_free(c->ev);
  c->ev = nullptr;
  // The channel belongs to the session, so it is freed first. Conn itself goes last, on return,
  // which keeps the callback structs valid through the teardown.
  if (c->ch != nullptr) ssh_channel_free(c->ch);
  ssh_disconnect(c->s);
  ssh_free(c->s);
}

}  // namespace talmo::testsupport
