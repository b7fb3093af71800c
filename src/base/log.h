// Levelled logger writing to standard error: text lines with full timestamps
// ("time=2026-01-02T03:04:05.000Z level=INFO msg=\"...\" key=value") or one JSON object per line
// ({"time":...,"level":"INFO","msg":...,key:value}). Thread-safe; level and format can change at
// run time.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talmo::base::log {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };
enum class Format { kText, kJSON };

// One key/value pair of a log entry; values are written as strings (quoted when needed).
using Field = std::pair<std::string, std::string>;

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

  void Log(Level level, std::string_view msg, const std::vector<Field>& fields = {});
  void Debug(std::string_view msg, const std::vector<Field>& fields = {}) { Log(Level::kDebug, msg, fields); }
  void Info(std::string_view msg, const std::vector<Field>& fields = {}) { Log(Level::kInfo, msg, fields); }
  void Warn(std::string_view msg, const std::vector<Field>& fields = {}) { Log(Level::kWarn, msg, fields); }
  void Error(std::string_view msg, const std::vector<Field>& fields = {}) { Log(Level::kError, msg, fields); }

 private:
  mutable std::mutex mu_;
  FILE* out_;
  Level level_;
  Format format_;
};

}  // namespace talmo::base::log
