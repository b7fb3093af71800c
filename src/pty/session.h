// A child program attached to a pseudo terminal, so an interactive CLI behaves as in a real
// terminal. Callers see only TerminalSession: read the child's screen output, type into it, resize
// it, interrupt, stop or kill it, wait for its exit code and release everything.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"

namespace talmo::pty {

// The child's exit: Code is -1 when the wait failed (Err then set).
struct WaitResult {
  int Code = -1;
  std::optional<base::Error> Err;
};

class TerminalSession {
 public:
  virtual ~TerminalSession() = default;
  // Bytes the child wrote (escape sequences included). 0 means end of output: the child's side is
  // gone or the session was closed. Other failures are returned as errors.
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
  // Types raw bytes into the child, all of them or an error.
  virtual base::Result<size_t> Write(std::string_view data) = 0;
  // Whether the child writes more (or ends its output) within `wait`; false when it stays quiet,
  // and from a session that cannot tell.
  virtual bool MoreWithin(std::chrono::milliseconds wait) {
    (void)wait;
    return false;
  }
  // Types as much of `data` as the child's input takes within `wait` (0: only what fits now) and
  // returns the count, short when the child does not read. Sessions that cannot bound a write
  // write all of it.
  virtual base::Result<size_t> WriteWithin(std::string_view data, std::chrono::milliseconds wait) {
    (void)wait;
    return Write(data);
  }
  // A size of 0 or less means 80 columns, respectively 24 rows.
  virtual base::Result<void> Resize(int cols, int rows) = 0;
  virtual int PID() const = 0;
  // Blocks until the child ends; the wait happens once, every call gets the same result.
  virtual WaitResult Wait() = 0;
  // False while the terminal hides what is typed in line mode (ECHO off, ICANON on), as every
  // password prompt does; a raw-mode program draws typed input itself, so it counts as echoed.
  // A session that cannot tell says true.
  virtual bool EchoEnabled() const { return true; }
  // Types Ctrl+C (0x03), then waits for the child's end (see WaitForEnd). Fails at once when the
  // child's input has no room for it.
  virtual base::Result<void> Interrupt(const base::Context& ctx) = 0;
  // Kill, then waits for the child's end.
  virtual base::Result<void> Stop(const base::Context& ctx) = 0;
  // Kills the child's whole process group; does not wait. Once Close has reaped the child it
  // signals nothing.
  virtual base::Result<void> Kill() = 0;
  // Releases everything, kills what is left of the child's process group and reaps the child;
  // later calls do nothing. The child stays unreaped until then (after Wait too), so its group id
  // cannot pass to another process while a signal may still be sent to it.
  virtual base::Result<void> Close() = 0;
};

// How long Interrupt and Stop wait for the child's end.
inline constexpr std::chrono::seconds kEndWait{5};

struct StartOptions {
  std::optional<base::Context> Ctx;  // when it ends, the child's process group is killed
  int Cols = 0;
  int Rows = 0;
  std::string Path;                   // required; looked up on PATH unless it has a "/"
  std::vector<std::string> Args;
  std::string Dir;                    // empty: the caller's
  std::vector<std::string> Env;       // "NAME=value" entries added to or replacing the caller's
  // >= 0: a descriptor (a lock) held open, outside the child, until the child has ended.
  int HoldFD = -1;
};

// Starts the child in a new session whose controlling terminal is the pseudo terminal. A small
// keeper process leads the session and the child's process group (PID names it) and ends the
// child when this process ends, also when it is killed outright.
// Errors: "command path is required", "openpty: %w", "start %s: %w".
base::Result<std::shared_ptr<TerminalSession>> StartTerminal(const StartOptions& opts);

// The caller's environment with `extra` merged in: names compared exactly, a later entry replaces
// a name's value at its first position, new names appended, entries without a name dropped.
// No extra entries: the caller's list unchanged.
std::vector<std::string> MergeEnv(const std::vector<std::string>& base, const std::vector<std::string>& extra);

// Windows command-line quoting, kept as pure functions for the runners that build such lines.
std::string QuoteWindowsArg(std::string_view s);
std::string WindowsCommandLine(std::string_view path, const std::vector<std::string>& args);

}  // namespace talmo::pty
