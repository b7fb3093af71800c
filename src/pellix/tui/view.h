#pragma once

// The transcript view: the chat area's rows built from the conversation, the running turn's tool
// calls, the text still streaming in and the current error. Rendered messages are cached by a
// hash of their content, the width and two flags, so a redraw only renders what changed. The
// built rows are kept as well, with each message's place in them, so a redraw after one appended
// message copies only that message's rows instead of every row of the transcript.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pellix/provider/message.h"
#include "pellix/tui/images.h"
#include "pellix/tui/theme.h"

namespace pellix::tui {

// One tool call of the running turn, filled by the interactive mode from the agent's events.
struct ToolCallView {
  std::string ID;
  std::string Name;
  std::string Args;    // ShortArgs of the complete arguments; empty while they stream
  std::string Result;  // the result's text blocks joined with "\n"; empty until it arrives
  bool Error = false;
  bool Done = false;
  bool Streaming = false;
  std::string RawJSONBuf;  // the raw arguments received so far
  std::string LivePath;    // "path" (else "file_path") read from the partial arguments
};

struct MessageAnchor {
  int MessageIdx = 0;
  int Row = 0;
  bool operator==(const MessageAnchor&) const = default;
};

struct msgCacheKey {
  uint64_t hash = 0;
  int width = 0;
  bool expandAll = false;
  bool turnOpen = false;
  auto operator<=>(const msgCacheKey&) const = default;
};

using Rows = std::vector<std::string>;

// What a build returns: the rows, and for every message the row at which it begins.
struct BuiltTranscript {
  Rows Lines;
  std::vector<MessageAnchor> Anchors;
};

class View {
 public:
  ::pellix::tui::Theme Theme;
  ImageProtocol ImageProto = ImageProtoNone;
  std::vector<provider::Message> Messages;
  std::string Streaming;
  bool StreamingActive = false;
  std::vector<ToolCallView> ToolCalls;
  std::string Err;
  bool FlatTools = false;
  bool CompactUser = false;
  bool CompactMode = false;
  bool ExpandAll = false;
  int TailLimit = 0;

  std::pair<Rows, std::vector<MessageAnchor>> BuildWithAnchors(int width);
  Rows Build(int width);
  Rows BuildLive(int width);
  // BuildWithAnchors without the copy: the result belongs to the view and stays valid until the
  // next build. On a long transcript this is the cheap form; the others copy every row.
  const BuiltTranscript& BuildKept(int width);
  void InvalidateRenderCache() {
    renderCache.reset();
    ++cacheEpoch;
  }

  // Entries held by the render cache, or -1 while it is absent (read by tests and benchmarks).
  int renderCacheSize() const { return renderCache ? static_cast<int>(renderCache->size()) : -1; }
  int liveBodyHighOf(const std::string& id) const;

  // Tool entries.
  Rows renderToolCall(int width, const ToolCallView& call);
  Rows renderToolResultContent(const std::vector<provider::Content>& blocks, int width, int color,
                               std::string_view path, int first_line) const;
  Rows renderLiveToolBody(int width, const ToolCallView& call) const;
  Rows renderLiveBashCommand(std::string_view command, int width) const;
  Rows wrapLiveBody(Rows rows, int width) const;

  // Tool result bodies.
  Rows renderToolText(std::string_view text, int width, int color, std::string_view path,
                      int start_line) const;
  Rows collapseToolBody(Rows lines, bool has_image) const;
  Rows renderUnifiedDiff(std::string_view text, int width, std::string_view path) const;
  std::string renderDiffRow(std::string_view row, int width, int color, int line_number, char sign,
                            std::string_view path) const;
  Rows renderNumberedFile(std::string_view text, std::string_view path) const;
  Rows renderRawFile(std::string_view text, std::string_view path, int start_line) const;

  // Image and compaction blocks.
  Rows renderImageBlock(std::string_view mime_type, std::string_view data, int width) const;
  Rows renderCompactionBlock(int width, const provider::Message& message) const;

  Rows renderErr(int width) const;
  Rows renderMessage(int width, bool turn_open, const provider::Message& message) const;

 private:
  void refreshToolPaths();
  std::shared_ptr<const Rows> renderMessageCached(int width, bool turn_open,
                                                  const provider::Message& message);
  std::shared_ptr<const Rows> renderMessageCached(const msgCacheKey& key,
                                                  const provider::Message& message);
  void addToolCalls(const provider::Message& message);
  void trackMessages();
  Rows plainGitDiff(std::string_view text, int width, int color, std::string_view path) const;
  Rows colourCode(const std::vector<std::string>& code, std::string_view path) const;
  int bodyWidth(int width) const;

  std::map<std::string, std::string, std::less<>> toolPaths;
  std::map<std::string, int, std::less<>> toolStartLines;
  std::map<std::string, std::string, std::less<>> toolCallLabels;
  std::unique_ptr<std::map<std::string, int, std::less<>>> liveBodyHigh;
  std::unique_ptr<std::map<msgCacheKey, std::shared_ptr<const Rows>>> renderCache;

  // What a tool call's arguments give the three tool maps, kept by name and arguments so that a
  // rebuild of a long transcript does not parse every call's JSON again.
  struct toolArgFacts {
    std::string path;
    int offset = 0;
    std::string label;
  };
  std::unordered_map<std::string, toolArgFacts> toolArgMemo;

  // What the last build saw of one message. The content part (print, hash, calls, answers) follows
  // the message; the layout part says which cached rows it drew, valid while `cacheEpoch` stays.
  struct msgSlot {
    uint64_t print = 0;  // quickPrint of the message
    uint64_t hash = 0;   // hashMessage, computed when the message is first drawn
    bool hashed = false;
    bool hasCalls = false;
    std::vector<std::string> answers;  // call ids of its tool results
    bool drawn = false;
    msgCacheKey key;
    std::shared_ptr<const Rows> rows;
  };
  std::vector<msgSlot> slots;
  std::vector<uint64_t> prints;  // scratch of trackMessages
  std::unordered_map<std::string, int> answeredCount;  // call id -> results naming it
  BuiltTranscript built;
  size_t builtMessageRows = 0;  // rows of the messages; the live part follows them
  // Changes whenever cached rows may have gone (invalidation, shedding half the entries).
  uint64_t cacheEpoch = 0;
  uint64_t slotsEpoch = ~uint64_t{0};
};

uint64_t hashMessage(const provider::Message& message);
// A fast 64-bit fingerprint of what hashMessage reads, used to notice which messages changed
// since the last build without running the byte-at-a-time hash over the whole transcript.
uint64_t quickPrint(const provider::Message& message);
std::string sanitizeUserBubbleLine(std::string_view text);
std::string pathFromToolArgs(std::string_view arguments);
int offsetFromToolArgs(std::string_view arguments);

}  // namespace pellix::tui
