/*
 * Turns the JSON manifests and terminal recordings under tests/fixtures into the structs that
 * tests work with. Both loaders take the same path: read the manifest with a size limit, parse it,
 * then build each entry through helpers that check a field's presence and type before using it.
 * Prompt fixtures keep their bytes and screen rows in files next to the manifest, while recorded
 * sessions hold the rows inline and only the raw bytes apart. The first bad field or file ends the
 * load with an error, so a caller gets the complete list or none.
 */
#include "support/cli_prompt_fixture.h"

#include <algorithm>

#include "base/fs.h"
#include "base/json.h"
#include "support/tree_paths.h"
#include "vuz_artifact/gzip.h"

namespace talmo::testsupport {

namespace json = base::json;
using base::Fail;
using base::Result;

namespace {

// Raw recordings stay small (tens of KB); anything near this is not one of ours.
constexpr size_t kMaxFixtureBytes = 1 << 20;
// A recorded session holds a few dozen prompts, each redrawn whole.
constexpr size_t kMaxRecordingBytes = 4 << 20;

// The is_object test comes first so that an entry of the wrong kind, such as a bare number, gives
// the same error as an absent key. Callers build on this: once one Text call on a value has
// succeeded, they index that value without asking again whether it is an object.
Result<std::string> Text(const json::Value& v, const char* key) {
  if (!v.is_object() || !v.contains(key) || !v[key].is_string()) return Fail(std::string("missing text \"") + key + "\"");
  return v[key].get<std::string>();
}

// Negative values pass here. Prompt and Sessions check the sign of their byte offsets themselves.
Result<int> Int(const json::Value& v, const char* key) {
  if (!v.is_object() || !v.contains(key) || !v[key].is_number_integer()) return Fail(std::string("missing number \"") + key + "\"");
  return v[key].get<int>();
}

// A newline ends a row instead of separating two, so a final one adds no empty row: "a\n\nb\n"
// gives "a", "" and "b", and empty text gives no rows. A last row without a newline is kept too.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// An empty list is accepted, but one entry that is not text fails the whole list, since skipping
// it would leave a different key sequence from the recorded one.
Result<std::vector<std::string>> Keys(const json::Value& v) {
  if (!v.is_object() || !v.contains("keys") || !v["keys"].is_array()) return Fail("missing list \"keys\"");
  std::vector<std::string> keys;
  for (const auto& k : v["keys"]) {
    if (!k.is_string()) return Fail("a key is not text");
    keys.push_back(k.get<std::string>());
  }
  return keys;
}

// The fields are all looked up first and then checked in a fixed order, so with several missing
// the error names the first one checked. `screen` holds the name of a file in `dir`, not the rows
// themselves.
Result<PromptAnswer> Answer(const json::Value& v, const std::filesystem::path& dir) {
  PromptAnswer a;
  auto keys = Keys(v);
  if (!keys) return Fail(keys.error());
  a.keys = std::move(*keys);
  auto outcome = Text(v, "outcome");
  auto told = Text(v, "told_model");
  auto gone = Int(v, "prompt_gone_ms");
  auto screen = Text(v, "screen");
  if (!outcome) return Fail(outcome.error());
  if (!told) return Fail(told.error());
  if (!gone) return Fail(gone.error());
  if (!screen) return Fail(screen.error());
  a.outcome = *outcome;
  a.told_model = *told;
  a.prompt_gone_ms = *gone;
  // This flag is optional: when absent or not a boolean it reads as false.
  a.told_model_is_error = v.contains("told_model_is_error") && v["told_model_is_error"].is_boolean() &&
                          v["told_model_is_error"].get<bool>();
  auto rows = base::fs::ReadFile(dir / *screen, kMaxFixtureBytes);
  if (!rows) return Fail(base::Wrap(*screen, rows.error()));
  a.screen_after = Lines(*rows);
  return a;
}

// Leaves cli and version empty, because the manifest states them once for all its entries;
// LoadCliPromptFixtures fills them in afterwards.
Result<CliPromptFixture> Fixture(const json::Value& v, const std::filesystem::path& dir) {
  CliPromptFixture f;
  auto name = Text(v, "name");
  if (!name) return Fail(name.error());
  f.name = *name;
  // Captures f by reference and puts its name in the errors below, so f.name has to be set before
  // the first use.
  auto ctx = [&](base::Error e) { return Fail(base::Wrap(f.name, std::move(e))); };
  auto action = Text(v, "action");
  auto cols = Int(v, "cols");
  auto rows = Int(v, "rows");
  auto question = Text(v, "question");
  auto command = Text(v, "command");
  auto raw_name = Text(v, "raw");
  auto screen_name = Text(v, "screen");
  if (!action) return ctx(action.error());
  if (!cols) return ctx(cols.error());
  if (!rows) return ctx(rows.error());
  if (!question) return ctx(question.error());
  if (!command) return ctx(command.error());
  if (!raw_name) return ctx(raw_name.error());
  if (!screen_name) return ctx(screen_name.error());
  // The key has to exist before v["cursor"] is read; whether it is an object is left to Int.
  if (!v.contains("cursor")) return ctx(base::Error("missing \"cursor\""));
  auto cx = Int(v["cursor"], "x");
  auto cy = Int(v["cursor"], "y");
  if (!cx) return ctx(cx.error());
  if (!cy) return ctx(cy.error());
  f.action = *action;
  f.cols = *cols;
  f.rows = *rows;
  f.cursor_x = *cx;
  f.cursor_y = *cy;
  f.question = *question;
  f.command = *command;
  auto raw = base::fs::ReadFile(dir / *raw_name, kMaxFixtureBytes);
  if (!raw) return ctx(base::Wrap(*raw_name, raw.error()));
  f.raw = std::move(*raw);
  auto screen = base::fs::ReadFile(dir / *screen_name, kMaxFixtureBytes);
  if (!screen) return ctx(base::Wrap(*screen_name, screen.error()));
  f.screen = Lines(*screen);
  if (!v.contains("answers") || !v["answers"].is_array()) return ctx(base::Error("missing list \"answers\""));
  for (const auto& a : v["answers"]) {
    auto answer = Answer(a, dir);
    if (!answer) return ctx(answer.error());
    f.answers.push_back(std::move(*answer));
  }
  return f;
}

// The names of the subdirectories of `dir` that hold `file`, sorted.
std::vector<std::string> DirsHolding(const std::filesystem::path& dir, const char* file) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code, a directory that cannot be opened gives an empty range instead of an
  // exception, so the caller sees an empty list.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (std::filesystem::is_regular_file(e.path() / file, ec)) out.push_back(e.path().filename().string());
  }
  // Directory iteration has no defined order, so without the sort the list could differ between
  // machines.
  std::sort(out.begin(), out.end());
  return out;
}

// Reads no files, unlike Fixture: the rows are in the manifest itself. `tool` may be absent and
// then stays empty, but one that is present has to be text.
Result<RecordedPrompt> Prompt(const json::Value& v) {
  RecordedPrompt p;
  auto name = Text(v, "name");
  if (!name) return Fail(name.error());
  p.name = *name;
  auto ctx = [&](base::Error e) { return Fail(base::Wrap(p.name, std::move(e))); };
  auto command = Text(v, "command");
  auto description = Text(v, "description");
  if (!command) return ctx(command.error());
  if (!description) return ctx(description.error());
  p.command = *command;
  p.description = *description;
  if (v.contains("tool")) {
    auto tool = Text(v, "tool");
    if (!tool) return ctx(tool.error());
    p.tool = *tool;
  }
  if (!v.contains("shown") || !v["shown"].is_boolean()) return ctx(base::Error("missing \"shown\""));
  p.shown = v["shown"].get<bool>();
  // The pointers let one loop fill three fields. The sign is checked before the cast, since -1 as
  // a size_t would become the largest value. The raw bytes are not at hand here, so Sessions
  // compares `answered` with their size.
  for (auto [key, out] : {std::pair{"start", &p.start}, {"end", &p.end}, {"answered", &p.answered}}) {
    auto n = Int(v, key);
    if (!n || *n < 0) return ctx(n ? base::Error(std::string("negative \"") + key + "\"") : n.error());
    *out = static_cast<size_t>(*n);
  }
  if (!v.contains("cursor")) return ctx(base::Error("missing \"cursor\""));
  auto cx = Int(v["cursor"], "x");
  auto cy = Int(v["cursor"], "y");
  if (!cx) return ctx(cx.error());
  if (!cy) return ctx(cy.error());
  p.cursor_x = *cx;
  p.cursor_y = *cy;
  if (!v.contains("screen") || !v["screen"].is_array()) return ctx(base::Error("missing list \"screen\""));
  for (const auto& row : v["screen"]) {
    if (!row.is_string()) return ctx(base::Error("a row is not text"));
    p.screen.push_back(row.get<std::string>());
  }
  return p;
}

// The last component of `dir` serves as the set's name, both in the sessions and in the error
// messages.
Result<std::vector<RecordedSession>> Sessions(const std::filesystem::path& dir) {
  const std::string set = dir.filename().string();
  auto text = base::fs::ReadFile(dir / "recordings.json", kMaxRecordingBytes);
  if (!text) return Fail(base::Wrap(set, text.error()));
  auto manifest = json::Parse(*text);
  if (!manifest) return Fail(base::Wrap(set + "/recordings.json", manifest.error()));
  auto ctx = [&](base::Error e) { return Fail(base::Wrap(set + "/recordings.json", std::move(e))); };
  auto cli = Text(*manifest, "cli");
  auto version = Text(*manifest, "version");
  if (!cli) return ctx(cli.error());
  if (!version) return ctx(version.error());
  if (!manifest->contains("sessions") || !(*manifest)["sessions"].is_array()) {
    return ctx(base::Error("missing list \"sessions\""));
  }
  std::vector<RecordedSession> out;
  for (const auto& v : (*manifest)["sessions"]) {
    // Fills set, cli and version by their position in the struct. All three are strings, so
    // reordering those members would mix them up without a compile error.
    RecordedSession s{set, *cli, *version};
    auto size = Text(v, "size");
    auto cols = Int(v, "cols");
    auto rows = Int(v, "rows");
    auto raw = Text(v, "raw");
    if (!size) return ctx(size.error());
    if (!cols) return ctx(cols.error());
    if (!rows) return ctx(rows.error());
    if (!raw) return ctx(raw.error());
    s.size = *size;
    s.cols = *cols;
    s.rows = *rows;
    auto bytes = base::fs::ReadFile(dir / *raw, kMaxRecordingBytes);
    // A failed read skips the unpacking and keeps its error, so the next line reports either
    // failure. The limit applies to the file as stored and again to the unpacked bytes, and the
    // offsets below count unpacked bytes.
    if (bytes && raw->ends_with(".gz")) bytes = vuz_artifact::gunzip(*bytes, kMaxRecordingBytes);
    if (!bytes) return Fail(base::Wrap(set + "/" + *raw, bytes.error()));
    s.raw = std::move(*bytes);
    // Settings stand at the top of the manifest, so each session gets the same text.
    if (manifest->contains("settings")) {
      auto settings = Text(*manifest, "settings");
      if (!settings) return ctx(settings.error());
      s.settings = *settings;
    }
    if (v.contains("resize")) {
      const auto& r = v["resize"];
      auto after = Int(r, "after");
      auto at = Int(r, "at");
      auto to_cols = Int(r, "cols");
      auto to_rows = Int(r, "rows");
      // The results are tested before they are dereferenced. `at` may equal the size, meaning the
      // resize came after the last byte: with 100 raw bytes, 100 passes and 101 fails. This needs
      // s.raw, so it has to come after the bytes are loaded.
      if (!after || !at || !to_cols || !to_rows || *after < 0 || *at < 0 || static_cast<size_t>(*at) > s.raw.size()) {
        return ctx(base::Error(s.size + ": \"resize\" needs after, at (within the raw bytes), cols and rows"));
      }
      s.resize = RecordedSession::Resize{static_cast<size_t>(*after), static_cast<size_t>(*at), *to_cols, *to_rows};
    }
    if (!v.contains("prompts") || !v["prompts"].is_array()) return ctx(base::Error("missing list \"prompts\""));
    for (const auto& pv : v["prompts"]) {
      auto p = Prompt(pv);
      if (!p) return ctx(base::Wrap(s.size, p.error()));
      // Equal to the size is allowed here as well, for an answer after which the CLI wrote nothing
      // more.
      if (p->answered > s.raw.size()) return ctx(base::Error(s.size + "/" + p->name + ": answered past the raw bytes"));
      s.prompts.push_back(std::move(*p));
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

std::filesystem::path CliRecordingsDir() { return SourceDir() / "tests" / "fixtures" / "cli_recordings"; }

std::vector<std::string> CliRecordingSets() { return DirsHolding(CliRecordingsDir(), "recordings.json"); }

Result<std::vector<RecordedSession>> LoadCliRecordings(std::string_view set) {
  return Sessions(CliRecordingsDir() / std::string(set));
}

std::filesystem::path CliPromptFixturesDir() { return SourceDir() / "tests" / "fixtures" / "cli_prompts"; }

std::vector<std::string> CliPromptFixtureClis() { return DirsHolding(CliPromptFixturesDir(), "manifest.json"); }

// The version is read once and copied into each fixture. One fixture that fails to load fails the
// CLI's whole list, with the CLI's name added to the error.
Result<std::vector<CliPromptFixture>> LoadCliPromptFixtures(std::string_view cli) {
  const auto dir = CliPromptFixturesDir() / std::string(cli);
  auto text = base::fs::ReadFile(dir / "manifest.json", kMaxFixtureBytes);
  if (!text) return Fail(base::Wrap(std::string(cli), text.error()));
  auto manifest = json::Parse(*text);
  if (!manifest) return Fail(base::Wrap(std::string(cli) + "/manifest.json", manifest.error()));
  auto version = Text(*manifest, "version");
  if (!version) return Fail(base::Wrap(std::string(cli) + "/manifest.json", version.error()));
  if (!manifest->contains("fixtures") || !(*manifest)["fixtures"].is_array()) {
    return Fail(std::string(cli) + "/manifest.json: missing list \"fixtures\"");
  }
  std::vector<CliPromptFixture> out;
  for (const auto& v : (*manifest)["fixtures"]) {
    auto f = Fixture(v, dir);
    if (!f) return Fail(base::Wrap(std::string(cli), f.error()));
    f->cli = std::string(cli);
    f->version = *version;
    out.push_back(std::move(*f));
  }
  return out;
}

// The arrows use the ESC [ form that terminals send in normal cursor mode; application cursor mode
// would send ESC O instead.
std::string KeyBytes(std::string_view key) {
  if (key == "Escape") return "\x1b";
  if (key == "Enter") return "\r";
  if (key == "Up") return "\x1b[A";
  if (key == "Down") return "\x1b[B";
  if (key == "Right") return "\x1b[C";
  if (key == "Left") return "\x1b[D";
  if (key == "Tab") return "\t";
  // The size counts bytes: "1" comes back as "1", while an unlisted name such as "F1" falls
  // through to the empty string.
  if (key.size() == 1) return std::string(key);
  return "";
}

}  // namespace talmo::testsupport
