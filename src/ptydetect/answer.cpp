/*
 * Tells whether a prompt took its answer, finds a decided prompt again after a redraw, and decides
 * whether dropped keys may be retyped and how they are named.
 */
#include "ptydetect/answer.h"

#include "base/text.h"

namespace talmo::ptydetect {

bool AnswerTaken(DecidedPrompt& decided, const Adapter& adapter, const ScreenText& screen, DecidedPrompt::Time now) {
  // Left is asked only once Update has returned true for this screen.
  return !decided.Update(adapter, screen, now) || decided.Left();
}

std::optional<PromptAction> FoundAgain(const Adapter& adapter, const ScreenText& screen, const PromptAction& decided) {
  auto now = WaitingPrompt(adapter, screen);
  // Readings compare in order, which works because SetReadings sorts them; refusals match when
  // both are set, whatever their reasons.
  if (!now || !now->Unread.empty() || now->ActionType != decided.ActionType || now->Kind != decided.Kind ||
      now->Readings != decided.Readings || now->Refusal.empty() != decided.Refusal.empty() ||
      PromptKey(*now) != PromptKey(decided)) {
    return std::nullopt;
  }
  // The decision's own request and keys, at the new place.
  PromptAction out = decided;
  out.Row = now->Row;
  out.LastRow = now->LastRow;
  out.Lines = now->Lines;
  out.Scrolled = now->Scrolled;
  out.Menu = now->Menu;
  return out;
}

bool RetypedWhenDropped(std::string_view keys) { return !keys.empty() && keys.find('\r') == std::string_view::npos; }

std::string KeysName(std::string_view keys) {
  std::string out;
  auto add = [&](std::string name) { out += (out.empty() ? "" : " and ") + name; };
  std::string letters;
  // Ends a run of plain characters, so "12\r" gives one quoted "12", then Enter.
  auto flush = [&] {
    if (!letters.empty()) add(base::text::Quote(letters));
    letters.clear();
  };
  for (char c : keys) {
    if (c == '\x1b' || c == '\r') {
      flush();
      add(c == '\x1b' ? "Escape" : "Enter");
    } else {
      letters += c;
    }
  }
  // Without this, keys ending in plain characters, such as "1", would lose them.
  flush();
  return out;
}

}  // namespace talmo::ptydetect
