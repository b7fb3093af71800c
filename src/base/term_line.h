// Reading a secret line (a password, a token) from the terminal without showing it.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "base/error.h"

namespace talmo::base::term {

// Writes `prompt` to `prompt_out` and reads one line of `in`, without its line break. When `in`
// is std::cin and standard input is a terminal, its echo is off from before the prompt shows
// until the line is read, and is put back on every way out (also on exit() and on the signals
// MakeRaw covers); a line break is then written, since the user's own was not shown. Fails with
// "unexpected end of input" (kIO) when the input ends before a line break.
Result<std::string> ReadLineNoEcho(std::istream& in, std::ostream& prompt_out, std::string_view prompt);

}  // namespace talmo::base::term
