/*
 * Moves configuration between files and a typed Config, with VisitFields as the one table that
 * ties dotted keys to fields. Loading fills a KeyStore with defaults, an environment prefix and
 * perhaps a file, and Decode then walks the table and converts each value leniently to its field's
 * type. Saving walks the same table the other way: fields become leaves of a Tree, Render turns
 * the tree into the format named by the target's extension, and the text replaces the file
 * atomically. Equality also uses the table, so a field missing from it is neither loaded, compared
 * nor saved.
 */
#include "config/config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <toml++/toml.h>
#include <variant>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "config/key_store.h"
#include "config/yaml_scalar.h"
#include "globalconfig/config_format.h"
#include "globalconfig/hcl_format.h"

namespace talmo::config {

namespace json = base::json;
using base::Error;
using base::Fail;
using base::Result;

namespace {

// ---- the field table ----

// Calls f(key, field, saved) for every field of the configuration; `saved` says whether
// SaveConfig writes the key (it leaves out the endpoints a service does not use).
template <typename C, typename F>
void VisitFields(C& c, F&& f) {
  // C is deduced as Config for decoding and as const Config for comparing and saving, so one table
  // serves both directions. No key may also be the parent of another key: the writers look at a
  // node's leaf first and would drop its children.
  f("node_url", c.NodeURL, true);
  f("wallet_directory", c.WalletDirectory, true);
  f("log_level", c.LogLevel, true);
  f("default_fee", c.DefaultFee, true);

  auto& net = c.TALMO.Network;
  f("talmo.network.environment", net.Environment, true);
  f("talmo.network.discovery.enabled", net.Discovery.Enabled, true);
  f("talmo.network.discovery.interval", net.Discovery.Interval, true);
  f("talmo.network.discovery.timeout", net.Discovery.Timeout, true);

  // Every service is visited with the full set of endpoints, and `saved` only picks the ones that
  // are written. For talmo.services.rovodezevedi, endpoints.health is passed with true and
  // endpoints.graph with false, yet both are decoded and compared.
  auto service = [&](const std::string& base, auto& s, std::initializer_list<std::string_view> saved) {
    f(base + ".url", s.URL, true);
    f(base + ".api_key", s.APIKey, true);
    f(base + ".timeout", s.Timeout, true);
    f(base + ".retries", s.Retries, true);
    f(base + ".enabled", s.Enabled, true);
    auto ep = [&](std::string_view name, auto& field) {
      // The match is by exact name, so a name in a `saved` list that fits no endpoint below has no
      // effect and raises no error.
      bool keep = std::find(saved.begin(), saved.end(), name) != saved.end();
      f(base + ".endpoints." + std::string(name), field, keep);
    };
    auto& e = s.Endpoints;
    ep("api", e.API);
    ep("websocket", e.WebSocket);
    ep("economics", e.Economics);
    ep("health", e.Health);
    ep("poaud", e.PoAuD);
    ep("agentic", e.Agentic);
    ep("inference", e.Inference);
    ep("plugins", e.Plugins);
    ep("wqz", e.WQZ);
    ep("graph", e.Graph);
    ep("transactions", e.Transactions);
  };
  auto& sv = c.TALMO.Services;
  service("talmo.services.vezerezedud", sv.TALMORoot, {"api", "websocket", "economics"});
  service("talmo.services.rovodezevedi", sv.ROVODEzevedi, {"economics", "health", "poaud"});
  service("talmo.services.reruzodarov", sv.RERUZOdarov, {"health", "agentic", "inference", "plugins"});
  service("talmo.services.zuduvevava", sv.ZUDUVEvava, {"wqz", "graph", "transactions"});

  auto& w = c.TALMO.Wallet;
  f("talmo.wallet.directory", w.Directory, true);
  f("talmo.wallet.xion.enabled", w.XION.Enabled, true);
  f("talmo.wallet.xion.chain_id", w.XION.ChainID, true);
  f("talmo.wallet.xion.meta_account", w.XION.MetaAccount, true);
  f("talmo.wallet.xion.gasless", w.XION.Gasless, true);
  f("talmo.wallet.vxt.enabled", w.VXT.Enabled, true);
  f("talmo.wallet.vxt.faucet_url", w.VXT.FaucetURL, true);
  f("talmo.wallet.vxt.auto_refill", w.VXT.AutoRefill, true);
  f("talmo.wallet.vxt.min_balance", w.VXT.MinBalance, true);

  auto& rt = c.TALMO.Realtime;
  f("talmo.realtime.websocket.enabled", rt.WebSocket.Enabled, true);
  f("talmo.realtime.websocket.reconnect_interval", rt.WebSocket.ReconnectInterval, true);
  f("talmo.realtime.websocket.max_retries", rt.WebSocket.MaxRetries, true);
  f("talmo.realtime.sse.enabled", rt.SSE.Enabled, true);
  f("talmo.realtime.sse.timeout", rt.SSE.Timeout, true);
  f("talmo.realtime.sse.buffer_size", rt.SSE.BufferSize, true);

  f("file_server.enabled", c.FileServer.Enabled, true);
  f("file_server.port", c.FileServer.Port, true);
  f("file_server.base_url", c.FileServer.BaseURL, true);

  f("ai.provider", c.AI.Provider, true);
  f("ai.api_key", c.AI.APIKey, true);
  f("ai.base_url", c.AI.BaseURL, true);
  f("ai.default_model", c.AI.DefaultModel, true);
  f("ai.max_tokens", c.AI.MaxTokens, true);
  f("ai.temperature", c.AI.Temperature, true);

  f("ui.enable_tui", c.UI.EnableTUI, true);
  f("ui.theme", c.UI.Theme, true);
  f("ui.color_mode", c.UI.ColorMode, true);
  f("ui.show_icons", c.UI.ShowIcons, true);
  f("ui.animation_speed", c.UI.AnimationSpeed, true);
  f("ui.compact_mode", c.UI.CompactMode, true);

  f("obsidian.vault_path", c.Obsidian.VaultPath, true);
  f("obsidian.vault_name", c.Obsidian.VaultName, true);
}

// ---- lenient decoding of one value ----

Error Unconvertible(const std::string& key, std::string_view type, const json::Value& v) {
  // String values are shown as they are, without the JSON quotes that Marshal would add; other
  // values appear as JSON text.
  std::string shown = v.is_string() ? v.get<std::string>() : json::Marshal(v);
  return Error(fmt::format("'{}' expected type '{}', got unconvertible type '{}', value: '{}'", key, type,
                           v.type_name(), shown),
               base::ErrorKind::kInvalid);
}

Error CannotParse(const std::string& key, std::string_view type, const std::string& text) {
  return Error(fmt::format("cannot parse '{}' as {}: {}", key, type, base::text::Quote(text)),
               base::ErrorKind::kInvalid);
}

// Integer text with an optional sign and a 0x, 0o, 0b or leading-0 (octal) prefix.
std::optional<long double> ParseIntText(std::string s) {
  // Underscores serve as digit separators, so "1_000" is read as 1000. Text made only of
  // underscores becomes empty and is refused.
  std::erase(s, '_');
  if (s.empty()) return std::nullopt;
  bool neg = s[0] == '-';
  if (s[0] == '-' || s[0] == '+') s.erase(0, 1);
  int base = 10;
  // The size tests keep a prefix from counting without digits after it. "0x" alone falls to the
  // octal case, leaves "x" and is refused later; "017" becomes "17" in base 8, which is 15; a
  // single "0" stays decimal; "08" fails because 8 is no octal digit.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) base = 16, s.erase(0, 2);
  else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) base = 8, s.erase(0, 2);
  else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) base = 2, s.erase(0, 2);
  else if (s.size() > 1 && s[0] == '0') base = 8, s.erase(0, 1);
  if (s.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, base);
  // strtoull itself would skip blanks and accept another sign, so the first character must be a
  // letter or digit. "--5" loses one sign above and still starts with '-', which is refused here.
  // A value beyond 64 bits sets errno and is refused too.
  if (errno != 0 || *end != '\0' || !std::isalnum(static_cast<unsigned char>(s[0]))) return std::nullopt;
  // The sign is applied after widening, because negating the unsigned value would wrap around. The
  // result can lie anywhere between minus and plus the uint64_t maximum, so each caller checks the
  // range of its own type.
  return neg ? -static_cast<long double>(v) : static_cast<long double>(v);
}

// A number from any scalar the weak rules allow; floats keep their value.
Result<long double> Number(const std::string& key, std::string_view type, const json::Value& v, bool integral) {
  // Booleans count as 1 and 0 for every numeric target, so the int, uint64_t, double and Duration
  // overloads accept them as well.
  if (v.is_boolean()) return v.get<bool>() ? 1.0L : 0.0L;
  if (v.is_number_unsigned()) return static_cast<long double>(v.get<uint64_t>());
  if (v.is_number_integer()) return static_cast<long double>(v.get<int64_t>());
  if (v.is_number_float()) {
    double d = v.get<double>();
    // For integer targets a fraction is cut toward zero: 2.9 gives 2 and -2.9 gives -2. That holds
    // for float values only; the text "2.9" goes through ParseIntText and is an error.
    return integral ? std::trunc(static_cast<long double>(d)) : static_cast<long double>(d);
  }
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    // Empty text counts as zero, which also keeps it away from the parsers below: strtod would
    // consume nothing and still leave `end` at the terminator.
    if (s.empty()) return 0.0L;
    if (integral) {
      auto n = ParseIntText(s);
      if (!n) return Fail(CannotParse(key, type, s));
      return *n;
    }
    errno = 0;
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    // Text left over after the number, such as "0.7x", is an error, and so is a value too large
    // for a double. "inf" and "nan" are accepted, since strtod reads them.
    if (errno != 0 || *end != '\0') return Fail(CannotParse(key, type, s));
    return static_cast<long double>(d);
  }
  return Fail(Unconvertible(key, type, v));
}

// The DecodeInto overloads are chosen by the type of the field VisitFields passes, and they write
// `out` only on success. For a string field, true becomes "1", not "true". Unsigned is tested
// before signed so that a number above the int64_t maximum does not pass through int64_t.
Result<void> DecodeInto(const std::string& key, const json::Value& v, std::string& out) {
  if (v.is_string()) out = v.get<std::string>();
  else if (v.is_boolean()) out = v.get<bool>() ? "1" : "0";
  else if (v.is_number_unsigned()) out = std::to_string(v.get<uint64_t>());
  else if (v.is_number_integer()) out = std::to_string(v.get<int64_t>());
  else if (v.is_number_float()) out = base::text::FormatFloatG(v.get<double>());
  else return Fail(Unconvertible(key, "string", v));
  return {};
}

Result<void> DecodeInto(const std::string& key, const json::Value& v, bool& out) {
  if (v.is_boolean()) {
    out = v.get<bool>();
    return {};
  }
  if (v.is_number()) {
    // Any number other than zero is true, including -1 and 0.5.
    out = v.get<double>() != 0;
    return {};
  }
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    // Only these spellings are known, compared with case: "yes", "on" and "tRUE" are errors, while
    // empty text means false.
    if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") out = true;
    else if (s.empty() || s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") out = false;
    else return Fail(CannotParse(key, "bool", s));
    return {};
  }
  return Fail(Unconvertible(key, "bool", v));
}

Result<void> DecodeInto(const std::string& key, const json::Value& v, int& out) {
  // Fractions are already cut when the range is checked, so 2147483647.9 is stored as 2147483647,
  // while 2147483648 is reported as an overflow.
  auto n = Number(key, "int", v, true);
  if (!n) return Fail(n.error());
  // Written so NaN fails too: converting it to an integer is undefined.
  if (!(*n >= std::numeric_limits<int>::min() && *n <= std::numeric_limits<int>::max())) {
    return Fail(Error(fmt::format("cannot parse '{}': {} overflows int", key, json::Marshal(v)), base::ErrorKind::kInvalid));
  }
  out = static_cast<int>(*n);
  return {};
}

Result<void> DecodeInto(const std::string& key, const json::Value& v, uint64_t& out) {
  // Unsigned values are copied directly, because a long double is not wide enough on every
  // platform to hold each 64-bit integer exactly.
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return {};
  }
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    // This path keeps large decimal text exact for the same reason. Whatever it does not take
    // falls through to Number, which either converts it or supplies the error: "+5" because it
    // does not begin with a digit, "0o17" because strtoull does not know that prefix.
    if (!s.empty() && s[0] != '-') {
      std::string digits = s;
      std::erase(digits, '_');
      errno = 0;
      char* end = nullptr;
      unsigned long long u = std::strtoull(digits.c_str(), &end, 0);
      // The digit test also covers text made only of underscores: `digits` is then empty,
      // digits[0] is the terminator, and the value is not mistaken for 0.
      if (errno == 0 && *end == '\0' && std::isdigit(static_cast<unsigned char>(digits[0]))) {
        out = u;
        return {};
      }
    }
  }
  auto n = Number(key, "uint64", v, true);
  if (!n) return Fail(n.error());
  // Written as an accepted range, so NaN fails it as well as negative numbers.
  if (!(*n >= 0 && *n <= static_cast<long double>(std::numeric_limits<uint64_t>::max()))) {
    return Fail(Error(fmt::format("cannot parse '{}': {} overflows uint64", key, json::Marshal(v)), base::ErrorKind::kInvalid));
  }
  out = static_cast<uint64_t>(*n);
  return {};
}

// There is no range check here, so infinities and NaN reach the field as they are.
Result<void> DecodeInto(const std::string& key, const json::Value& v, double& out) {
  auto n = Number(key, "float64", v, false);
  if (!n) return Fail(n.error());
  out = static_cast<double>(*n);
  return {};
}

Result<void> DecodeInto(const std::string& key, const json::Value& v, Duration& out) {
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    Duration d{};
    // Text must carry units: "30" is handed to the duration parser and not taken as a count,
    // unlike the number 30.
    if (!base::text::ParseDuration(s, &d)) {
      return Fail(Error(fmt::format("'{}' expected a duration such as 30s or 1m30s, got {}", key,
                                    base::text::Quote(s)),
                        base::ErrorKind::kInvalid));
    }
    out = d;
    return {};
  }
  // A bare number is a count of nanoseconds, the form EmitJSON writes: 30000000000 is 30 seconds,
  // while 30 is 30 nanoseconds.
  if (v.is_number() || v.is_boolean()) {
    auto n = Number(key, "duration", v, true);
    if (!n) return Fail(n.error());
    if (!(*n >= static_cast<long double>(std::numeric_limits<int64_t>::min()) &&
          *n <= static_cast<long double>(std::numeric_limits<int64_t>::max()))) {
      return Fail(Error(fmt::format("cannot parse '{}': {} overflows a duration", key, json::Marshal(v)),
                        base::ErrorKind::kInvalid));
    }
    out = Duration(static_cast<int64_t>(*n));
    return {};
  }
  return Fail(Unconvertible(key, "duration", v));
}

Result<Config> Decode(const KeyStore& store) {
  Config c;
  std::optional<Error> err;
  // The visitor cannot stop the walk, so after the first error the remaining calls do nothing and
  // that error is the one returned. A missing or null key leaves the field as a new Config has it;
  // passed on to DecodeInto, a null would be an error.
  VisitFields(c, [&](const std::string& key, auto& field, bool) {
    if (err) return;
    auto v = store.Get(key);
    if (!v || v->is_null()) return;
    auto r = DecodeInto(key, *v, field);
    if (!r) err = r.error();
  });
  if (err) return Fail(std::move(*err));
  return c;
}

// ---- writing ----

using Leaf = std::variant<std::string, bool, int64_t, uint64_t, double, Duration>;

// Nested mappings with keys in sorted order.
struct Tree {
  // A node is meant to have either children or a leaf. The map keeps keys sorted, so the same
  // configuration is written in the same order each time.
  std::map<std::string, Tree> children;
  std::optional<Leaf> leaf;

  void Put(const std::string& dotted, Leaf v) {
    Tree* t = this;
    // Missing levels are created on the way down: "ui.theme" puts the leaf at
    // children["ui"].children["theme"]. Putting the same key again replaces its leaf.
    for (const std::string& part : base::text::Split(dotted, ".")) t = &t->children[part];
    t->leaf = std::move(v);
  }
};

// One overload for each field type in the table; a field of a new type needs one here and one in
// DecodeInto. int is widened to int64_t, so the writers handle a single signed type.
Leaf ToLeaf(const std::string& v) { return v; }
Leaf ToLeaf(bool v) { return v; }
Leaf ToLeaf(int v) { return int64_t{v}; }
Leaf ToLeaf(uint64_t v) { return v; }
Leaf ToLeaf(double v) { return v; }
Leaf ToLeaf(Duration v) { return v; }

}  // namespace

// Errs toward quoting: needless quotes do not change the value, whereas a missing pair could turn
// text into a number, boolean, null or mapping when it is read back. The cheap tests come first
// and the full read last.
bool NeedsYAMLQuotes(const std::string& s) {
  if (s.empty()) return true;
  try {
    YAML::Node n = YAML::Load(s);
    // Catches text that YAML gives another structure or trims: "a: b" loads as a mapping, and "a
    // #b" loads as the scalar "a", which differs from the input.
    if (!n.IsScalar() || n.Scalar() != s) return true;
  } catch (const YAML::Exception&) {
    return true;
  }
  static const char* kSpecial[] = {"~", "null", "Null", "NULL", "true", "True", "TRUE", "false", "False",
                                   "FALSE", "yes", "no", "on", "off", "y", "n"};
  for (const char* w : kSpecial) {
    if (s == w) return true;
  }
  char* end = nullptr;
  std::strtod(s.c_str(), &end);
  // Reaching the terminator means strtod took the whole text as a number, as with "1e3" or "inf".
  // The listed characters force quotes wherever they stand, so any URL is quoted because of its
  // colon.
  if (*end == '\0' || s.find_first_of(":#{}[]&*!|>'\"%@`") != std::string::npos) return true;
  // Last, ask the reader itself: plain ".inf", "0o17" or "0b101" read back as numbers.
  auto back = globalconfig::ParseConfig("yaml", "v: " + s + "\n");
  // Plain style is allowed only if the reader returns a string equal to the input; a parse
  // failure, a missing member or another type asks for quotes.
  if (!back) return true;
  const json::Value* v = json::FindMember(*back, "v");
  return v == nullptr || !v->is_string() || v->get<std::string>() != s;
}

namespace {

void EmitYAML(YAML::Emitter& out, const Tree& t) {
  out << YAML::BeginMap;
  for (const auto& [k, child] : t.children) {
    out << YAML::Key << k << YAML::Value;
    // The leaf decides between a value and a nested mapping, and the other writers that walk the
    // tree follow the same rule.
    if (!child.leaf) {
      EmitYAML(out, child);
      continue;
    }
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            // The manipulator affects only the next value written, so it has to be repeated for
            // each string.
            if (NeedsYAMLQuotes(v)) out << YAML::DoubleQuoted;
            out << v;
          } else if constexpr (std::is_same_v<T, bool>) {
            out << (v ? "true" : "false");
          } else if constexpr (std::is_same_v<T, double>) {
            out << base::text::FormatFloatG(v);
          } else if constexpr (std::is_same_v<T, Duration>) {
            out << base::text::FormatDuration(v);
          } else {
            out << std::to_string(v);
          }
        },
        *child.leaf);
  }
  out << YAML::EndMap;
}

// Durations are written as numbers here and as text in the other formats. Both forms are accepted
// by the Duration overload of DecodeInto.
void EmitJSON(json::Writer& w, const Tree& t) {
  w.BeginObject();
  for (const auto& [k, child] : t.children) {
    w.Key(k);
    if (!child.leaf) {
      EmitJSON(w, child);
      continue;
    }
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) w.String(v);
          else if constexpr (std::is_same_v<T, bool>) w.Bool(v);
          else if constexpr (std::is_same_v<T, int64_t>) w.Int(v);
          else if constexpr (std::is_same_v<T, uint64_t>) w.Uint(v);
          else if constexpr (std::is_same_v<T, double>) w.Double(v);
          else w.Int(v.count());  // durations as nanoseconds
        },
        *child.leaf);
  }
  w.EndObject();
}

Result<void> BuildTOML(toml::table& tbl, const Tree& t) {
  for (const auto& [k, child] : t.children) {
    if (!child.leaf) {
      toml::table sub;
      TALMO_TRY(BuildTOML(sub, child));
      tbl.insert_or_assign(k, std::move(sub));
      continue;
    }
    // The visitor returns nothing, so a failure is carried out through `err` and checked after the
    // visit.
    std::optional<Error> err;
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, uint64_t>) {
            // TOML integers are signed 64-bit. 9223372036854775807 is the largest value that can
            // be written, and a larger one fails the save instead of wrapping to a negative
            // number.
            if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
              err = Error("toml: integer " + std::to_string(v) + " out of range");
            } else {
              tbl.insert_or_assign(k, static_cast<int64_t>(v));
            }
          } else if constexpr (std::is_same_v<T, Duration>) {
            tbl.insert_or_assign(k, base::text::FormatDuration(v));
          } else {
            tbl.insert_or_assign(k, v);
          }
        },
        *child.leaf);
    if (err) return Fail(std::move(*err));
  }
  return {};
}

// The tree as a value for the HCL writer: durations as duration text, as YAML has them, and a
// NaN or infinite float as its text, which the lenient decoding reads back.
json::Value TreeValue(const Tree& t) {
  // Starting from an object makes an empty tree an empty mapping and not a null.
  json::Value obj = json::Value::object();
  for (const auto& [k, child] : t.children) {
    if (!child.leaf) {
      obj[k] = TreeValue(child);
      continue;
    }
    obj[k] = std::visit(
        [](const auto& v) -> json::Value {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, Duration>) return base::text::FormatDuration(v);
          else if constexpr (std::is_same_v<T, double>) {
            if (!std::isfinite(v)) return base::text::FormatFloatG(v);
            return v;
          } else return v;
        },
        *child.leaf);
  }
  return obj;
}

// Gives the bare text without quotes or escapes; PropertiesValue, DotEnvValue or IniValue must be
// applied before it goes into a file.
std::string LeafText(const Leaf& leaf) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) return v;
        else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
        else if constexpr (std::is_same_v<T, double>) return base::text::FormatFloatG(v);
        else if constexpr (std::is_same_v<T, Duration>) return base::text::FormatDuration(v);
        else return std::to_string(v);
      },
      leaf);
}

void CollectFlat(const Tree& t, const std::string& prefix, std::vector<std::pair<std::string, Leaf>>& out) {
  for (const auto& [k, child] : t.children) {
    // The root is entered with an empty prefix, so top-level keys get no leading dot. The pairs
    // come out depth first in sorted order, with all keys under one parent next to each other.
    std::string key = prefix.empty() ? k : prefix + "." + k;
    if (child.leaf) out.emplace_back(key, *child.leaf);
    else CollectFlat(child, key, out);
  }
}

// A properties value: backslash escapes for the characters the reader would otherwise change.
std::string PropertiesValue(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c == ' ' && i == 0) out += "\\ ";
    else out += c;
  }
  return out;
}

// A dotenv value, double-quoted (with \\ \" \n escapes) when it is not plain.
std::string DotEnvValue(const std::string& v) {
  // Empty text has none of these characters and is written as nothing after the '='. A value such
  // as a "b" becomes "a \"b\"" with the outer quotes included.
  if (v.find_first_of(" \t#'\"\\\n\r") == std::string::npos) return v;
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\', out += c;
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out + "\"";
}

// An ini value, quoted when plain text would be read differently; nullopt when no quoting can
// carry it (a line break, or both kinds of quotes).
// The reader's rules: lines end at line feeds; blanks (space, tab, CR, FF, VT) around a plain
// value go, and a ';' or '#' after a blank starts a comment; a quoted value is kept as it is.
std::optional<std::string> IniValue(const std::string& v) {
  if (v.find('\n') != std::string::npos) return std::nullopt;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
  // Quotes and blanks matter here only at the ends of the value. The text say "it's" holds both
  // kinds of quotes but begins with a letter and has no blank at either end, so it is written
  // plain.
  bool plain = v.empty() || (v.front() != '"' && v.front() != '\'' && !blank(v.front()) && !blank(v.back()));
  for (size_t i = 1; plain && i < v.size(); ++i) {
    // A comment character matters only after a blank: "a;b" stays plain and "a ;b" gets quotes.
    if ((v[i] == ';' || v[i] == '#') && blank(v[i - 1])) plain = false;
  }
  if (plain) return v;
  // Quoted values have no escapes, so the surrounding quote must not occur inside. Double quotes
  // are tried first, then single ones.
  if (v.find('"') == std::string::npos) return "\"" + v + "\"";
  if (v.find('\'') == std::string::npos) return "'" + v + "'";
  return std::nullopt;
}

// Builds the whole text in memory and writes no file itself. `format` is a name from FormatOfPath;
// an unknown or empty one ends in the unsupported error at the bottom.
Result<std::string> Render(const Tree& t, const std::string& format) {
  if (format == "yaml") {
    YAML::Emitter out;
    out.SetIndent(2);
    EmitYAML(out, t);
    if (!out.good()) return Fail(Error("yaml: " + out.GetLastError()));
    return std::string(out.c_str()) + "\n";
  }
  if (format == "json") {
    json::Writer w("  ");
    EmitJSON(w, t);
    return std::move(w).Finish();
  }
  if (format == "toml") {
    toml::table tbl;
    TALMO_TRY(BuildTOML(tbl, t));
    std::ostringstream os;
    os << tbl << "\n";
    // The library's multi-line literal strings cannot hold "'''" and drop a leading line break;
    // when the text would not read back as written, every string is written in escaped form.
    bool reads_back = false;
    // A parse error leaves reads_back false, so it leads to the escaped form just as a mismatch
    // does.
    try {
      reads_back = toml::parse(os.str()) == tbl;
    } catch (const toml::parse_error&) {
    }
    if (!reads_back) {
      os.str("");
      os << toml::toml_formatter{tbl, toml::toml_formatter::default_flags &
                                          ~toml::format_flags::allow_literal_strings &
                                          ~toml::format_flags::allow_multi_line_strings}
         << "\n";
    }
    return os.str();
  }
  if (format == "hcl" || format == "tfvars") {
    // A variables file holds attributes only; a plain HCL file nests with blocks.
    auto text = globalconfig::FormatHcl(TreeValue(t), /*blocks=*/format == "hcl");
    if (!text) return Fail(text.error());
    return text;
  }
  // The remaining formats have no nesting, so they work from a list of full dotted keys.
  std::vector<std::pair<std::string, Leaf>> flat;
  CollectFlat(t, "", flat);
  std::string out;
  if (format == "properties") {
    for (const auto& [k, v] : flat) out += k + " = " + PropertiesValue(LeafText(v)) + "\n";
    return out;
  }
  if (format == "dotenv") {
    for (const auto& [k, v] : flat) out += k + "=" + DotEnvValue(LeafText(v)) + "\n";
    return out;
  }
  if (format == "ini") {
    // Top-level keys first, then one section per parent key.
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> sections;
    for (const auto& [k, v] : flat) {
      // The last dot splits section from key: "talmo.network.discovery.enabled" becomes "enabled"
      // under [talmo.network.discovery]. Keys without a dot go under the empty name, which sorts
      // first in the map; after a header they would belong to that section.
      auto dot = k.rfind('.');
      if (dot == std::string::npos) sections[""].emplace_back(k, LeafText(v));
      else sections[k.substr(0, dot)].emplace_back(k.substr(dot + 1), LeafText(v));
    }
    for (const auto& [section, items] : sections) {
      if (!section.empty()) out += (out.empty() ? "" : "\n") + ("[" + section + "]\n");
      for (const auto& [k, v] : items) {
        auto value = IniValue(v);
        // One value that cannot be carried fails the whole rendering, so it is never written in a
        // changed form.
        if (!value) return Fail(Error("ini: the value of " + section + "." + k + " cannot be written"));
        out += k + " = " + *value + "\n";
      }
    }
    return out;
  }
  return Fail(Error("Unsupported Config Type \"" + format + "\"", base::ErrorKind::kUnsupported));
}

// Lower-cases the extension and maps its aliases, so "a.YML" gives "yaml". A name without an
// extension gives an empty string, which Render refuses.
std::string FormatOfPath(const std::filesystem::path& p) {
  std::string ext = base::text::ToLower(p.extension().string());
  if (!ext.empty()) ext.erase(0, 1);
  if (ext == "yml") return "yaml";
  if (ext == "props" || ext == "prop") return "properties";
  if (ext == "env") return "dotenv";
  return ext;
}

}  // namespace

// Both walks use the same table, so equal positions hold the same key. Endpoints that SaveConfig
// leaves out are compared too, so a configuration may differ from its saved and reloaded copy. A
// NaN float makes a configuration unequal even to itself.
bool operator==(const Config& a, const Config& b) {
  std::vector<Leaf> left, right;
  VisitFields(a, [&](const std::string&, const auto& f, bool) { left.push_back(ToLeaf(f)); });
  VisitFields(b, [&](const std::string&, const auto& f, bool) { right.push_back(ToLeaf(f)); });
  return left == right;
}

// Uses the same decoding as LoadConfig but sets no environment prefix and reads no file.
Result<Config> DefaultConfig() {
  KeyStore store;
  setDefaults(store);
  auto c = Decode(store);
  if (!c) return Fail(base::Wrap("error unmarshaling default config", std::move(c).error()));
  return c;
}

// A given path is used without a search, and a failure to read it is an error. Without one, the
// first match in the order of SupportedExtensions wins, and finding none is no error: the defaults
// and the environment setting are enough.
Result<Config> LoadConfig(std::string_view path) {
  KeyStore store;
  std::optional<std::filesystem::path> file;
  if (!path.empty()) {
    file = std::filesystem::path(path);
  } else {
    auto home = base::fs::HomeDir();
    if (!home) return Fail(base::Wrap("error finding home directory", std::move(home).error()));
    for (const std::string& ext : globalconfig::SupportedExtensions()) {
      std::filesystem::path candidate = *home / (".talmo." + ext);
      // A directory of that name is not a configuration file; the search goes on past it.
      std::error_code ec;
      auto st = std::filesystem::status(candidate, ec);
      // status follows links, so a link to a regular file is accepted while a dangling one is
      // passed over. A candidate that cannot be examined is skipped, not reported.
      if (!ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st)) {
        file = candidate;
        break;
      }
    }
  }
  setDefaults(store);
  store.SetEnvPrefix("TALMO");
  if (file) {
    auto r = store.ReadFile(*file);
    if (!r) return Fail(base::Wrap("error reading config file", std::move(r).error()));
  }
  auto c = Decode(store);
  if (!c) return Fail(base::Wrap("error unmarshaling config", std::move(c).error()));
  return c;
}

// Without a path the target is .talmo.yaml in the home directory, whichever file LoadConfig read.
// Keys marked as not saved are left out of the tree, so changes to those endpoints do not reach
// the file.
Result<void> SaveConfig(const Config& cfg, std::string_view path) {
  Tree tree;
  VisitFields(cfg, [&](const std::string& key, const auto& field, bool saved) {
    if (saved) tree.Put(key, ToLeaf(field));
  });
  std::filesystem::path target;
  if (!path.empty()) {
    target = std::filesystem::path(path);
  } else {
    auto home = base::fs::HomeDir();
    if (!home) return Fail(base::Wrap("error finding home directory", std::move(home).error()));
    target = *home / ".talmo.yaml";
  }
  // Rendering finishes before the target is touched, so an unsupported extension or a value the
  // format cannot hold leaves the old file alone. The text includes the API keys, which is why the
  // file is created with access for its owner only.
  auto text = Render(tree, FormatOfPath(target));
  if (!text) return Fail(base::Wrap("error writing config file", std::move(text).error()));
  // Written beside the target and renamed over it, so a failed write leaves the old file whole;
  // a linked dotfile stays linked and the file it names is the one replaced.
  auto w = base::fs::WriteFileAtomic(target, *text, 0600, base::fs::LinkPolicy::kWriteTarget);
  if (!w) return Fail(base::Wrap("error writing config file", std::move(w).error()));
  return {};
}

}  // namespace talmo::config
