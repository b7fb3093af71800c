// Records the program keeps in its own databases and reads back from files anyone can edit: the
// shell's events and cached sessions, and the chat history's chats and records. The first byte
// picks the record kind. Whatever decodes is encoded; from then on decode and encode are a fixed
// point (the first pass may normalise, e.g. a time's form).
#include <string>

#include "chathistory/chat.h"
#include "fuzz_support.h"
#include "uievents/event.h"
#include "uievents/session.h"

namespace chat = talmo::chathistory;
namespace ui = talmo::uievents;

namespace {

template <class T, class F>
auto Always(F f) {
  return [f](const T& v) -> std::optional<std::string> { return f(v); };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text = talmo::fuzz::Text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      talmo::fuzz::FixedPoint(text, ui::DecodeEvent, Always<ui::Event>(ui::EncodeEvent));
      if (auto ev = ui::DecodeEvent(text)) (void)ui::EncodeEventIndented(*ev);
      break;
    case 1: talmo::fuzz::FixedPoint(text, ui::DecodeSession, Always<ui::Session>(ui::EncodeSession)); break;
    case 2: talmo::fuzz::FixedPoint(text, chat::DecodeChat, Always<chat::Chat>(chat::EncodeChat)); break;
    default:
      talmo::fuzz::FixedPoint(text, chat::DecodeRecord, [](const chat::Record& r) -> std::optional<std::string> {
        auto e = chat::EncodeRecord(r);
        return e ? std::optional<std::string>(*e) : std::nullopt;
      });
      break;
  }
  return 0;
}
