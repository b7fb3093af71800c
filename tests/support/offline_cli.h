// A pinned coding CLI (coding_clis.h) set up to run offline against the fake model server
// (fake_model_server.h): a home of its own whose settings skip onboarding, login, trust dialogs and
// update checks, ask before every shell command, and name the model server as the one provider;
// and a launcher script that starts it so, with nothing of the caller's environment but TERM.
// Run it inside a network of loopback only (loopback_netns.h): the settings keep it quiet, the
// namespace keeps it local.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace talmo::testsupport {

struct OfflineCli {
  std::string name;
  std::string script;    // the launcher ("#!/bin/sh"); arguments it is given go to the CLI
  std::string ready;     // shown once the CLI takes a message
  std::string question;  // the question of its shell-command prompt
  // What it tells the model, on the next message, of a shell command the user refused.
  std::string refusedReport;
};

// Writes the settings of the CLI `name` (claude, codex or opencode; `exe` its executable) under
// `home`, trusting the repository `repo`, with the model server at `model_url` ("http://127.0.0.1:N").
base::Result<OfflineCli> SetUpOfflineCli(std::string_view name, const std::filesystem::path& exe,
                                         const std::filesystem::path& home, const std::filesystem::path& repo,
                                         const std::string& model_url);

}  // namespace talmo::testsupport
