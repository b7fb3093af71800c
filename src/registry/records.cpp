/*
 * Turns the registry's YAML text into agent records and back, and copies a record's launch
 * settings for the runner. DecodeFile loads the text into a node tree and walks it with one
 * Decoder, whose count of values covers the whole text; the first value that does not fit ends the
 * walk with an error. EncodeFile first checks that each record's texts can be read back, then
 * writes the keys in sorted order. A new key needs both its reading branch and its place in the
 * writing, or a rewrite of the file loses it.
 */
#include "registry/records.h"

#include <charconv>

#include <yaml-cpp/yaml.h>

#include "base/text.h"

namespace talmo::registry {
namespace {

// Aliases let a short file name one node many times; each use is copied into the records.
constexpr size_t kMaxValues = 1'000'000;

// Reads nodes into record fields by the shape each field expects. One instance serves one file,
// since `values` adds up over its calls.
struct Decoder {
  size_t values = 0;

  base::Error invalid(const YAML::Node& n, const std::string& what) const {
    return base::Error("yaml: line " + std::to_string(n.Mark().line + 1) + ": " + what, base::ErrorKind::kInvalid);
  }

  // Called for each node that text() reads, so a scalar reached through ten aliases counts ten
  // times. The limit itself is still allowed: value 1'000'000 passes, the next one fails.
  base::Result<void> count() {
    if (++values > kMaxValues) return base::Fail("yaml: too many values", base::ErrorKind::kInvalid);
    return {};
  }

  // Any scalar reads as its text; null as empty.
  base::Result<std::string> text(const YAML::Node& n, std::string_view key) {
    TALMO_TRY(count());
    if (n.IsNull()) return std::string();
    if (!n.IsScalar()) return std::unexpected(invalid(n, "cannot read " + std::string(key) + " as a string"));
    return n.Scalar();
  }

  base::Result<std::vector<std::string>> list(const YAML::Node& n, std::string_view key) {
    std::vector<std::string> out;
    if (n.IsNull()) return out;
    if (!n.IsSequence()) return std::unexpected(invalid(n, "cannot read " + std::string(key) + " as a list"));
    for (const auto& item : n) {
      auto s = text(item, key);
      if (!s) return std::unexpected(s.error());
      out.push_back(std::move(*s));
    }
    return out;
  }

  // Keys and values both go through text(), so each pair counts as two values, and a null on
  // either side becomes an empty text.
  base::Result<std::map<std::string, std::string>> map(const YAML::Node& n, std::string_view key) {
    std::map<std::string, std::string> out;
    if (n.IsNull()) return out;
    if (!n.IsMap()) return std::unexpected(invalid(n, "cannot read " + std::string(key) + " as a mapping"));
    for (const auto& e : n) {
      auto k = text(e.first, key);
      if (!k) return std::unexpected(k.error());
      auto v = text(e.second, key);
      if (!v) return std::unexpected(v.error());
      // A key that comes again overwrites the value read before it.
      out[*k] = std::move(*v);
    }
    return out;
  }

  // Reads by way of text(), so a quoted number works like a plain one, and null or an empty text
  // is 0.
  base::Result<int> integer(const YAML::Node& n, std::string_view key) {
    auto s = text(n, key);
    if (!s) return std::unexpected(s.error());
    if (s->empty()) return 0;
    int v = 0;
    std::string_view t = *s;
    // from_chars takes a minus sign but no plus, so one plus is cut off first: `+22` is read from
    // `22`.
    if (t.starts_with('+')) t.remove_prefix(1);
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // Both checks are needed: ec catches texts with no number and values too large for int, the
    // pointer catches leftovers. `22x` parses as 22 but stops at the x, so it is refused.
    if (ec != std::errc() || p != t.data() + t.size()) {
      return std::unexpected(invalid(n, "cannot read " + base::text::Quote(*s) + " as the integer " + std::string(key)));
    }
    return v;
  }

  base::Result<std::optional<base::SysTime>> time(const YAML::Node& n, std::string_view key) {
    auto s = text(n, key);
    if (!s) return std::unexpected(s.error());
    if (s->empty()) return std::optional<base::SysTime>();
    auto t = base::ParseRFC3339(*s);
    if (!t) return std::unexpected(invalid(n, "cannot read " + base::text::Quote(*s) + " as the time " + std::string(key)));
    return std::optional<base::SysTime>(t->time);
  }

  // Fills a record from a mapping, key by key. Members whose key is absent keep their defaults,
  // and a null item gives a wholly default record. An empty name is not refused here; the store's
  // Upsert does that for new records.
  base::Result<AgentRecord> record(const YAML::Node& n) {
    AgentRecord r;
    if (n.IsNull()) return r;
    if (!n.IsMap()) return std::unexpected(invalid(n, "an agent record must be a mapping"));
    for (const auto& e : n) {
      if (!e.first.IsScalar()) return std::unexpected(invalid(e.first, "mapping key is not a scalar"));
      const std::string& k = e.first.Scalar();
      const YAML::Node& v = e.second;
      auto put = [&](auto& field, auto result) -> base::Result<void> {
        if (!result) return std::unexpected(result.error());
        field = std::move(*result);
        return {};
      };
      // Stays a success when no branch below matches, which is how unknown keys are passed over.
      base::Result<void> r2;
      if (k == "name") r2 = put(r.Name, text(v, k));
      else if (k == "description") r2 = put(r.Description, text(v, k));
      else if (k == "type") r2 = put(r.Type, text(v, k));
      else if (k == "path") r2 = put(r.Path, text(v, k));
      else if (k == "args") r2 = put(r.Args, list(v, k));
      else if (k == "env") r2 = put(r.Env, list(v, k));
      else if (k == "image") r2 = put(r.Image, text(v, k));
      else if (k == "mounts") r2 = put(r.Mounts, map(v, k));
      else if (k == "host") r2 = put(r.Host, text(v, k));
      else if (k == "port") r2 = put(r.Port, integer(v, k));
      else if (k == "user") r2 = put(r.User, text(v, k));
      else if (k == "key_path") r2 = put(r.KeyPath, text(v, k));
      else if (k == "remote_cmd") r2 = put(r.RemoteCmd, text(v, k));
      else if (k == "tags") r2 = put(r.Tags, list(v, k));
      else if (k == "created_at") r2 = put(r.CreatedAt, time(v, k));
      else if (k == "updated_at") r2 = put(r.UpdatedAt, time(v, k));
      if (!r2) return std::unexpected(r2.error());
    }
    return r;
  }
};

// Texts a plain scalar would turn into something else on reading (null, a bool, a number), or
// that need quotes to be read at all, are written double-quoted.
bool needsQuotes(std::string_view s) {
  if (s.empty()) return true;
  static constexpr std::string_view kWords[] = {"~", "null", "Null", "NULL", "true", "True", "TRUE", "false",
                                                "False", "FALSE", "yes", "Yes", "YES", "no", "No", "NO",
                                                "on", "On", "ON", "off", "Off", "OFF", "y", "Y", "n", "N"};
  for (auto w : kWords) if (s == w) return true;
  // A plain scalar loses control characters (a trailing CR reads back as a line end) and blanks
  // at either end; quoted, they are written as escapes.
  for (unsigned char ch : s) {
    if (ch < 0x20 || ch == 0x7f) return true;
  }
  if (s.front() == ' ' || s.back() == ' ') return true;
  // Anything that begins like a number is quoted without a look at the rest, so `8080` and `-v`
  // both are.
  char c = s.front();
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.';
}

// UTF-8 without NUL, U+FFFE or U+FFFF: YAML reads none of them back as written.
bool validUTF8(std::string_view s) {
  while (!s.empty()) {
    size_t n = 0;
    char32_t r = base::text::DecodeRune(s, &n);
    // A width of 1 tells a byte that did not decode from a real U+FFFD, which takes three bytes in
    // UTF-8 and is allowed.
    if ((r == U'\uFFFD' && n == 1) || r == 0 || r == 0xFFFE || r == 0xFFFF) return false;
    s.remove_prefix(n);
  }
  return true;
}

// YAML is text: a value that is not UTF-8 could not be read back as written.
bool validRecord(const AgentRecord& r) {
  // A new text member of AgentRecord has to be added here as well, or EncodeFile would write it
  // unchecked.
  for (const std::string* s : {&r.Name, &r.Description, &r.Type, &r.Path, &r.Image, &r.Host, &r.User, &r.KeyPath,
                               &r.RemoteCmd}) {
    if (!validUTF8(*s)) return false;
  }
  for (const auto* list : {&r.Args, &r.Env, &r.Tags}) {
    for (const auto& s : *list) {
      if (!validUTF8(s)) return false;
    }
  }
  for (const auto& [k, v] : r.Mounts) {
    if (!validUTF8(k) || !validUTF8(v)) return false;
  }
  return true;
}

// DoubleQuoted holds for the next value only, so it has to be set right before the text. Without
// it the emitter picks the style itself.
void scalar(YAML::Emitter& out, const std::string& s) {
  if (needsQuotes(s)) out << YAML::DoubleQuoted;
  out << s;
}

// An empty list writes nothing, not even the key; read back, the member keeps its empty default,
// so nothing is lost.
void stringList(YAML::Emitter& out, const char* key, const std::vector<std::string>& v) {
  if (v.empty()) return;
  out << YAML::Key << key << YAML::Value << YAML::BeginSeq;
  for (const auto& s : v) scalar(out, s);
  out << YAML::EndSeq;
}

void text(YAML::Emitter& out, const char* key, const std::string& v, bool always = false) {
  if (v.empty() && !always) return;
  out << YAML::Key << key << YAML::Value;
  scalar(out, v);
}

// Written without scalar(): the text begins with a digit, yet reading takes any scalar as text, so
// no quotes are needed.
void time(YAML::Emitter& out, const char* key, const std::optional<base::SysTime>& t) {
  if (!t) return;
  out << YAML::Key << key << YAML::Value << base::FormatRFC3339Nano(*t);
}

}  // namespace

runner::AgentConfig RunnerConfig(const AgentRecord& r) {
  runner::AgentConfig c;
  c.Name = r.Name;
  c.Type = r.Type;
  c.Path = r.Path;
  c.Args = r.Args;
  c.Env = r.Env;
  c.Image = r.Image;
  c.Mounts = r.Mounts;
  c.Host = r.Host;
  c.Port = r.Port;
  c.User = r.User;
  c.KeyPath = r.KeyPath;
  c.RemoteCmd = r.RemoteCmd;
  return c;
}

base::Result<File> DecodeFile(std::string_view input) {
  File f;
  try {
    YAML::Node root = YAML::Load(std::string(input));
    if (root.IsNull()) return f;
    if (!root.IsMap()) return base::Fail("yaml: the registry must be a mapping", base::ErrorKind::kInvalid);
    Decoder d;
    for (const auto& e : root) {
      if (!e.first.IsScalar() || e.first.Scalar() != "agents") continue;
      const YAML::Node& agents = e.second;
      if (agents.IsNull()) {
        // With `agents` given twice the last one counts: a null empties what an earlier list
        // filled, just as a later list replaces it.
        f.Agents.clear();
        continue;
      }
      if (!agents.IsSequence()) return std::unexpected(d.invalid(agents, "agents must be a list"));
      std::vector<AgentRecord> records;
      for (const auto& item : agents) {
        auto r = d.record(item);
        if (!r) return std::unexpected(r.error());
        records.push_back(std::move(*r));
      }
      f.Agents = std::move(records);
    }
  } catch (const YAML::Exception& err) {
    return base::Fail(std::string("yaml: ") + err.what(), base::ErrorKind::kInvalid);
  }
  return f;
}

base::Result<std::string> EncodeFile(const File& f) {
  // Checked before the emitter is made, so the error can name the agent and no partial text is
  // produced.
  for (const auto& r : f.Agents) {
    if (!validRecord(r)) {
      return base::Fail("yaml: agent " + base::text::Quote(r.Name) + " has a value that is not UTF-8 text",
                        base::ErrorKind::kInvalid);
    }
  }
  YAML::Emitter out;
  out.SetIndent(4);
  out << YAML::BeginMap << YAML::Key << "agents" << YAML::Value;
  if (f.Agents.empty()) {
    out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
  } else {
    out << YAML::BeginSeq;
    // Keys in sorted order.
    for (const auto& r : f.Agents) {
      out << YAML::BeginMap;
      stringList(out, "args", r.Args);
      time(out, "created_at", r.CreatedAt);
      text(out, "description", r.Description);
      stringList(out, "env", r.Env);
      text(out, "host", r.Host);
      text(out, "image", r.Image);
      text(out, "key_path", r.KeyPath);
      if (!r.Mounts.empty()) {
        out << YAML::Key << "mounts" << YAML::Value << YAML::BeginMap;
        for (const auto& [host, container] : r.Mounts) {
          out << YAML::Key;
          scalar(out, host);
          out << YAML::Value;
          scalar(out, container);
        }
        out << YAML::EndMap;
      }
      text(out, "name", r.Name, true);
      text(out, "path", r.Path);
      if (r.Port != 0) out << YAML::Key << "port" << YAML::Value << r.Port;
      text(out, "remote_cmd", r.RemoteCmd);
      stringList(out, "tags", r.Tags);
      text(out, "type", r.Type, true);
      time(out, "updated_at", r.UpdatedAt);
      text(out, "user", r.User);
      out << YAML::EndMap;
    }
    out << YAML::EndSeq;
  }
  out << YAML::EndMap;
  // The emitter records a misuse instead of throwing, so its state has to be asked before the text
  // is used.
  if (!out.good()) return base::Fail("yaml: " + out.GetLastError(), base::ErrorKind::kInvalid);
  return std::string(out.c_str()) + "\n";
}

}  // namespace talmo::registry
