// Reading a secret line (a password, a token) from the terminal without showing it.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/term.h"

namespace talmo::base::term {

// Writes `prompt` to `prompt_out` and reads one line of `in`, without its line break. When `in`
// is std::cin and standard input is a terminal, its echo is off from before the prompt shows
// until the line is read, and is put back on every way out (also on exit() and on the signals
// MakeRaw covers); a line break is then written, since the user's own was not shown. Fails with
// "unexpected end of input" (kIO) when the input ends before a line break, and with HideEcho's
// error, before the prompt shows, when the terminal's echo cannot be switched off.
Result<std::string> ReadLineNoEcho(std::istream& in, std::ostream& prompt_out, std::string_view prompt);

// ReadLineNoEcho's first step: turns off the echo of `fd` through `apply` and returns the settings
// to restore (armed as MakeRaw's are); nothing when `fd` is not a terminal. Fails with "echo
// cannot be switched off on this terminal (%s)" (kUnsupported) when `apply` fails or the terminal
// still echoes afterwards, its settings then put back.
Result<std::optional<Mode>> HideEcho(int fd, const std::function<Result<void>(int, const Mode&)>& apply);

}  // namespace talmo::base::term
