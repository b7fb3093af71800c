// Copying text to the system clipboard: a clipboard program when the session has a display and
// one is installed, else the terminal's OSC 52 sequence.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talmo::screens {

// The argument list of the clipboard program for this session: "wl-copy" under a Wayland
// display, "xclip -selection clipboard" or "xsel -b" under an X display, each only when found on
// PATH; none otherwise. `getenv` and `found` are the environment and the PATH lookup.
std::optional<std::vector<std::string>> clipboardCommand(
    const std::function<std::optional<std::string>(const char*)>& getenv,
    const std::function<bool(std::string_view)>& found);

// Runs the session's clipboard program with `text` on its standard input (no shell); false when
// there is none or it failed.
bool writeSystemClipboard(const std::string& text);

// ESC "]52;c;" Base64(text) BEL: sets the terminal's system clipboard.
std::string osc52Sequence(std::string_view text);

// The pattern of the CSI sequences removed from copied text, and the text without them.
inline constexpr std::string_view ansiPatternText = "\\x1b\\[[0-9;?]*[ -/]*[@-~]";
std::string stripANSI(std::string_view text);

}  // namespace talmo::screens
