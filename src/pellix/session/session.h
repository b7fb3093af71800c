// The harness's sessions: every conversation kept either as a JSON-lines file under a
// per-working-directory folder of a session root, or as one chat of the project's chat database,
// named by a "chatdb:" locator. A Session appends rows as the agent produces them; OpenSession
// reads them back into the transcript to resume.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "pellix/provider/message.h"

namespace pellix::session {

namespace base = talmo::base;

// The "meta" object of a session's metadata rows.
struct SessionMeta {
  std::string id;
  std::string cwd;
  std::string model;
  std::string provider;
  std::optional<base::ZonedTime> started;
  std::string version;
  std::string title;
  std::string parent;
  int64_t fork_point = 0;
  bool hide_from_sessions = false;
};

// True when the last element of the cleaned root is "chat.db" in any letter case.
bool IsDatabaseRoot(std::string_view root);
// True when `path` begins with "chatdb:".
bool IsDatabaseLocator(std::string_view path);
// <root>/sessions/<first 8 bytes of SHA-256 of cwd, in hex>.
std::string SessionsDir(std::string_view root, std::string_view cwd);

// Where a database session keeps its rows when the database cannot be written (its append lock
// held past the wait, the file damaged): a folder in the user's own store, outside the working
// tree. Unset, such a failure is returned to the caller.
void SetSpillDir(std::string dir);

// One open session. A default-made Session is the null session: its operations do nothing and
// succeed. An open file session holds a shared advisory lock on its file, so pruning by another
// harness leaves it alone. Callers serialise all calls on one session.
class Session {
 public:
  Session();
  ~Session();
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;

  bool IsNull() const { return impl_ == nullptr; }
  const std::string& ID() const;
  // The file path, or the database locator.
  const std::string& Path() const;
  const SessionMeta& Meta() const;

  base::Result<void> AppendMessage(const provider::Message& m);
  base::Result<void> AppendCompaction(const std::vector<provider::Message>& msgs);
  // Every caller passes the session's running totals as both values.
  base::Result<void> AppendUsage(const provider::Usage& usage, const provider::Usage& cumulative);
  base::Result<void> UpdateModel(std::string_view provider, std::string_view model);
  // Releases the file or store; a session this process created that never received a message
  // is removed.
  base::Result<void> Close();
  // The warning the session has not yet given, once: its chat database could not be written,
  // and where its rows went instead. Empty when there is none.
  std::string TakeWarning();

  struct Impl;

 private:
  friend Session MakeSession(std::unique_ptr<Impl> impl);
  friend Impl* ImplOf(Session& s);
  std::unique_ptr<Impl> impl_;
};

// A new session under `root`: a file of its sessions directory, or a chat of the database.
base::Result<Session> NewSession(std::string_view root, std::string_view cwd,
                                 std::string_view provider, std::string_view model,
                                 std::string_view version);
// A new file session at an explicit path; missing parent directories are created.
base::Result<Session> NewSessionAtPath(std::string_view path, std::string_view cwd,
                                       std::string_view provider, std::string_view model,
                                       std::string_view version);

struct OpenedSession {
  Session session;
  std::vector<provider::Message> transcript;  // compactions applied, tool calls paired
  std::vector<std::string> warnings;          // database records left out as undecodable
};
// Reopens a session (file path or locator) for appending. A database session appends to the
// chat its locator names.
base::Result<OpenedSession> OpenSession(std::string_view path_or_locator);

}  // namespace pellix::session
