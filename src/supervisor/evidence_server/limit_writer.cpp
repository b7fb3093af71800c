#include "supervisor/evidence_server/limit_writer.h"

namespace talmo::supervisor::evidence_server {

size_t limitWriter::Write(std::string_view data) {
  if (buf_.size() >= limit_) return data.size();
  const size_t room = limit_ - buf_.size();
  if (data.size() <= room) {
    buf_.append(data);
  } else {
    // The cut is on a byte boundary and may split a multi-byte character.
    buf_.append(data.substr(0, room));
    buf_.append(kTruncatedMarker);
  }
  return data.size();
}

}  // namespace talmo::supervisor::evidence_server
