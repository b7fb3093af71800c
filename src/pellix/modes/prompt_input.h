// The prompt editor's helpers: prompt history on Up and Down, Tab completion of a path at the end
// of the input, the clipboard key, clipboard image markers turned into image blocks at
// submission, and the two suggesters with the slash commands they lead to. attachPromptInput
// installs all of it into a session's hooks.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pellix/modes/file_suggest.h"
#include "pellix/modes/slash_suggest.h"
#include "pellix/provider/message.h"
#include "pellix/tui/editor.h"
#include "pellix/tui/keys.h"

namespace pellix::modes {

class Interactive;

// An image attached to the input being typed; `Marker` stands for it in the text.
struct clipboardImageAttachment {
  std::string Marker;
  provider::ImageBlock Image;
};

// The session's prompt-input state. Its lock is taken inside the session's `mu` where both are
// held (the redraw), never the other way round.
struct promptInput {
  std::mutex mu;
  fileSuggester fileSuggest;  // under mu
  slashSuggester suggest;     // under mu
  std::vector<clipboardImageAttachment> clipboardImages;  // loop
};

void attachPromptInput(Interactive& s);

// --- history ---

// The texts of a message's text blocks, one "\n" between them.
std::string userMessageText(const provider::Message& m);
// The user prompts of the transcript, oldest first: no hidden tool-image notes, no blank ones.
std::vector<std::string> inputHistory(const std::vector<provider::Message>& transcript);
std::vector<std::string> inputHistory(Interactive& s);
// Up and Down at the editor's edge; false when the key is declined.
bool handleInputHistoryKey(Interactive& s, const tui::Key& k);

// --- path completion ---

struct pathTabTarget {
  std::string dir;     // the directory to list
  std::string base;    // the partial name being completed
  std::string prefix;  // the token as typed without its base
};

bool looksLikePathToken(std::string_view token);
// Directory part (with its trailing "/") and base; "." for a text without "/".
std::pair<std::string, std::string> splitDirBase(std::string_view path);
// None when the home directory is needed and unknown.
std::optional<pathTabTarget> resolvePathTabToken(std::string_view token, const std::string& cwd);
// Completes the last token of the editor's whole input; true when the Tab is used up.
bool tryPathTabCompleteEditor(tui::Editor* ed, const std::string& cwd);

// --- clipboard ---

void pasteClipboard(Interactive& s);
// Every occurrence of the marker removed, with one neighbouring blank where it stood between
// words or at a line's edge.
std::string removeClipboardMarker(std::string_view text, std::string_view marker);
// The prompt text and the images whose markers it still holds.
std::pair<std::string, std::vector<provider::ImageBlock>> preparePromptWithClipboardImages(
    const std::string& text, const std::vector<clipboardImageAttachment>& attachments);

// --- slash commands ---

// The /study prompt for a file or directory argument (may be empty).
std::string buildStudyPrompt(std::string_view arg, const std::string& cwd);

}  // namespace pellix::modes
