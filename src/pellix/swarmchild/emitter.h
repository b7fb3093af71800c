// The writer of a swarm child's output lines: one compact JSON object per line with its "type"
// and the "time" of writing. When standard output breaks (the parent went away) the child goes
// on, and from then on every event is appended to the agent's event log instead, when there is
// one.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "pellix/swarm/event_log.h"

namespace pellix::swarmchild {

namespace base = talmo::base;

// `text` when it fits in `limit` bytes; else its first limit-3 bytes and "..." (for a limit
// above 3) or `limit` dots. The cut is by bytes.
std::string truncateForLog(std::string_view text, size_t limit);

class swarmEmitter {
 public:
  // `mirror` may be null and outlives the emitter. `now` gives the time written into lines.
  swarmEmitter(int out_fd, swarm::EventLog* mirror,
               std::function<base::ZonedTime()> now = [] { return swarm::NowZoned(); });

  // Writes one line of `type` with `fields` (keys "type" and "time" are set here).
  void emit(const std::string& type, std::optional<swarm::Fields> fields = std::nullopt);
  bool orphaned() const;

 private:
  mutable std::mutex mu_;
  int w_;
  swarm::EventLog* mirror_;
  bool orphan_ = false;  // standard output failed once; never cleared
  std::function<base::ZonedTime()> now_;
};

}  // namespace pellix::swarmchild
