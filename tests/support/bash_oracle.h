// bash itself as the oracle of what a command is: two commands are the same when bash, given each
// as the body of a function, prints the same body for both with `declare -f` (bash prints the
// body from what it parsed: blanks between words as one, comments dropped, quotes, here-doc
// bodies and everything the shell counts as written). A command bash does not parse has no such
// form. The command is only defined, never called; the bash that reads it has every external
// program out of reach (no PATH, restricted mode) and every builtin but the few it needs
// disabled, so text that closes the function early runs nothing; an answer is waited for 20 s.
// Header-only: the tests and the fuzz targets share it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/proc.h"
#include "base/sigpipe.h"

namespace talmo::testsupport {

namespace bashoracle {

inline constexpr std::string_view kEnd = "\x01\x02\x03\x04";
inline constexpr std::chrono::seconds kAnswerWithin{20};

// The bash that reads the commands, one at a time (NUL-ended) on its standard input, and answers
// each with its form (or \x05 when it does not parse) and kEnd. Ended with this process.
class Reader {
 public:
  // The command's form, nullopt when bash does not parse it. Throws when bash cannot be started
  // or does not answer within kAnswerWithin (it is then started anew for the next command).
  std::optional<std::string> Form(const std::string& command) {
    if (pid_ < 0) start();
    std::string query = command;
    query += '\0';
    {
      const base::SigpipeGuard guard;
      for (size_t done = 0; done < query.size();) {
        const ssize_t n = ::write(in_.get(), query.data() + done, query.size() - done);
        if (n <= 0) fail("bash as the oracle stopped reading");
        done += static_cast<size_t>(n);
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + kAnswerWithin;
    for (;;) {
      if (const size_t at = buffer_.find(kEnd); at != std::string::npos) {
        std::string answer = buffer_.substr(0, at);
        buffer_.erase(0, at + kEnd.size());
        if (answer == "\x05") return std::nullopt;
        return answer;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        fail("bash as the oracle gave no answer within 20 s (it is started anew) for: " + command);
      }
      char chunk[4096];
      const ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
      if (n <= 0) {
        // bash ended on the command (some parse errors end it): it does not parse it.
        restart();
        return std::nullopt;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  void start() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe for bash");
    base::Fd inRead(in[0]), outWrite(out[1]), devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    in_ = base::Fd(in[1]);
    out_ = base::Fd(out[0]);
    base::proc::KeptStart k;
    k.program = "/bin/bash";
    // No program can be run: no PATH, restricted mode (no "/" in a command, no output
    // redirection), every builtin but those the loop needs disabled. A command whose parse error
    // ends the loop (one in a command substitution does) is answered as not parsed by the
    // printf after it, and the next copy of the loop goes on.
    std::string script =
        "PATH=/nonexistent; readonly PATH; set -r\n"
        "for b in $(compgen -b); do case $b in eval|declare|unset|printf|read|enable) ;; *) enable -n \"$b\";; "
        "esac; done\nenable -n enable\n";
    for (int k = 0; k < 64; ++k) {
      script +=
          "while IFS= read -r -d '' c; do unset -f f; if eval \"f() {\"$'\\n'\"$c\"$'\\n}'; then declare -f f; "
          "else printf '\\5'; fi; printf '\\1\\2\\3\\4'; done; printf '\\5\\1\\2\\3\\4'\n";
    }
    k.argv = {"bash", "--norc", "--noprofile", "-c", script};
    // Bytes read as bytes: in a UTF-8 locale a stray byte in a command substitution makes bash
    // read past the text it was given.
    k.env = {"LC_ALL=C"};
    k.dir = std::filesystem::temp_directory_path().string();
    k.stdin_fd = inRead.get();
    k.stdout_fd = outWrite.get();
    k.stderr_fd = devNull.get();
    k.death_signal = SIGKILL;
    auto started = base::proc::StartKept(k);
    if (!started) throw std::runtime_error("bash as the oracle: " + started.error().Text());
    pid_ = *started;
  }
  void restart() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    in_.Reset();
    out_.Reset();
    buffer_.clear();
  }
  [[noreturn]] void fail(const std::string& why) {
    restart();
    throw std::runtime_error(why);
  }
  pid_t pid_ = -1;
  base::Fd in_, out_;
  std::string buffer_;
};

}  // namespace bashoracle

// bash's form of each command (the function body `declare -f` prints), or nullopt where bash
// does not parse it (or it holds a NUL byte, which no bash string can). Answers are kept, so
// asking again costs nothing. Throws when bash cannot be run or does not answer in time.
inline std::vector<std::optional<std::string>> BashForms(const std::vector<std::string>& commands) {
  static std::map<std::string, std::optional<std::string>> known;
  static bashoracle::Reader reader;
  std::vector<std::optional<std::string>> out;
  for (const auto& c : commands) {
    auto it = known.find(c);
    if (it == known.end()) {
      if (known.size() >= 100000) known.clear();  // a long fuzzing campaign asks ever new ones
      it = known.emplace(c, c.find('\0') == std::string::npos ? reader.Form(c) : std::nullopt).first;
    }
    out.push_back(it->second);
  }
  return out;
}

// How bash tells a reading from the command it was made from.
enum class BashSays {
  kSame,       // the same text, or bash prints the same body for both
  kDifferent,  // bash prints another body for the reading, or does not parse it
  kNoForm,     // bash does not parse the command itself: it cannot judge
};

inline BashSays BashCompares(const std::string& command, const std::string& reading) {
  if (command == reading) return BashSays::kSame;
  const auto forms = BashForms({command, reading});
  if (!forms[0]) return BashSays::kNoForm;
  return forms[1] == forms[0] ? BashSays::kSame : BashSays::kDifferent;
}

// A command as bash prints it (its words one blank apart), or as it stands where bash does not
// parse it: what a policy rule matching words such as "rm -rf" sees.
inline std::string BashText(const std::string& command) {
  auto form = BashForms({command})[0];
  return form ? *form : command;
}

// Whether a reading asked for `command` is it, as the shell reads it: bash's form where bash
// parses the command; where it does not, bash cannot judge blanks, so the two must hold the same
// text once every blank, tab and line end is taken out (a reader changes nothing else).
inline bool SameToShell(const std::string& command, const std::string& reading) {
  switch (BashCompares(command, reading)) {
    case BashSays::kSame:
      return true;
    case BashSays::kDifferent:
      return false;
    case BashSays::kNoForm:
      break;
  }
  auto bare = [](std::string_view s) {
    std::string out;
    for (const char c : s) {
      if (c != ' ' && c != '\t' && c != '\n') out += c;
    }
    return out;
  };
  return bare(command) == bare(reading);
}

}  // namespace talmo::testsupport
