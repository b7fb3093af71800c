/*
 * Picks a clipboard program from the session's environment, runs it with the text on its standard
 * input, and builds the OSC 52 sequence that reaches the clipboard through the terminal instead.
 * writeSystemClipboard passes the real environment and PATH lookup to clipboardCommand, which
 * touches neither by itself and so can be tried with made-up ones.
 */
#include "ui/screens/clipboard.h"

#include <chrono>
#include <cstdlib>
#include <regex>

#include "base/encoding.h"
#include "base/proc.h"
#include "base/sync.h"

namespace talmo::screens {

namespace {
// A clipboard program hands the text to its own background copy and ends; one that hangs is
// given up so the screen does not freeze.
constexpr auto kClipboardLimit = std::chrono::seconds(3);

const std::regex& ansiPattern() {
  // Compiled on the first call and kept, since building a std::regex costs far more than using it.
  static const std::regex re{std::string(ansiPatternText)};
  return re;
}
}  // namespace

std::optional<std::vector<std::string>> clipboardCommand(
    const std::function<std::optional<std::string>(const char*)>& getenv,
    const std::function<bool(std::string_view)>& found) {
  // A variable set to an empty string counts as unset.
  auto set = [&](const char* name) {
    auto v = getenv(name);
    return v && !v->empty();
  };
  // Wayland is tried first; without wl-copy the choice still falls through to the X programs if
  // DISPLAY is set too.
  if (set("WAYLAND_DISPLAY") && found("wl-copy")) return std::vector<std::string>{"wl-copy"};
  if (set("DISPLAY")) {
    if (found("xclip")) return std::vector<std::string>{"xclip", "-selection", "clipboard"};
    if (found("xsel")) return std::vector<std::string>{"xsel", "-b"};
  }
  return std::nullopt;
}

bool writeSystemClipboard(const std::string& text) {
  auto argv = clipboardCommand(
      [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
      },
      [](std::string_view name) { return base::proc::LookPath(name).has_value(); });
  if (!argv) return false;
  base::proc::Command cmd;
  cmd.argv = std::move(*argv);
  cmd.stdin_data = text;
  cmd.null_output = true;
  const auto ctx = base::Context::WithTimeout(base::Context::Background(), kClipboardLimit);
  auto r = base::proc::Run(ctx, cmd);
  ctx.Cancel();
  return r.has_value();
}

std::string osc52Sequence(std::string_view text) {
  return "\x1b]52;c;" + base::encoding::Base64Encode(text) + "\x07";
}

std::string stripANSI(std::string_view text) {
  return std::regex_replace(std::string(text), ansiPattern(), "");
}

}  // namespace talmo::screens
