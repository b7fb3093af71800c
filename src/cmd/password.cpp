// Where a wallet password comes from: the flag, the environment, or a prompt on the terminal.
#include <unistd.h>

#include <iostream>

#include "base/crypto.h"
#include "base/proc.h"
#include "base/term.h"
#include "base/term_line.h"
#include "base/text.h"
#include "cmd/state.h"
#include "cmd/wallet.h"

namespace talmo::cmd {

// Tries the flag, then the environment, then the prompt, and stops at the first that yields a
// password. An empty string is a success meaning that none was given: input is not a terminal, or
// the user typed a blank line. Callers must handle it.
base::Result<std::string> resolvePassword(cli::Command& cmd, std::string_view flag, std::string_view env,
                                          std::string_view prompt) {
  const cli::Flag* f = cmd.LookupFlag(flag);
  if (f == nullptr || f->type != cli::FlagType::kString) {
    return base::Fail(base::Error("flag accessed but not defined: " + std::string(flag), base::ErrorKind::kInvalid));
  }
  // The flag's value is returned exactly as given, while the other two sources are trimmed.
  if (!f->string_value().empty()) {
    CommandLogger().Warn("The password given with --" + std::string(flag) +
                         " is visible in process lists and shell history; set " +
                         (env.empty() ? std::string("it") : std::string(env)) + " or answer the prompt instead");
    return f->string_value();
  }
  if (!env.empty()) {
    if (auto value = base::proc::Getenv(std::string(env))) {
      std::string_view trimmed = base::text::TrimSpace(*value);
      // A variable holding only whitespace counts as unset and falls through to the prompt.
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  if (!base::term::IsTerminal(STDIN_FILENO)) return std::string();
  auto line = base::term::ReadLineNoEcho(std::cin, cmd.Err(), prompt);
  if (!line && line.error().kind() == base::ErrorKind::kUnsupported) {
    // The prompt would show the password as it is typed: the other ways are named instead.
    return base::Fail(base::Error(line.error().Text() + "; give the password with --" + std::string(flag) +
                                      (env.empty() ? std::string() : " or " + std::string(env)),
                                  base::ErrorKind::kUnsupported));
  }
  if (!line) return base::Fail(std::move(line).error());
  std::string password(base::text::TrimSpace(*line));
  // The trimmed copy has to be taken before this wipe destroys the typed line. The returned copy
  // is the caller's to wipe.
  base::crypto::Cleanse(*line);
  return password;
}

}  // namespace talmo::cmd
