/*
 * Turns events into JSON lines and back, and keeps them in an append-only file. Append stamps,
 * encodes and writes an event under the log's mutex, which Close shares. Reading loads the whole
 * file, and readEvents then splits it, decodes each line with UnmarshalEvent and compares the
 * result with the last event kept.
 */
#include "pellix/swarm/event_log.h"

#include <chrono>
#include <cstdlib>

#include "base/fs.h"

namespace pellix::swarm {

namespace json = base::json;

namespace {

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

std::string EncodeFields(const Fields& m) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [k, v] : m) w.Key(k).SortedValue(v);
  w.EndObject();
  return w.str();
}

// The decoder keeps integers exact; the log's readers see every number as a float, so that a
// field reads the same whoever wrote it.
void NumbersToFloat(json::Value& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    // Integers beyond 2^53 can lose precision here: 9007199254740993 becomes 9007199254740992.
    v = v.get<double>();
  } else if (v.is_array() || v.is_object()) {
    for (auto& item : v) NumbersToFloat(item);
  }
}

}  // namespace

base::ZonedTime NowZoned() {
  const base::SysTime now = base::Now();
  return base::ZonedTime{now, base::LocalOffsetSeconds(now)};
}

base::Result<std::string> MarshalEvent(const Event& e) {
  json::Writer w;
  w.BeginObject();
  bool wrote_time = false, wrote_type = false;
  auto write_time = [&] {
    w.Key("time").String(e.Time ? base::FormatRFC3339Nano(e.Time->time, e.Time->offset_seconds)
                                : std::string(kZeroTime));
    wrote_time = true;
  };
  auto write_type = [&] {
    w.Key("type").String(e.Type);
    wrote_type = true;
  };
  for (const auto& [k, v] : e.Data) {
    // Keys are visited in ascending order, so the two fixed members go in where they sort.
    if (!wrote_time && k >= "time") write_time();
    // Data keys a, tool and z give a, time, tool, type, z: "tool" sorts past "time" but before
    // "type", so only the time is written ahead of it, and z then brings out the type.
    if (!wrote_type && k >= "type") write_type();
    // The fixed member has just been written under this name; writing the data field too would
    // repeat the key.
    if (k == "time" || k == "type") continue;
    w.Key(k).SortedValue(v);
  }
  // Reached with a member still owed when no data key sorts at or after its name, as with empty
  // Data. Time goes before type to keep the order.
  if (!wrote_time) write_time();
  if (!wrote_type) write_type();
  w.EndObject();
  return std::move(w).Finish();
}

base::Result<Event> UnmarshalEvent(std::string_view line) {
  auto v = json::Parse(line);
  if (!v) return base::Fail(v.error());
  if (!v->is_object()) return base::Fail("swarm event: not a JSON object", base::ErrorKind::kInvalid);
  NumbersToFloat(*v);
  Event e;
  for (auto& [k, val] : v->items()) {
    e.Raw[k] = val;
    if (k != "type" && k != "time") e.Data[k] = val;
  }
  auto type = e.Raw.find("type");
  if (type == e.Raw.end() || !type->second.is_string()) {
    return base::Fail("swarm event: missing type", base::ErrorKind::kInvalid);
  }
  e.Type = type->second.get<std::string>();
  auto time = e.Raw.find("time");
  if (time != e.Raw.end() && time->second.is_string()) {
    if (auto t = base::ParseRFC3339(time->second.get_ref<const std::string&>())) e.Time = *t;
  }
  return e;
}

base::Result<void> EventLog::Append(Event e) {
  std::lock_guard lk(mu_);
  if (closed_) return base::Fail("swarm event log " + path_ + ": closed");
  // Stamping under the lock gives events without a time their stamps in the order they are
  // written.
  if (!e.Time) e.Time = NowZoned();
  auto line = MarshalEvent(e);
  if (!line) return base::Fail(line.error());
  // The line feed joins the record before the write, so both go out in the same call.
  line->push_back('\n');
  return base::fs::WriteAll(f_.get(), *line, path_);
}

base::Result<void> EventLog::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return {};
  // Set before closing, so a failed close is not tried again and later appends are refused.
  closed_ = true;
  if (f_.Close() != 0) return base::Fail(base::ErrnoError("close " + path_, errno));
  return {};
}

base::Result<std::unique_ptr<EventLog>> OpenEventLog(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    if (auto r = base::fs::MkdirAll(path.parent_path(), 0700); !r) {
      return base::Fail(base::Wrap("event log dir", r.error()));
    }
  }
  auto fd = base::fs::OpenAppend(path, 0600, /*no_follow=*/true);
  if (!fd) return base::Fail(base::Wrap("event log open", fd.error()));
  return std::make_unique<EventLog>(path.string(), std::move(*fd));
}

std::vector<Event> readEvents(std::string_view data) {
  std::vector<Event> out;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    // The line feed belongs to the line. A last line without one runs to the end of the data and
    // is still decoded, so a complete record counts and a cut-off one fails to parse and is
    // skipped.
    size_t end = nl == std::string_view::npos ? data.size() : nl + 1;
    std::string_view line = data.substr(pos, end - pos);
    pos = end;
    if (line.empty()) continue;
    auto e = UnmarshalEvent(line);
    if (!e) continue;
    // Only the last kept event is compared, and a dropped one does not move the window. Equal
    // events at 0, 200 and 400 ms leave two: the second is dropped, and the third is 400 ms from
    // the first.
    if (isLikelyDoubleWrite(*e, out)) continue;
    out.push_back(std::move(*e));
  }
  return out;
}

base::Result<std::vector<Event>> ReadEventLog(const std::filesystem::path& path) {
  auto data = base::fs::ReadFile(path);
  if (!data) {
    if (data.error().Is(base::ErrorKind::kNotFound)) return std::vector<Event>{};
    return base::Fail(data.error());
  }
  return readEvents(*data);
}

bool isLikelyDoubleWrite(const Event& e, const std::vector<Event>& kept) {
  if (kept.empty()) return false;
  const Event& last = kept.back();
  if (last.Type != e.Type) return false;
  if (e.Time && last.Time) {
    auto d = e.Time->time - last.Time->time;
    if (d < decltype(d)::zero()) d = -d;
    if (d > std::chrono::milliseconds(250)) return false;
  }
  return sameEventData(last.Data, e.Data);
}

bool sameEventData(const Fields& a, const Fields& b) {
  if (a.size() != b.size()) return false;
  return EncodeFields(a) == EncodeFields(b);
}

}  // namespace pellix::swarm
