// How an answer typed at a waiting prompt is followed, the same for `pty run` and the shell's agent
// slots: the CLI took it once the prompt stopped waiting; a menu's keys it dropped are typed once
// more; a line answer never twice (it could reach the next prompt).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "ptydetect/screen.h"

namespace talmo::ptydetect {

// How long an answer has to take its prompt off the screen before it is typed again (a menu's
// keys) or counted as not taken.
inline constexpr std::chrono::milliseconds kAnswerWait{1500};

// Whether the prompt decided last took the answer typed at it: its rows changed, or it stopped
// waiting since it was decided.
bool AnswerTaken(DecidedPrompt& decided, const Adapter& adapter, const ScreenText& screen, DecidedPrompt::Time now);

// The prompt decided (`decided`, placed where it was read) waiting again on `screen` after its rows
// changed before its answer went out (a repaint, a flicker, a redraw elsewhere): the same prompt
// (its description, command or readings, type and refusal alike) placed where it now stands, to
// be answered by the decision already made. None when no prompt waits or another one does.
std::optional<PromptAction> FoundAgain(const Adapter& adapter, const ScreenText& screen, const PromptAction& decided);

// Whether keys the CLI did not take are typed once more: a menu's keys (no Enter among them),
// which some CLIs drop before the menu takes input.
bool RetypedWhenDropped(std::string_view keys);

// The keys as the user reads them: "Escape", "\"n\" and Enter", "\"1\"".
std::string KeysName(std::string_view keys);

}  // namespace talmo::ptydetect
