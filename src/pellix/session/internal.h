// What the session operations share among themselves: the row record and its JSON forms, the
// line readers, the snapshot view of a session, locators and the creation of session files.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/time.h"
#include "chathistory/store.h"
#include "pellix/provider/message.h"
#include "pellix/session/session.h"

namespace pellix::session {

// ---- Rows -----------------------------------------------------------------------------------

// One line of a session; which members are present depends on the row kind.
struct SessionLine {
  std::string type;
  std::optional<SessionMeta> meta;
  std::string message;   // JSON of one message, or empty
  std::string messages;  // JSON array of messages, or empty
  std::optional<provider::Usage> usage;
  std::optional<provider::Usage> cumulative;
};

base::Result<std::string> MarshalLine(const SessionLine& line);
base::Result<std::string> MetaRow(const SessionMeta& meta);
base::Result<std::string> MessageRow(const provider::Message& m);
base::Result<std::string> CompactionRow(const std::vector<provider::Message>& msgs);
base::Result<std::string> UsageRow(const provider::Usage& usage, const provider::Usage& cumulative);
// {"title": title, "type": "rename"}: keys in map order.
std::string RenameRow(std::string_view title);

// Decodes a row; fails on text that is not a JSON object (null decodes to an empty row).
base::Result<SessionLine> DecodeLine(std::string_view line);
// The "type" of a row, or nullopt when the line does not decode.
std::optional<std::string> RowType(std::string_view line);
// The "title" of a rename row ("" when absent).
std::string RenameTitle(std::string_view line);
// The "cumulative" usage of a usage row, or nullopt when the row does not decode as one.
std::optional<provider::Usage> CumulativeOf(std::string_view line);
// The role and first non-empty text of the "message" of a row, reading nothing else.
struct MessageHead {
  std::string role;
  std::string first_text;
};
std::optional<MessageHead> DecodeMessageHead(std::string_view line);

// ---- Reading --------------------------------------------------------------------------------

inline constexpr size_t kBufferSize = 4096;

// A readable view of a whole session that can start over.
class Reader {
 public:
  virtual ~Reader() = default;
  // Up to `n` bytes; 0 at the end.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  virtual base::Result<void> Rewind() = 0;
};
std::unique_ptr<Reader> FileReader(base::Fd fd, std::string path);
std::unique_ptr<Reader> MemoryReader(std::string data);

// Lines of a reader with trailing "\r" and "\n" stripped; a last line without "\n" counts.
class LineReader {
 public:
  explicit LineReader(Reader& r, size_t max_line = 0) : r_(r), max_(max_line) {}
  // The next line, or nullopt at the end. With a maximum, a longer line fails.
  base::Result<std::optional<std::string>> Next();
  // Starts over from the reader's beginning.
  base::Result<void> Rewind();

 private:
  Reader& r_;
  size_t max_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

using LineFunc = std::function<base::Result<void>(std::string_view line)>;
// Hands every non-empty line to `fn`; its error stops the walk and is returned.
base::Result<void> ForEachJSONLLine(Reader& r, const LineFunc& fn);
// Every row of a file session or every record payload of a database session, in order.
// A database record that does not decode is left out, one line for it added to `warnings`.
base::Result<void> ForEachSessionLine(std::string_view path_or_locator, const LineFunc& fn,
                                      std::vector<std::string>* warnings = nullptr);
// A view of the whole session that can be read twice: the file itself, or the record payloads
// each followed by "\n".
base::Result<std::unique_ptr<Reader>> OpenSessionSnapshot(std::string_view path_or_locator);
// The first meta row's metadata; "session has no meta row" when none carries an id.
base::Result<SessionMeta> ReadSessionMeta(std::string_view path_or_locator);

// ---- Locators -------------------------------------------------------------------------------

std::string DatabaseLocator(std::string_view root, std::string_view chat_id);
struct ParsedLocator {
  std::string db_path;
  std::string chat_id;
};
base::Result<ParsedLocator> ParseDatabaseLocator(std::string_view locator);

// ---- Creating -------------------------------------------------------------------------------

// "YYYYMMDD-hhmmss-<first 8 characters of uuid>.jsonl" of `now` in UTC.
std::string SessionFileName(base::SysTime now, std::string_view uuid);
// Makes the sessions directory of `cwd` (0700) and returns it.
base::Result<std::string> MakeSessionsDir(std::string_view root, std::string_view cwd);
// Creates a new session file (exclusive, 0600) and takes its shared lock.
base::Result<base::Fd> CreateSessionFile(const std::string& path);
// Opens an existing session file for appending and takes its shared lock.
base::Result<base::Fd> OpenSessionFileForAppend(const std::string& path);

base::Result<Session> NewDatabaseSession(std::string_view root, std::string_view cwd,
                                         std::string_view provider, std::string_view model,
                                         std::string_view version, const SessionMeta& seed);
base::Result<Session> NewSessionAt(const std::string& path, std::string_view cwd,
                                   std::string_view provider, std::string_view model,
                                   std::string_view version);

struct Session::Impl {
  std::string id;
  std::string path;
  SessionMeta meta;
  base::Fd fd;            // file sessions
  std::string file_path;  // file sessions
  std::unique_ptr<talmo::chathistory::Store> store;  // database sessions
  base::Fd open_mark;     // database sessions: shared lock held while open, for other processes to see
  std::string open_mark_path;
  bool fresh = false;
  int64_t appended = 0;
  // Database sessions whose database failed a write: the JSON-lines file that takes the rows
  // from then on, and the warning not yet given.
  base::Fd spill;
  std::string spill_path;
  std::string warning;

  base::Result<void> AppendRawLine(std::string_view type, const std::string& row);
};
Session MakeSession(std::unique_ptr<Session::Impl> impl);
Session::Impl* ImplOf(Session& s);
// The open store of a database session (for forks and imports that add to the chat).
talmo::chathistory::Store* SessionStore(Session& s);

// "now" for everything the session code stamps; tests replace it.
base::Clock*& SessionClock();

// ---- Texts ----------------------------------------------------------------------------------

std::string FirstTextFromMessage(const provider::Message& m);
std::string FirstUserTextFromMessages(const std::vector<provider::Message>& msgs);
std::string FirstUserTextFromMessagesAfter(const std::vector<provider::Message>& msgs, int64_t index);
std::string LastUserText(const std::vector<provider::Message>& msgs);

}  // namespace pellix::session
