// `blame <file>` and `why <file>:<line>`: which lines of a file came through a supervised session,
// with the live proof status of their commits when the repository is bound and logged in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "attribution/attribution.h"
#include "base/error.h"
#include "cli/command.h"

namespace talmo::cmd {

std::unique_ptr<cli::Command> NewBlameCommand();
std::unique_ptr<cli::Command> NewWhyCommand();

// A resolver over the proof API for the repository of the working directory; empty (no error)
// when there is no repository, login or binding.
attribution::ProofResolver buildProofResolver(cli::Command& cmd);

// "<file>:<line>" split at its last colon, the line read as a decimal integer (leading blanks
// skipped, an optional sign, trailing characters ignored).
struct FileLine {
  std::string File;
  int64_t Line = 0;
};
base::Result<FileLine> parseFileLine(std::string_view arg);

}  // namespace talmo::cmd
