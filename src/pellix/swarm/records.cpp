// JSON records of the swarm.
#include <filesystem>

#include "base/fs.h"
#include "base/json_mapping.h"
#include "pellix/swarm/meta.h"
#include "pellix/swarm/swarm.h"

namespace pellix::swarm {

namespace json = base::json;

// The same member list serves encoding and decoding, so a key renamed here no longer matches the
// meta.json files already written.
template <class IO>
void mapping(IO& io, agentMeta& m) {
  io.record("agentMeta");
  io.member("id", m.ID);
  io.member("task", m.Task);
  io.member("dir", m.Dir);
  io.member("started", m.Started, json::rfc3339);
  io.member("model", m.Model, json::omit_empty);
  io.member("provider", m.Provider, json::omit_empty);
  io.member("inbox_path", m.InboxPath);
  io.member("event_log_path", m.EventLogPath);
  io.member("session_path", m.SessionPath);
  io.member("session_id", m.SessionID, json::omit_empty);
}

base::Result<std::string> encodeAgentMeta(const agentMeta& m) {
  auto text = json::Encode(m, "  ");
  if (!text) return base::Fail(base::Wrap("swarm meta marshal", text.error()));
  text->push_back('\n');
  return text;
}

base::Result<agentMeta> decodeAgentMeta(std::string_view text) { return json::Decode<agentMeta>(text); }

agentMeta metaOf(const Agent& a) {
  // The values are matched to the fields by position, so their order must follow the declaration
  // of agentMeta. Most are strings, and two of them swapped would still compile.
  return agentMeta{a.ID,          a.Task,         a.Dir,          a.Started,
                   a.Model,       a.Provider,     a.InboxPath,    a.EventLogPath,
                   a.SessionPath, a.SessionID};
}

base::Result<void> writeAgentMeta(const std::string& dir, const Agent& a) {
  // Encoding comes before any change on disk, so a record that can't be encoded leaves the
  // directory and the old file as they were.
  auto text = encodeAgentMeta(metaOf(a));
  if (!text) return base::Fail(text.error());
  if (auto r = base::fs::MkdirAll(dir, 0700); !r) return base::Fail(base::Wrap("swarm meta dir", r.error()));
  if (auto r = base::fs::WriteFileAtomic(std::filesystem::path(dir) / "meta.json", *text, 0600); !r) {
    return base::Fail(base::Wrap("swarm meta write", r.error()));
  }
  return {};
}

base::Result<agentMeta> readAgentMeta(const std::string& dir) {
  auto data = base::fs::ReadFile(std::filesystem::path(dir) / "meta.json", base::fs::kConfigFileLimit);
  // Passed on without a prefix, unlike the parse error below, which names the directory.
  if (!data) return base::Fail(data.error());
  auto meta = decodeAgentMeta(*data);
  if (!meta) return base::Fail(base::Wrap("swarm meta parse " + dir, meta.error()));
  // Valid JSON is not enough: a record whose id is the empty string decodes but is refused here,
  // so a successful result has a non-empty ID.
  if (meta->ID.empty()) return base::Fail("swarm meta " + dir + ": missing id", base::ErrorKind::kInvalid);
  return meta;
}

}  // namespace pellix::swarm
