#include "support/cli_prompt_fixture.h"

#include <algorithm>

#include "base/fs.h"
#include "base/json.h"
#include "support/tree_paths.h"

namespace talmo::testsupport {

namespace json = base::json;
using base::Fail;
using base::Result;

namespace {

// Raw recordings stay small (tens of KB); anything near this is not one of ours.
constexpr size_t kMaxFixtureBytes = 1 << 20;

Result<std::string> Text(const json::Value& v, const char* key) {
  if (!v.is_object() || !v.contains(key) || !v[key].is_string()) return Fail(std::string("missing text \"") + key + "\"");
  return v[key].get<std::string>();
}

Result<int> Int(const json::Value& v, const char* key) {
  if (!v.is_object() || !v.contains(key) || !v[key].is_number_integer()) return Fail(std::string("missing number \"") + key + "\"");
  return v[key].get<int>();
}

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

Result<std::vector<std::string>> Keys(const json::Value& v) {
  if (!v.is_object() || !v.contains("keys") || !v["keys"].is_array()) return Fail("missing list \"keys\"");
  std::vector<std::string> keys;
  for (const auto& k : v["keys"]) {
    if (!k.is_string()) return Fail("a key is not text");
    keys.push_back(k.get<std::string>());
  }
  return keys;
}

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
  a.told_model_is_error = v.contains("told_model_is_error") && v["told_model_is_error"].is_boolean() &&
                          v["told_model_is_error"].get<bool>();
  auto rows = base::fs::ReadFile(dir / *screen, kMaxFixtureBytes);
  if (!rows) return Fail(base::Wrap(*screen, rows.error()));
  a.screen_after = Lines(*rows);
  return a;
}

Result<CliPromptFixture> Fixture(const json::Value& v, const std::filesystem::path& dir) {
  CliPromptFixture f;
  auto name = Text(v, "name");
  if (!name) return Fail(name.error());
  f.name = *name;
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

}  // namespace

std::filesystem::path CliPromptFixturesDir() { return SourceDir() / "tests" / "fixtures" / "cli_prompts"; }

std::vector<std::string> CliPromptFixtureClis() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(CliPromptFixturesDir(), ec)) {
    if (std::filesystem::is_regular_file(e.path() / "manifest.json", ec)) out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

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

std::string KeyBytes(std::string_view key) {
  if (key == "Escape") return "\x1b";
  if (key == "Enter") return "\r";
  if (key == "Up") return "\x1b[A";
  if (key == "Down") return "\x1b[B";
  if (key == "Right") return "\x1b[C";
  if (key == "Left") return "\x1b[D";
  if (key == "Tab") return "\t";
  if (key.size() == 1) return std::string(key);
  return "";
}

}  // namespace talmo::testsupport
