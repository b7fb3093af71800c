/*
 * Keeps each source of settings in its own member and settles which one wins only when a key is
 * read. Writers lower-case the key and change one layer under the mutex. Readers all pass through
 * Find, which copies the candidates under that mutex and then picks one, so a returned value never
 * points into the store. The typed getters convert that copy and fall back to an empty string,
 * false or 0 instead of failing. A file's values appear only after SetConfigFile followed by
 * ReadInConfig.
 */
#include "globalconfig/store.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/text.h"
#include "globalconfig/config_format.h"
#include "globalconfig/key_tree.h"

namespace talmo::globalconfig {

namespace {

// The result is a view into the argument, so the string behind it must outlive it; the getters
// trim a value they still hold in a local.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Casting a double outside the int64_t range is undefined, so both ends are clamped first. The
// bound is 2^63, because INT64_MAX itself has no exact double. NaN is tested first since it would
// pass both comparisons. In range, the cast drops the fraction: -2.9 gives -2.
int64_t DoubleToInt(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9.2233720368547758e18) return INT64_MAX;
  if (d <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<int64_t>(d);
}

}  // namespace

std::string ValueText(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::string: return value.get<std::string>();
    case json::Value::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case json::Value::value_t::number_integer: return std::to_string(value.get<int64_t>());
    case json::Value::value_t::number_unsigned: return std::to_string(value.get<uint64_t>());
    case json::Value::value_t::number_float: {
      double d = value.get<double>();
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
      // Fixed notation writes every digit, so 1e21 becomes a 1 with 21 zeros and extreme doubles
      // need over 300 characters.
      char buf[400];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      if (ec != std::errc()) return fmt::format("{}", d);
      return std::string(buf, end);
    }
    default: return "";
  }
}

// The value's own keys are lowered too, because lookups use lowered keys at each level of the
// path.
void Store::Set(std::string_view key, json::Value value) {
  std::lock_guard lock(mu_);
  SetPath(runtime_, LowerKey(key), LowerKeys(value));
}

void Store::BindFlag(std::string_view key, FlagBinding binding) {
  std::string k = LowerKey(key);
  std::lock_guard lock(mu_);
  // A key has at most one entry: binding it again, in whatever letter case, replaces the old
  // binding in place.
  for (auto& [name, existing] : flags_) {
    if (name == k) {
      existing = std::move(binding);
      return;
    }
  }
  flags_.emplace_back(std::move(k), std::move(binding));
}

void Store::AutomaticEnv(bool on) {
  std::lock_guard lock(mu_);
  env_ = on;
}

void Store::SetConfigFile(std::filesystem::path path) {
  std::lock_guard lock(mu_);
  config_file_ = std::move(path);
}

std::filesystem::path Store::ConfigFileUsed() const {
  std::lock_guard lock(mu_);
  return config_file_;
}

// The lock is held only to take the path and to store the result, not during reading and parsing.
// A reader in between therefore sees an empty file layer, never a half-built one.
base::Result<void> Store::ReadInConfig() {
  std::filesystem::path path;
  {
    std::lock_guard lock(mu_);
    path = config_file_;
    // Whatever happens below, values of an earlier file must not survive a failed read.
    file_ = json::Value::object();
  }
  if (path.empty()) {
    return base::Fail(base::Error("Config File \".talmo\" Not Found: no configuration file chosen",
                                  base::ErrorKind::kNotFound));
  }
  // The path library gives the extension with its dot, which is cut off here. It treats a bare
  // ".talmo" as having no extension, so the text checked is then empty.
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  if (!IsSupportedExtension(ext)) {
    return base::Fail(base::Error(fmt::format("Unsupported Config Type \"{}\" of {}", ext, path.string()),
                                  base::ErrorKind::kUnsupported));
  }
  auto text = base::fs::ReadFile(path, base::fs::kConfigFileLimit);
  if (!text) return base::Fail(base::Wrap(fmt::format("read config file {}", path.string()), text.error()));
  auto tree = ParseConfig(ext, *text);
  if (!tree) return base::Fail(base::Wrap(fmt::format("parse config file {}", path.string()), tree.error()));
  json::Value lowered = LowerKeys(*tree);
  std::lock_guard lock(mu_);
  file_ = std::move(lowered);
  return {};
}

std::optional<std::filesystem::path> Store::FindConfigFile(const std::filesystem::path& dir,
                                                           std::string_view name) const {
  // The order of the extension list decides between several candidates. Symbolic links are
  // followed, and directories or entries whose status cannot be read are skipped. Nothing is
  // stored: the caller passes the result to SetConfigFile.
  for (const std::string& ext : SupportedExtensions()) {
    std::filesystem::path candidate = dir / (std::string(name) + "." + ext);
    std::error_code ec;
    auto status = std::filesystem::status(candidate, ec);
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::optional<json::Value> Store::Find(std::string_view key, bool with_defaults) const {
  std::string k = LowerKey(key);
  std::optional<json::Value> runtime, file;
  std::optional<FlagBinding> flag;
  bool env = false;
  {
    std::lock_guard lock(mu_);
    if (const json::Value* v = FindPath(runtime_, k)) runtime = *v;
    if (const json::Value* v = FindPath(file_, k)) file = *v;
    for (const auto& [name, binding] : flags_) {
      if (name == k) flag = binding;
    }
    env = env_;
  }
  // The flag functions run without the lock so they may read anything, this store included.
  if (runtime) {
    // Only the file layer is merged in: run-time {"a":1} over file {"a":2,"b":3} gives a=1 and
    // b=3. Flags and environment variables below the key are not added.
    if (file) MergeUnder(*runtime, *file);
    return runtime;
  }
  // Calling an empty std::function throws, so a binding without `changed` counts as not given, and
  // one without `value` yields its default text.
  if (flag && flag->changed && flag->changed()) {
    return json::Value(flag->value ? flag->value() : flag->default_value);
  }
  if (env) {
    const char* v = std::getenv(base::text::ToUpper(k).c_str());
    if (v != nullptr && *v != '\0') return json::Value(std::string(v));
  }
  if (file) return file;
  // This is where Get and IsSet part: a bound flag the user left alone has a value for Get but is
  // not set for IsSet.
  if (with_defaults && flag) return json::Value(flag->default_value);
  return std::nullopt;
}

std::optional<json::Value> Store::Get(std::string_view key) const { return Find(key, true); }

bool Store::IsSet(std::string_view key) const { return Find(key, false).has_value(); }

std::string Store::GetString(std::string_view key) const {
  auto v = Get(key);
  return v ? ValueText(*v) : std::string();
}

// Any non-zero number is true, 0.5 included. Text that ParseBool does not accept is false, the
// same as an absent key.
bool Store::GetBool(std::string_view key) const {
  auto v = Get(key);
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number_integer()) return v->get<int64_t>() != 0;
  if (v->is_number_float()) return v->get<double>() != 0;
  if (v->is_string()) return base::text::ParseBool(TrimSpace(v->get_ref<const std::string&>())).value_or(false);
  return false;
}

int64_t Store::GetInt(std::string_view key) const {
  auto v = Get(key);
  if (!v) return 0;
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  // Tested before the general integer branch so that values above INT64_MAX are clamped rather
  // than converted.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) return DoubleToInt(v->get<double>());
  if (v->is_string()) {
    std::string_view s = TrimSpace(v->get_ref<const std::string&>());
    if (auto b = base::text::ParseBool(s); b && (s != "0" && s != "1")) return *b ? 1 : 0;
    // std::from_chars does not accept a leading plus sign, so "+5" is parsed as "5".
    std::string_view digits = s.starts_with('+') ? s.substr(1) : s;
    int64_t out = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    // The whole text must be one number in range: "12x" and "3.7" give 0, although a stored number
    // 3.7 gives 3.
    if (ec == std::errc() && p == digits.data() + digits.size() && !digits.empty()) return out;
  }
  return 0;
}

void Store::Reset() {
  std::lock_guard lock(mu_);
  runtime_ = json::Value::object();
  file_ = json::Value::object();
  flags_.clear();
  env_ = false;
  config_file_.clear();
}

// The static is built on the first call, and the language makes that safe when several threads
// call at once.
Store& Global() {
  static Store store;
  return store;
}

}  // namespace talmo::globalconfig
