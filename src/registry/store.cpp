/*
 * Keeps agent records in one YAML file, with a full read behind each operation. List and Get work
 * on what Load returns; Upsert loads, changes one record in memory and writes the whole file back.
 * A failure at any step before the write leaves the file as it was.
 */
#include "registry/store.h"

#include <filesystem>

#include "base/fs.h"
#include "base/proc.h"
#include "base/text.h"

namespace talmo::registry {

namespace stdfs = std::filesystem;

base::Result<std::string> DefaultPath() {
  if (auto env = base::proc::Getenv(kRegistryEnv); env && !env->empty()) return *env;
  auto home = base::fs::HomeDir();
  if (!home) return std::unexpected(base::Wrap("agent registry path", home.error()));
  return (*home / ".talmo" / "agents.yaml").string();
}

base::Result<File> Store::Load() const {
  auto data = base::fs::ReadFile(path_, base::fs::kConfigFileLimit);
  if (!data) {
    // Only a missing file counts as empty. Any other read failure has to be an error, or Upsert
    // would take the registry for empty and write over it.
    if (data.error().Is(base::ErrorKind::kNotFound)) return File{};
    return std::unexpected(base::Wrap("read registry", data.error()));
  }
  auto f = DecodeFile(*data);
  if (!f) return std::unexpected(base::Wrap("parse registry", f.error()));
  return f;
}

base::Result<std::vector<AgentRecord>> Store::List() const {
  auto f = Load();
  if (!f) return std::unexpected(f.error());
  return std::move(f->Agents);
}

base::Result<AgentRecord> Store::Get(std::string_view name) const {
  auto f = Load();
  if (!f) return std::unexpected(f.error());
  for (auto& r : f->Agents) {
    if (r.Name == name) return std::move(r);
  }
  return base::Fail("agent " + base::text::Quote(name) + " not found in " + path_, base::ErrorKind::kNotFound);
}

base::Result<void> Store::Upsert(AgentRecord record) const {
  if (record.Name.empty()) return base::Fail("agent name is required", base::ErrorKind::kInvalid);
  auto f = Load();
  if (!f) return std::unexpected(f.error());
  base::SysTime now = clock_->Now();
  // Matters for a new record only; one that replaces another takes the stored time below.
  if (!record.CreatedAt) record.CreatedAt = now;
  record.UpdatedAt = now;
  bool replaced = false;
  for (auto& stored : f->Agents) {
    if (stored.Name == record.Name) {
      // Has to come before the next line moves `record` away.
      record.CreatedAt = stored.CreatedAt;
      stored = std::move(record);
      replaced = true;
      break;
    }
  }
  if (!replaced) f->Agents.push_back(std::move(record));

  // Encoded before the disk is touched, so a value that cannot be written as YAML leaves no new
  // folder or file behind.
  auto text = EncodeFile(*f);
  if (!text) return std::unexpected(base::Wrap("marshal registry", text.error()));
  // The records' env entries hold API keys: new folders are private and the file is the owner's
  // only, replaced whole so a crash never leaves half a registry.
  stdfs::path parent = stdfs::path(path_).parent_path();
  // A bare file name such as `agents.yaml` has no parent to make.
  if (!parent.empty()) {
    if (auto made = base::fs::MkdirAll(parent, 0700); !made) {
      return std::unexpected(base::Wrap("create registry dir", made.error()));
    }
  }
  if (auto w = base::fs::WriteFileAtomic(path_, *text, 0600, base::fs::LinkPolicy::kWriteTarget); !w) {
    return std::unexpected(base::Wrap("write registry", w.error()));
  }
  return {};
}

}  // namespace talmo::registry
