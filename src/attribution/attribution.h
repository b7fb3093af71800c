// Line attribution: for each line of a file, whether the commit that last changed it went through
// a supervised session (an agent line: its message carries a non-blank "TALMO-Session: " trailer)
// or not (a human line), joined with the proof status the proof API reports for that commit.
// git blame decides the commits; everything looked up after it only degrades to missing fields.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "attribution/records.h"
#include "base/error.h"

namespace talmo::attribution {

struct ProofState {
  std::string Status;  // empty: unknown
  bool Final = false;
};

// Looks up the proof of a commit by project id and raw SHA-256 digest ("sha256:<hex>").
using ProofResolver = std::function<ProofState(std::string_view project_id, std::string_view digest)>;

// Attributes every line of `file` in the repository at `dir`. Fails only when git blame fails:
// "git blame: <cause> (<git's output, trimmed>)". Each distinct commit costs at most one message
// read, one digest and one proof lookup. `resolver` may be empty.
base::Result<BlameResult> Blame(const std::filesystem::path& dir, std::string_view file,
                                const ProofResolver& resolver);

// A few lines of prose about line `line` of `file`: author, commit, session, project, proof.
// Fails as Blame does, or with "line N not found in <file>".
base::Result<std::string> Why(const std::filesystem::path& dir, std::string_view file, int64_t line,
                              const ProofResolver& resolver);

// The lines of `git blame --line-porcelain` output, numbered by their position in it; the
// commits and authors are those of their blocks. Never fails.
BlameResult parseBlamePorcelain(std::string_view output, std::string_view file);

}  // namespace talmo::attribution
