#include "pellix/tools/bash.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/proc.h"
#include "base/text.h"
#include "pellix/tools/records.h"

namespace pellix::tools {

namespace fs = talmo::base::fs;
namespace json = talmo::base::json;
namespace proc = talmo::base::proc;
namespace text = talmo::base::text;

namespace {

// The largest time-out taken as given; more is as good as none and would overflow the clock.
constexpr int64_t kMaxTimeoutSeconds = int64_t{1} << 30;

// Keeps the head of the output for the transcript. Once the transcript is sure to be cut, the
// whole output (what came so far and everything after) streams to a private log file instead of
// memory, so a chatty command costs a bounded amount of memory.
class Capture {
 public:
  explicit Capture(std::string dir) : dir_(std::move(dir)) {}
  ~Capture() { Finish(); }

  void Add(std::string_view piece) {
    const size_t before = kept_.size();
    std::string_view head = piece.substr(0, kBashMaxBytes - before);
    kept_.append(head);
    newlines_ += static_cast<size_t>(std::count(head.begin(), head.end(), '\n'));
    if (spilling_) {
      Log(piece);
    } else if (BytesTruncated() || LinesTruncated()) {
      // Up to here every piece went into kept_ whole, so what kept_ held plus this piece is all
      // of the output so far.
      spilling_ = true;
      OpenLog();
      Log(std::string_view(kept_).substr(0, before));
      Log(piece);
    }
  }

  const std::string& kept() const { return kept_; }
  bool BytesTruncated() const { return kept_.size() >= kBashMaxBytes; }
  bool LinesTruncated() const { return newlines_ + 1 > kBashMaxLines; }

  // The log's path once it is complete, or "" when none was written.
  std::string Finish() {
    if (log_.get() >= 0) {
      if (log_.Close() != 0) failed_ = true;
      if (failed_) ::unlink(path_.c_str());
    }
    return failed_ ? std::string() : path_;
  }

 private:
  void OpenLog() {
    auto rnd = talmo::base::crypto::RandomBytes(6);
    std::string dir = dir_;
    if (dir.empty()) {
      std::error_code ec;
      dir = std::filesystem::temp_directory_path(ec).string();
      if (ec) dir = "/tmp";
    }
    if (!rnd) {
      failed_ = true;
      return;
    }
    path_ = dir + "/pellix-bash-" + talmo::base::encoding::HexEncode(*rnd) + ".log";
    // A fresh private file: never one another user planted under the name.
    log_ = talmo::base::Fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (log_.get() < 0) failed_ = true;
  }

  void Log(std::string_view data) {
    if (failed_ || log_.get() < 0) return;
    if (!fs::WriteAll(log_.get(), data, path_)) failed_ = true;
  }

  std::string dir_;
  std::string kept_;
  size_t newlines_ = 0;
  bool spilling_ = false;
  bool failed_ = false;
  std::string path_;
  talmo::base::Fd log_;
};

}  // namespace

std::vector<std::string> ShellArgv(std::string_view command) {
  const char* shell = ::access("/bin/bash", X_OK) == 0 ? "/bin/bash" : "/bin/sh";
  return {shell, "-c", std::string(command)};
}

std::string HumanDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d < 1ms) return "0.0s";
  if (d < 60s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1fs", duration<double>(d).count());
    return buf;
  }
  if (d < 1h) {
    auto m = duration_cast<minutes>(d).count();
    auto s = duration_cast<seconds>(d).count() - 60 * m;
    return std::to_string(m) + "m" + std::to_string(s) + "s";
  }
  auto h = duration_cast<hours>(d).count();
  auto m = duration_cast<minutes>(d).count() - 60 * h;
  return std::to_string(h) + "h" + std::to_string(m) + "m";
}

base::Result<core::ToolResult> BashTool::Execute(const base::Context& ctx, const std::string& raw,
                                                 const core::ProgressFunc& progress) {
  auto args = DecodeArgs<BashArgs>(raw);
  if (!args) return base::Fail(args.error());
  if (text::TrimSpace(args->command).empty()) return base::Fail("command is required");
  TALMO_TRY(CheckCommand(sandbox.get(), args->command));
  TALMO_TRY(CheckBashPermission(sandbox.get(), args->command));

  std::string dir = cwd;
  if (dir.empty()) {
    std::error_code ec;
    dir = std::filesystem::current_path(ec).string();
  }
  base::Context run_ctx = ctx;
  if (args->timeout > 0) {
    run_ctx = base::Context::WithTimeout(ctx, std::chrono::seconds(std::min(args->timeout, kMaxTimeoutSeconds)));
  }

  Capture capture(log_dir);
  proc::Command cmd;
  cmd.argv = ShellArgv(args->command);
  // A non-interactive bash sources the file BASH_ENV names (a POSIX sh, ENV) before the command:
  // code the allow-list never saw. The command runs with neither.
  cmd.env = proc::ChildEnviron({"BASH_ENV", "ENV"});
  cmd.dir = dir;
  cmd.combined_output = true;  // one pipe: both streams in the order they were written
  cmd.keep_output = false;
  cmd.kill_grace = kill_grace;
  cmd.on_stdout = [&](std::string_view piece) {
    capture.Add(piece);
    if (progress) progress(std::string(piece));
  };

  const auto start = std::chrono::steady_clock::now();
  proc::Output out;
  auto ran = proc::Run(run_ctx, cmd, &out);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (!out.started) return base::Fail(base::Wrap("start", ran.error()));
  // A death by signal (our own kill included) has no exit code and reads -1.
  const int exit_code = ran ? 0 : (out.exit_status >= 0 ? out.exit_status : -1);

  const std::string& kept = capture.kept();
  const bool lines_truncated = capture.LinesTruncated();
  const bool bytes_truncated = capture.BytesTruncated();
  std::string_view shown(kept);
  if (lines_truncated) {
    size_t at = 0;
    for (size_t k = 0; k < kBashMaxLines; ++k) at = kept.find('\n', at) + 1;
    shown = shown.substr(0, at - 1);  // the first 2,000 pieces without the line feed after them
  }
  std::string body = "$ " + args->command + "\n";
  if (!shown.empty()) {
    body += "\n";
    body += shown;
    if (!shown.ends_with('\n')) body += "\n";
  }
  if (lines_truncated) body += "... [truncated at " + std::to_string(kBashMaxLines) + " lines]\n";
  if (bytes_truncated) body += "... [truncated at " + std::to_string(kBashMaxBytes) + " bytes]\n";
  body += "\n";
  body += exit_code == 0 ? std::string("[exit 0]") : "[exit " + std::to_string(exit_code) + "]";
  std::string log_path;
  if (lines_truncated || bytes_truncated) {
    log_path = capture.Finish();
    if (!log_path.empty()) body += " (full output: " + log_path + ")";
  }
  body += "  Took " + HumanDuration(elapsed);

  core::ToolResult res;
  res.content.push_back(provider::TextBlock{std::move(body)});
  res.is_error = exit_code != 0 || ctx.Done();
  json::Value details = json::Value::object();
  details["exit_code"] = exit_code;
  details["full_output_path"] = log_path;
  details["lines_truncated"] = lines_truncated;
  details["bytes_truncated"] = bytes_truncated;
  details["duration_ms"] = static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  res.details = std::move(details);
  return res;
}

}  // namespace pellix::tools
