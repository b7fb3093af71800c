/*
 * Each event becomes one JSON line on the output descriptor until a write fails; from then on
 * events go to the mirror log, if one was given. One mutex covers both the write and the orphan
 * flag, so lines emitted by the loop thread and the prompt thread never mix.
 */
#include "pellix/swarmchild/emitter.h"

#include <ctime>

#include "base/proc.h"

namespace pellix::swarmchild {

namespace json = base::json;

std::string truncateForLog(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  if (limit <= 3) return std::string(limit, '.');
  // With a limit of 200, a longer text keeps 197 bytes plus the three dots, exactly 200.
  return std::string(text.substr(0, limit - 3)) + "...";
}

swarmEmitter::swarmEmitter(int out_fd, swarm::EventLog* mirror, std::function<base::ZonedTime()> now)
    : w_(out_fd), mirror_(mirror), now_(std::move(now)) {}

bool swarmEmitter::orphaned() const {
  std::lock_guard lk(mu_);
  return orphan_;
}

void swarmEmitter::emit(const std::string& type, std::optional<swarm::Fields> fields) {
  swarm::Fields f = fields ? std::move(*fields) : swarm::Fields{};
  const base::ZonedTime at = now_();
  f["type"] = type;
  f["time"] = base::FormatRFC3339Nano(at.time, at.offset_seconds);
  json::Value obj = json::Value::object();
  for (const auto& [k, v] : f) obj[k] = v;
  std::string line = json::MarshalSorted(obj);
  line.push_back('\n');

  std::lock_guard lk(mu_);
  if (!orphan_ && !base::proc::WriteAllNoSigpipe(w_, line)) orphan_ = true;
  // Tested after the write, so the very event whose write failed is the first one mirrored.
  if (orphan_ && mirror_ != nullptr) {
    swarm::Event e;
    e.Time = at;
    e.Type = type;
    e.Data = std::move(f);
    e.Data.erase("type");
    e.Data.erase("time");
    (void)mirror_->Append(std::move(e));
  }
}

}  // namespace pellix::swarmchild
