// A loopback SSH server for tests of the remote runner, built on libssh's server side inside the
// test binary. It listens on 127.0.0.1 (an ephemeral port) with a throw-away ed25519 host key,
// accepts one user with one public key, runs each exec request with /bin/sh in its own process
// group, forwards its output, delivers signal requests to it, and reports its end as an exit
// status or an exit signal (either can be left out to test clients that get neither).
#pragma once

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"

namespace talmo::testsupport {

// A new ed25519 key written to `path` in the OpenSSH private-key form (encrypted with
// `passphrase` when it is not empty); returns the public key as "ssh-ed25519 <base64>".
std::string MakeSSHKey(const std::filesystem::path& path, const std::string& passphrase = "");

class FakeSSHServer {
 public:
  struct Options {
    std::string user = "agent";
    std::string authorizedKey;  // "ssh-ed25519 <base64>"
    bool reportStatus = true;   // an exit-status for a command that exits
    bool reportSignal = true;   // an exit-signal for a command ended by a signal
    bool dropOnEnd = false;     // when the command ends, drop the connection without a word
  };

  explicit FakeSSHServer(Options options);
  ~FakeSSHServer();
  FakeSSHServer(const FakeSSHServer&) = delete;
  FakeSSHServer& operator=(const FakeSSHServer&) = delete;

  int Port() const { return port_; }
  // This server's line for a known-hosts file ("[127.0.0.1]:<port> ssh-ed25519 <base64>").
  std::string KnownHostsLine() const;
  // Exec requests and signal requests received, in order.
  std::vector<std::string> Commands() const;
  std::vector<std::string> Signals() const;

  struct Conn;

 private:
  void acceptLoop();
  void serve(void* session);

  Options options_;
  void* bind_ = nullptr;
  std::string hostKey_;
  base::Fd listener_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> commands_, signals_;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
  std::jthread acceptor_;

  friend struct Conn;
};

}  // namespace talmo::testsupport
