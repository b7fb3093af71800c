// The approval prompts of the real coding CLIs, recorded from their pinned releases by
// scripts/record-cli-prompts.sh into tests/fixtures/cli_prompts/<cli>/: the bytes the CLI wrote
// to its terminal until the prompt waited, the rows a terminal showed then and where the cursor
// stood, and what each answer did (described in that directory's README.md).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace talmo::testsupport {

// One way of answering a recorded prompt, and what the CLI then did.
struct PromptAnswer {
  std::vector<std::string> keys;  // tmux key names, typed in order ("1", "y", "Escape", "Enter")
  std::string outcome;            // "ran", "rejected", "written", "not-written"
  std::string told_model;         // the tool result the model received afterwards
  bool told_model_is_error = false;
  int prompt_gone_ms = -1;        // how long until the question left the screen (-1: it did not)
  std::vector<std::string> screen_after;  // the rows once the prompt was answered
};

struct CliPromptFixture {
  std::string cli;      // claude, codex, opencode
  std::string version;  // the release it was recorded from
  std::string name;     // e.g. "shell-80x24"
  std::string action;   // "shell" or "edit"
  int cols = 0;
  int rows = 0;
  int cursor_x = 0;     // where the cursor stood while the prompt waited (0-based)
  int cursor_y = 0;
  std::string question;           // the prompt's text that identifies it
  std::string command;            // the command or file the prompt asks about
  std::string raw;                // the terminal bytes from the CLI's start until the prompt waited
  std::vector<std::string> screen;  // the rendered rows at that moment (`rows` of them)
  std::vector<PromptAnswer> answers;
};

// A prompt of a recorded session (scripts/record-cli-prompts.sh --generated or --older, into
// tests/fixtures/cli_recordings/<cli>-<version>/): the command the model asked for and where in the
// session's bytes the prompt was drawn, waited and was answered no.
struct RecordedPrompt {
  std::string name;         // what the command was made to try, e.g. "edge-w-3", "codex-header"
  std::string command;      // the command the model asked for, byte for byte (a file prompt: its path)
  std::string description;  // the model's description (claude, opencode) or justification (codex)
  std::string tool;         // a file prompt: "write" or "edit" (empty: a command)
  bool shown = false;       // whether the CLI showed a prompt for it at all
  size_t start = 0;         // the raw bytes' size when the message that brought it was sent
  size_t end = 0;           // ... when the prompt had stood still and its rows were captured
  size_t answered = 0;      // ... when its "no" was typed
  int cursor_x = 0;
  int cursor_y = 0;
  std::vector<std::string> screen;  // the rendered rows at `end`
};

// One CLI session at one size: every prompt in it, in order, and all the bytes the CLI wrote.
struct RecordedSession {
  std::string set;      // "<cli>-<version>"
  std::string cli;
  std::string version;
  std::string size;     // "80x24"
  int cols = 0;
  int rows = 0;
  std::string raw;      // every byte the CLI wrote (kept gzipped in the fixture)
  std::vector<RecordedPrompt> prompts;
  std::string settings;  // what the CLI's configuration changed from the recording default, if anything
  // The terminal resized once, between two prompts: at the raw bytes' size `at` (after prompt
  // `after` was answered), to cols x rows.
  struct Resize {
    size_t after = 0;
    size_t at = 0;
    int cols = 0;
    int rows = 0;
  };
  std::optional<Resize> resize;
};

// tests/fixtures/cli_recordings in the checkout.
std::filesystem::path CliRecordingsDir();

// The recorded sets ("<cli>-<version>" directories holding a recordings.json), sorted.
std::vector<std::string> CliRecordingSets();

// The sessions of one set, in the order its recordings.json lists them.
base::Result<std::vector<RecordedSession>> LoadCliRecordings(std::string_view set);

// tests/fixtures/cli_prompts in the checkout.
std::filesystem::path CliPromptFixturesDir();

// The CLIs with recorded prompts (subdirectories holding a manifest.json), sorted.
std::vector<std::string> CliPromptFixtureClis();

// Every fixture of one CLI, as its manifest lists them, with raw bytes and rows read in.
base::Result<std::vector<CliPromptFixture>> LoadCliPromptFixtures(std::string_view cli);

// The bytes a terminal sends for a tmux key name ("Escape" -> ESC, "Enter" -> CR, "Down" ->
// ESC [ B, a single character as itself); empty for a name it does not know.
std::string KeyBytes(std::string_view tmux_key);

}  // namespace talmo::testsupport
