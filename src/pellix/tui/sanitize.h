// The one gate for text from outside the program (model output, tool output and arguments,
// sub-agent and extension output, provider errors) on its way to the terminal, under the names
// the drawing code uses. The rules live in base/term_sanitize.h, so layers below this one apply
// the same ones; see there for what each function keeps and removes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/term_sanitize.h"

namespace pellix::tui {

inline size_t skipEscapeSequence(std::string_view s, size_t i) { return talmo::base::term::SkipEscapeSequence(s, i); }

inline std::string stripTerminalControls(std::string_view text, bool keepColours, bool keepTabs = false) {
  return talmo::base::term::StripTerminalControls(text, keepColours, keepTabs);
}

inline std::string showTerminalControls(std::string_view text) {
  return talmo::base::term::ShowTerminalControls(text);
}

}  // namespace pellix::tui
