/*
 * Converts events to and from JSON, all three functions relying on the field mapping declared with
 * Event.
 */
#include "uievents/event.h"

namespace talmo::uievents {

std::string EncodeEvent(const Event& ev) { return base::json::ToJSON(ev); }
std::string EncodeEventIndented(const Event& ev) { return base::json::ToJSON(ev, "  "); }
base::Result<Event> DecodeEvent(std::string_view json) { return base::json::Decode<Event>(json); }

}  // namespace talmo::uievents
