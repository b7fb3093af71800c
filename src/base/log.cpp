#include "base/log.h"

#include <algorithm>

#include "base/json.h"
#include "base/term_sanitize.h"
#include "base/text.h"

namespace talmo::base::log {

namespace {

// Anything beyond this set is quoted, so a value never blends into the next key=value pair.
bool NeedsQuoting(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

void AppendValue(std::string& out, std::string_view v) {
  if (NeedsQuoting(v)) {
    out += text::Quote(v);
  } else {
    out += v;
  }
}

void AppendFields(std::string& out, const std::vector<Field>& fields) {
  for (const auto& [k, v] : fields) {
    out += ' ';
    out += k;
    out += '=';
    AppendValue(out, v);
  }
}

// Field keys that would collide with the entry's own keys get a "fields." prefix.
std::vector<Field> Resolve(const std::vector<Field>& fields, bool sorted) {
  std::vector<Field> out;
  out.reserve(fields.size());
  for (const auto& [k, v] : fields) {
    if (k == "time" || k == "level" || k == "msg") {
      out.emplace_back("fields." + k, v);
    } else {
      out.emplace_back(k, v);
    }
  }
  if (sorted) {
    std::stable_sort(out.begin(), out.end(),
                     [](const Field& a, const Field& b) { return a.first < b.first; });
  }
  return out;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warning";
    case Level::kError: return "error";
  }
  return "info";
}

Logger::Logger(FILE* out, Level level, Format format)
    : out_(out), level_(level), format_(format), clock_(&RealClock()),
      start_(clock_->Monotonic()) {}

void Logger::SetLevel(Level level) { std::lock_guard lk(mu_); level_ = level; }
void Logger::SetFormat(Format format) { std::lock_guard lk(mu_); format_ = format; }
Level Logger::level() const { std::lock_guard lk(mu_); return level_; }
Format Logger::format() const { std::lock_guard lk(mu_); return format_; }
bool Logger::Enabled(Level level) const {
  std::lock_guard lk(mu_);
  return static_cast<int>(level) >= static_cast<int>(level_);
}
void Logger::SetOutput(FILE* out) { std::lock_guard lk(mu_); out_ = out; }
void Logger::SetClock(Clock* clock) {
  std::lock_guard lk(mu_);
  clock_ = clock != nullptr ? clock : &RealClock();
  start_ = clock_->Monotonic();
}

std::string Logger::FormatEntry(Level level, std::string_view msg,
                                const std::vector<Field>& fields) const {
  Format format;
  Clock* clock;
  std::chrono::steady_clock::time_point start;
  {
    std::lock_guard lk(mu_);
    format = format_;
    clock = clock_;
    start = start_;
  }
  // A single trailing newline belongs to the entry's own line end.
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  std::string out;
  if (format == Format::kText) {
    std::string lvl = text::ToUpper(LevelName(level)).substr(0, 4);
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock->Monotonic() - start).count();
    char head[32];
    std::snprintf(head, sizeof head, "%s[%04lld] ", lvl.c_str(), static_cast<long long>(elapsed));
    out += head;
    // The message is written bare, and it may carry a server's reply or an agent's output: it
    // reaches standard error, often a terminal, as plain text. Colours are dropped too, since a
    // colour left open would paint the entries and the output that follow.
    const std::string shown = term::StripTerminalControls(msg, /*keepColours=*/false, /*keepTabs=*/true);
    out += shown;
    std::vector<Field> fs = Resolve(fields, true);
    if (!fs.empty()) {
      if (shown.size() < 44) out.append(44 - shown.size(), ' ');
      AppendFields(out, fs);
    }
    out += '\n';
    return out;
  }
  const std::string time = FormatLocalRFC3339(clock->Now());
  if (format == Format::kTextFull) {
    out += "time=";
    AppendValue(out, time);
    out += " level=";
    out += LevelName(level);
    if (!msg.empty()) {
      out += " msg=";
      AppendValue(out, msg);
    }
    AppendFields(out, Resolve(fields, true));
    out += '\n';
    return out;
  }
  std::vector<Field> fs = Resolve(fields, false);
  fs.emplace_back("level", std::string(LevelName(level)));
  fs.emplace_back("msg", std::string(msg));
  fs.emplace_back("time", time);
  std::stable_sort(fs.begin(), fs.end(), [](const Field& a, const Field& b) { return a.first < b.first; });
  // With duplicate keys the last one given wins, as in a map.
  std::vector<Field> uniq;
  for (auto& f : fs) {
    if (!uniq.empty() && uniq.back().first == f.first) {
      uniq.back() = std::move(f);
    } else {
      uniq.push_back(std::move(f));
    }
  }
  out += '{';
  bool first = true;
  for (const auto& [k, v] : uniq) {
    if (!first) out += ',';
    first = false;
    json::AppendQuoted(out, k);
    out += ':';
    json::AppendQuoted(out, v);
  }
  out += "}\n";
  return out;
}

void Logger::Log(Level level, std::string_view msg, const std::vector<Field>& fields) {
  if (!Enabled(level)) return;
  std::string entry = FormatEntry(level, msg, fields);
  std::lock_guard lk(mu_);
  if (out_ == nullptr) return;
  std::fwrite(entry.data(), 1, entry.size(), out_);
  std::fflush(out_);
}

Logger& Default() {
  static Logger logger;
  return logger;
}

}  // namespace talmo::base::log
