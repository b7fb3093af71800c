// The sub-agent event log: one compact JSON object per line, append-only, shared by the parent's
// runner and the child itself. Events carry their time and type beside whatever fields the child
// sent; readers skip damaged lines and drop a line the child mirrored right after the parent
// wrote it.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/time.h"

namespace pellix::swarm {

namespace base = talmo::base;

using Fields = std::map<std::string, base::json::Value>;

struct Event {
  std::optional<base::ZonedTime> Time;  // nullopt: the zero time
  std::string Type;
  Fields Data;  // every member but "time" and "type"
  Fields Raw;   // all members as read; filled only when reading
};

// The line form of one event without the line feed: keys sorted, "type" and "time" taking the
// place of data fields of the same names.
base::Result<std::string> MarshalEvent(const Event& e);
// Decodes one line. Numbers become floating-point values. Errors: not a JSON object, or no
// string "type" ("swarm event: missing type"); a missing or bad time only leaves Time empty.
base::Result<Event> UnmarshalEvent(std::string_view line);

// Writer of one log file; each event is one write call on a descriptor opened for appending, so
// the lines of several threads and processes never interleave.
class EventLog {
 public:
  EventLog(std::string path, base::Fd f) : path_(std::move(path)), f_(std::move(f)) {}
  // An empty Time is stamped with the current time.
  base::Result<void> Append(Event e);
  // Closes once; later calls do nothing.
  base::Result<void> Close();
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::mutex mu_;
  base::Fd f_;
  bool closed_ = false;
};

// Creates the parent directories (private) and opens the log for appending (created 0600; a
// symbolic link in its place is refused). "event log dir: %w", "event log open: %w".
base::Result<std::unique_ptr<EventLog>> OpenEventLog(const std::filesystem::path& path);

// A missing file reads as no events.
base::Result<std::vector<Event>> ReadEventLog(const std::filesystem::path& path);
std::vector<Event> readEvents(std::string_view data);

// True when `e` repeats the last kept event: same type, times at most 250 ms apart (or either
// missing), and equal fields.
bool isLikelyDoubleWrite(const Event& e, const std::vector<Event>& kept);
bool sameEventData(const Fields& a, const Fields& b);

// The current time as events carry it (local zone).
base::ZonedTime NowZoned();

}  // namespace pellix::swarm
