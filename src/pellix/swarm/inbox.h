// Sub-agent inboxes: a Unix-domain stream socket per agent on which the parent sends lines of
// input ("user <prompt>", "cancel", "shutdown") and the child receives them. Both ends accept only
// a peer running as the same user, and the socket lives in a directory private to that user.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/sync.h"

namespace pellix::swarm {

namespace base = talmo::base;

// Longest socket path used (sockaddr_un leaves a little more on every platform).
inline constexpr size_t kMaxSocketPath = 100;

// {root}/agents/{id}/in.sock when short enough; else in the private directory
// "pellix-swarm-"+shortHash(root) under $XDG_RUNTIME_DIR (or the temporary directory), named
// {id}.sock or, when still too long, shortHash(id)+".sock".
base::Result<std::string> inboxSocketPath(const std::string& root, const std::string& id);
// First 4 bytes of SHA-1 as 8 lower-case hex digits.
std::string shortHash(std::string_view text);

// Connects to a Unix socket, retrying every 20 ms until `total` has passed. No listener (no
// socket file, or refused): "swarm: agent inbox not ready"; other failures "swarm: dial %s: %w".
base::Result<base::Fd> dialUnix(const std::string& path, std::chrono::milliseconds total);

// The parent's end: connects on the first line and keeps the connection for later ones.
class Inbox {
 public:
  explicit Inbox(std::string path) : path_(std::move(path)) {}
  // Sends `text` plus "\n" as one write. Text holding a line break is refused: it would reach the
  // child as more than one line, and a later one could read as a command.
  base::Result<void> SendInput(std::string_view text);
  base::Result<void> Close();
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::mutex mu_;
  base::Fd conn_;
};

// The child's end: serves one connection at a time (a newer one replaces the older) and hands
// each received line, without its trailing CR/LF, to Out(). Out() is closed once the listener is
// closed and its readers have ended.
class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  base::Channel<std::string>& Out() { return out_; }
  // Stops accepting, closes the active connection and removes the socket file; once only.
  base::Result<void> Close();
  const std::string& Path() const { return path_; }

 private:
  friend base::Result<std::unique_ptr<Listener>> Listen(const std::string& path);
  Listener(std::string path, base::Fd ln);
  void AcceptLoop();
  void ReadConnection(int fd);

  std::string path_;
  base::Fd ln_;
  base::Fd wake_read_, wake_write_;  // Close wakes the accept loop through this pipe
  std::mutex mu_;
  int active_ = -1;  // the connection being read; owned by its reader
  base::Channel<std::string> out_{16};
  base::Context done_;
  std::atomic<bool> closed_{false};
  std::vector<std::jthread> readers_;  // guarded by mu_
  std::jthread accept_;
};

// Creates the socket's directory (private), replaces a stale socket file and listens.
// "inbox dir: %w", "inbox listen: %w".
base::Result<std::unique_ptr<Listener>> Listen(const std::string& path);

// The listener's framing: appends `chunk` to `pending` and returns the complete lines it now
// holds, each without its trailing CR/LF run; what follows the last line feed stays pending.
std::vector<std::string> takeInboxLines(std::string& pending, std::string_view chunk);
// A line without its trailing run of "\r" and "\n".
std::string stripLineEnd(std::string_view line);

// True when `fd`'s peer runs as this process's effective user.
bool PeerIsSameUser(int fd);

}  // namespace pellix::swarm
