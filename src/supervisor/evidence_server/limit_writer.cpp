#include "supervisor/evidence_server/limit_writer.h"

#include <algorithm>

namespace talmo::supervisor::evidence_server {

size_t limitWriter::Write(std::string_view data) {
  if (data.empty() || truncated_) return data.size();
  const size_t room = limit_ - std::min(limit_, buf_.size());
  if (data.size() <= room) {
    buf_.append(data);
    return data.size();
  }
  // The cut is on a byte boundary and may split a multi-byte character. A buffer filled exactly
  // by earlier writes still gets the marker once more bytes come, so a cut never goes unmarked.
  buf_.append(data.substr(0, room));
  buf_.append(kTruncatedMarker);
  truncated_ = true;
  return data.size();
}

}  // namespace talmo::supervisor::evidence_server
