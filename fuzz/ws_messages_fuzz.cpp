// Frames that websocket peers send: the browser-VUZ messages the node decodes and dispatches, and
// the advisories of the expert-advisor stream that are re-encoded into a session's event chain.
// The first byte picks the entry. Both must be fixed points once decoded: encoding what was
// decoded and decoding it again gives the same thing.
#include <string>

#include "base/json.h"
#include "core/browser_vuz.h"
#include "fuzz_support.h"
#include "vuz_core/advisor.h"

namespace core = talmo::core;
namespace json = talmo::base::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  talmo::fuzz::QuietLogs();
  const std::string_view text = talmo::fuzz::Text(data + 1, size - 1);
  switch (data[0] % 2) {
    case 0: {
      auto m = core::DecodeBrowserVUZMessage(text);
      if (!m) break;
      json::Writer w;
      w.BeginObject().Member("type", m->Type).Key("payload");
      if (m->Payload.empty()) {
        w.Null();
      } else {
        w.Raw(m->Payload);
      }
      w.EndObject();
      auto again = core::DecodeBrowserVUZMessage(w.str());
      if (!again) talmo::fuzz::Fail(__FILE__, __LINE__, "re-encoded message does not decode", text, w.str());
      const std::string want = m->Payload.empty() ? "null" : m->Payload;
      if (again->Type != m->Type || again->Payload != want) {
        talmo::fuzz::Fail(__FILE__, __LINE__, "message changed on a round trip", m->Payload, again->Payload);
      }
      break;
    }
    case 1: {
      auto p = talmo::vuz_core::AdvisoryPayload(text);
      if (!p) break;
      auto again = talmo::vuz_core::AdvisoryPayload(*p);
      if (!again) talmo::fuzz::Fail(__FILE__, __LINE__, "recorded advisory does not decode", text, *p);
      if (*again != *p) talmo::fuzz::Fail(__FILE__, __LINE__, "advisory is not a fixed point", *p, *again);
      break;
    }
  }
  return 0;
}
