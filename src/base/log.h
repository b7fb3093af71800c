// Levelled logger writing to standard error (or any FILE*), in one of three forms:
//   kText      "INFO[0005] message                                      key=value"
//              (level cut to four letters, whole seconds since the logger was made)
//   kTextFull  time="2026-01-02T03:04:05+01:00" level=info msg="message" key=value
//   kJSON      {"key":"value","level":"info","msg":"message","time":"2026-..."} (keys sorted)
// Values are quoted Go-style (%q) in the text forms when they hold anything beyond letters,
// digits and -._/@^+, or are empty. Thread-safe; each entry is one fwrite.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"

namespace talmo::base::log {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };
enum class Format { kText, kTextFull, kJSON };

// One key/value pair of a log entry; values are written as strings (quoted when needed).
using Field = std::pair<std::string, std::string>;

// "debug", "info", "warning", "error".
std::string_view LevelName(Level level);

class Logger {
 public:
  explicit Logger(FILE* out = stderr, Level level = Level::kInfo, Format format = Format::kText);

  void SetLevel(Level level);
  void SetFormat(Format format);
  Level level() const;
  Format format() const;
  bool Enabled(Level level) const;
  // Redirect (tests).
  void SetOutput(FILE* out);
  // Clock for timestamps (tests); the elapsed-seconds origin moves to the clock's present.
  void SetClock(Clock* clock);

  void Log(Level level, std::string_view msg, const std::vector<Field>& fields = {});
  void Debug(std::string_view msg, const std::vector<Field>& fields = {}) { Log(Level::kDebug, msg, fields); }
  void Info(std::string_view msg, const std::vector<Field>& fields = {}) { Log(Level::kInfo, msg, fields); }
  void Warn(std::string_view msg, const std::vector<Field>& fields = {}) { Log(Level::kWarn, msg, fields); }
  void Error(std::string_view msg, const std::vector<Field>& fields = {}) { Log(Level::kError, msg, fields); }

  // The entry as it would be written (without writing it).
  std::string FormatEntry(Level level, std::string_view msg, const std::vector<Field>& fields) const;

 private:
  mutable std::mutex mu_;
  FILE* out_;
  Level level_;
  Format format_;
  Clock* clock_;
  std::chrono::steady_clock::time_point start_;
};

// A process-wide logger (standard error, info, kText).
Logger& Default();

}  // namespace talmo::base::log
