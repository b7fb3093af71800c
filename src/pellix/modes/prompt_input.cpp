/*
 * Provides the editing aids around the prompt: recall of earlier prompts, path completion, image
 * markers, the study prompt and the two suggestion lists. `attachPromptInput` creates the shared
 * state and installs hooks on the session, through which the other functions are reached, apart
 * from the study prompt builder. Suggester state is guarded by `p.mu` and is brought up to date
 * with the session's settings before a list is queried or drawn. The redraw takes `p.mu` while
 * already holding the session's `mu`, so code here lets go of `p.mu` before locking the session.
 */
#include "pellix/modes/prompt_input.h"

#include <algorithm>
#include <filesystem>

#include "base/fs.h"
#include "base/text.h"
#include "pellix/modes/commands.h"
#include "pellix/modes/interactive.h"
#include "pellix/modes/text.h"
#include "pellix/tools/sandbox.h"

namespace pellix::modes {

namespace stdfs = std::filesystem;
namespace text = talmo::base::text;

// --- history ---

std::string userMessageText(const provider::Message& m) { return assistantText(m); }

// Keeps the order of the transcript, oldest first, and skips hidden and blank messages. The text
// is stored untrimmed, so a recalled prompt comes back with its own spacing.
std::vector<std::string> inputHistory(const std::vector<provider::Message>& transcript) {
  std::vector<std::string> out;
  for (const auto& m : transcript) {
    if (m.role != provider::kRoleUser || isHiddenTranscriptMessage(m)) continue;
    std::string t = userMessageText(m);
    if (text::TrimSpace(t).empty()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> inputHistory(Interactive& s) {
  const std::shared_ptr<core::Agent> a = s.Agent();
  if (!a) return {};
  return inputHistory(a->Messages());
}

// A negative index means no browsing, and an index equal to the entry count means the empty line
// after the newest entry. With 3 entries, the first Up sets 3 and steps to 2, the newest; another
// Up shows 1; Down twice goes to 2, then to 3, which clears the editor. Up at 0 stays on the
// oldest entry.
bool handleInputHistoryKey(Interactive& s, const tui::Key& k) {
  if (k.Kind != tui::KeyUp && k.Kind != tui::KeyDown) return false;
  // Browsing starts from an empty editor, so typed text is not overwritten. Once the index is set,
  // the recalled text no longer blocks further steps.
  if (s.inputHistoryIndex < 0 && !s.ed.IsEmpty()) return false;
  const std::vector<std::string> hist = inputHistory(s);
  if (hist.empty()) return false;
  const int n = static_cast<int>(hist.size());
  if (s.inputHistoryIndex < 0) {
    if (k.Kind == tui::KeyDown) return false;
    s.inputHistoryIndex = n;
  }
  // The transcript may have shrunk (a /clear, a compaction) since browsing began.
  s.inputHistoryIndex = std::min(s.inputHistoryIndex, n);
  if (k.Kind == tui::KeyUp) {
    if (s.inputHistoryIndex > 0) --s.inputHistoryIndex;
  } else if (s.inputHistoryIndex < n) {
    ++s.inputHistoryIndex;
  }
  if (s.inputHistoryIndex < n) {
    s.ed.SetValue(hist[static_cast<size_t>(s.inputHistoryIndex)]);
  } else {
    s.ed.Clear();
  }
  return true;
}

// --- path completion ---

bool looksLikePathToken(std::string_view t) {
  return t.starts_with("~") || t.starts_with("/") || t.starts_with("./") || t.starts_with("../") ||
         t.find('/') != std::string_view::npos;
}

// The slash stays with the directory part: "src/ma" gives "src/" and "ma", "/etc" gives "/" and
// "etc", and "src/" gives an empty base, which matches each name that isn't hidden.
std::pair<std::string, std::string> splitDirBase(std::string_view p) {
  if (p.empty()) return {".", ""};
  const size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(p)};
  return {std::string(p.substr(0, slash + 1)), std::string(p.substr(slash + 1))};
}

// Separates the directory to list from the text to put back, so a completion keeps the user's own
// spelling. With home /home/u, "~/do" lists "/home/u/", matches "do" and keeps the prefix "~/".
// Returns nothing when the home directory is needed but unknown.
std::optional<pathTabTarget> resolvePathTabToken(std::string_view token, const std::string& cwd) {
  const auto home = []() -> std::optional<std::string> {
    auto h = talmo::base::fs::HomeDir();
    if (!h || h->empty()) return std::nullopt;
    return h->string();
  };
  if (token == "~") {
    auto h = home();
    if (!h) return std::nullopt;
    return pathTabTarget{*h, "", "~/"};
  }
  std::string expanded(token);
  if (token.starts_with("~/")) {
    auto h = home();
    if (!h) return std::nullopt;
    expanded = *h + std::string(token.substr(1));
  }
  auto [dir, base] = splitDirBase(expanded);
  if (!stdfs::path(dir).is_absolute()) dir = (stdfs::path(cwd) / dir).string();
  // Expansion changes just the front of the token, so the base is still its ending and its length
  // can be taken off the original token.
  std::string prefix(token.substr(0, token.size() - base.size()));
  return pathTabTarget{std::move(dir), std::move(base), std::move(prefix)};
}

// False means the text does not end in a path token and the key is free for other uses. True means
// the key was dealt with, even if the text stays as it was because the directory can't be read,
// nothing matches or the matches share no longer prefix.
bool tryPathTabCompleteEditor(tui::Editor* ed, const std::string& cwd) {
  if (ed == nullptr) return false;
  const std::string input = ed->Value();
  const size_t cut = input.find_last_of(" \t\n");
  const size_t start = cut == std::string::npos ? 0 : cut + 1;
  const std::string_view token = std::string_view(input).substr(start);
  if (token.empty() || !looksLikePathToken(token)) return false;
  const auto target = resolvePathTabToken(token, cwd);
  if (!target) return true;

  std::error_code ec;
  stdfs::directory_iterator it(target->dir, ec);
  if (ec) return true;
  std::vector<std::pair<std::string, bool>> cands;
  const bool hidden = target->base.starts_with(".");
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return true;
    std::string name = it->path().filename().string();
    if (!name.starts_with(target->base)) continue;
    if (name.starts_with(".") && !hidden) continue;
    // A separate error code keeps a failed type check from ending the listing; that entry is then
    // treated as a non-directory.
    std::error_code dec;
    cands.emplace_back(std::move(name), it->is_directory(dec));
  }
  if (cands.empty()) return true;
  std::string completion;
  if (cands.size() == 1) {
    completion = cands[0].first + (cands[0].second ? "/" : "");
  } else {
    // Several matches are cut to their longest common prefix: "main.cpp" and "main.h" for "ma"
    // give "main.". No slash is added here, since the name may not be complete yet.
    completion = cands[0].first;
    for (const auto& c : cands) {
      size_t n = 0;
      while (n < completion.size() && n < c.first.size() && completion[n] == c.first[n]) ++n;
      completion.resize(n);
    }
    if (completion.size() <= target->base.size()) return true;
  }
  // The token reaches to the end of the input, so nothing after it is lost.
  ed->SetValue(input.substr(0, start) + target->prefix + completion);
  return true;
}

// --- clipboard ---

void pasteClipboard(Interactive& s) {
  std::lock_guard lk(s.mu);
  s.statusErr = "clipboard does not contain an image";
  s.statusOK.clear();
}

// Takes out each occurrence with at most one neighbouring blank, so no doubled or dangling space
// is left. With marker "[x]", "a [x] b" becomes "a b", "a [x]" becomes "a", and "a[x]b" becomes
// "ab".
std::string removeClipboardMarker(std::string_view in, std::string_view marker) {
  std::string t(in);
  // An empty marker would be found at position 0 on each pass, and the loop would not end.
  if (marker.empty()) return t;
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  const auto lineBreak = [](char c) { return c == '\n' || c == '\r'; };
  for (size_t pos = t.find(marker); pos != std::string::npos; pos = t.find(marker)) {
    const size_t after = pos + marker.size();
    const bool blankBefore = pos > 0 && blank(t[pos - 1]);
    const bool lineStart = pos == 0 || lineBreak(t[pos - 1]);
    const bool blankAfter = after < t.size() && blank(t[after]);
    const bool lineEnd = after == t.size() || lineBreak(t[after]);
    if ((blankBefore || lineStart) && blankAfter) {
      t.erase(pos, marker.size() + 1);
    } else if (blankBefore && lineEnd) {
      t.erase(pos - 1, marker.size() + 1);
    } else {
      t.erase(pos, marker.size());
    }
  }
  return t;
}

// An image is sent if its marker is still in the text, so deleting the marker drops the image.
// Images follow the order of the attachments, not of the markers. If two attachments share a
// marker, the first removes it and the second is skipped.
std::pair<std::string, std::vector<provider::ImageBlock>> preparePromptWithClipboardImages(
    const std::string& in, const std::vector<clipboardImageAttachment>& attachments) {
  // Without attachments the prompt is returned untouched; otherwise it is trimmed at the end.
  if (attachments.empty()) return {in, {}};
  std::string t = in;
  std::vector<provider::ImageBlock> images;
  for (const auto& a : attachments) {
    if (a.Marker.empty() || t.find(a.Marker) == std::string::npos) continue;
    t = removeClipboardMarker(t, a.Marker);
    images.push_back(a.Image);
  }
  return {std::string(text::TrimSpace(t)), std::move(images)};
}

// --- study prompt ---

std::string buildStudyPrompt(std::string_view arg, const std::string& cwd) {
  const std::string a(text::TrimSpace(arg));
  if (a.empty()) return "Read and understand everything in the current directory.";
  const stdfs::path target = stdfs::path(a).is_absolute() ? stdfs::path(a) : stdfs::path(cwd) / a;
  std::string shown = a;
  const auto clean = [](const stdfs::path& p) {
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return stdfs::path(s);
  };
  // The comparison works on the path text and does not resolve links. With cwd /w/p,
  // "/w/p/src/a.c" is shown as "src/a.c", while "/w/q" yields "../q" and so stays as typed.
  const std::string rel = clean(target).lexically_relative(clean(cwd)).string();
  if (!rel.empty() && !rel.starts_with("..")) shown = rel;
  std::error_code ec;
  const auto st = stdfs::status(target, ec);
  // A path that is missing or can't be examined gets the directory wording.
  if (ec || !stdfs::exists(st) || stdfs::is_directory(st)) {
    return "Read and understand everything in the directory " + shown + ".";
  }
  return "Read and understand the file " + shown + ".";
}

// --- installing ---

namespace {

// The suggesters follow the session before each use: its directory, settings, sandbox and the
// extensions' commands. `p.mu` held.
void syncSuggestersLocked(Interactive& s, promptInput& p) {
  p.fileSuggest.SetCWD(s.cfg.CWD);
  p.fileSuggest.SetRecursive(s.cfg.RecursiveFileSuggest.value_or(false));
  p.fileSuggest.SetRespectGitignore(s.cfg.RespectGitignore.value_or(true));
  p.suggest.SetJailed(s.cfg.Sandbox && s.cfg.Sandbox->Locked());
  std::vector<slashCommand> extra;
  if (s.hooks.extensionCommands) {
    // The hook runs with `p.mu` held, and during a redraw with the session's `mu` as well, so it
    // must not wait for another thread that needs either.
    for (const auto& c : s.hooks.extensionCommands()) {
      const bool blank = text::TrimSpace(c.Description).empty();
      extra.push_back(slashCommand{"/" + c.Name, blank ? "(" + c.Extension + ")" : c.Description, false});
    }
  }
  p.suggest.SetExtra(std::move(extra));
}

// Removes the file query being typed: "see @src/ma" becomes "see ". Text without an "@" is
// returned whole.
std::string cutAtLastAt(const std::string& v) {
  const size_t at = v.rfind('@');
  return at == std::string::npos ? v : v.substr(0, at);
}

// An empty result marks a key the list does not handle; a value means it was consumed. Enter
// without a selection is passed on, whereas Tab without one is consumed and changes nothing.
std::optional<bool> slashKey(Interactive& s, promptInput& p, const base::Context& ctx, const tui::Key& k) {
  const std::string input = s.ed.Value();
  std::unique_lock lk(p.mu);
  switch (k.Kind) {
    case tui::KeyEnter: {
      const std::string sel = p.suggest.Selection(input);
      if (sel.empty()) return std::nullopt;
      p.suggest.Reset();
      // Released before the wait and the command, since both may involve a redraw that needs
      // `p.mu`, and since the error path locks the session's `mu`, which the redraw takes first.
      lk.unlock();
      s.ed.Clear();
      // Chosen from the list or typed out, a command that must not overlap a turn waits alike.
      if (slashNeedsIdle(sel) && !s.cancelAndWaitForIdle()) {
        std::lock_guard slk(s.mu);
        s.statusErr = sel + ": the current turn did not stop; try again";
        s.statusOK.clear();
        return false;
      }
      return s.hooks.runSlash ? s.hooks.runSlash(ctx, sel) : false;
    }
    case tui::KeyTab: {
      const std::string sel = p.suggest.Selection(input);
      if (!sel.empty()) {
        p.suggest.Reset();
        lk.unlock();
        s.ed.SetValue(sel);
      }
      return false;
    }
    case tui::KeyEscape:
      p.suggest.Reset();
      lk.unlock();
      s.ed.Clear();
      return false;
    case tui::KeyUp:
    case tui::KeyDown:
    case tui::KeyPageUp:
    case tui::KeyPageDown:
      p.suggest.Refresh(input);
      if (k.Kind == tui::KeyUp) p.suggest.Up();
      if (k.Kind == tui::KeyDown) p.suggest.Down();
      if (k.Kind == tui::KeyPageUp) p.suggest.PageUp();
      if (k.Kind == tui::KeyPageDown) p.suggest.PageDown();
      return false;
    default:
      return std::nullopt;
  }
}

// Follows the same convention as `slashKey`, but Enter without an entry is consumed here instead
// of being passed on. Choosing an entry replaces the query after the last "@": "see @ma" with
// "src/main.c" becomes "see [file:src/main.c] ", and a directory gets a "dir:" chip with a closing
// slash.
std::optional<bool> fileKey(Interactive& s, promptInput& p, const tui::Key& k) {
  const std::string input = s.ed.Value();
  std::unique_lock lk(p.mu);
  switch (k.Kind) {
    case tui::KeyEnter: {
      const auto e = p.fileSuggest.SelectedEntry(input);
      if (!e) return false;
      p.fileSuggest.Reset();
      lk.unlock();
      const std::string chip = e->isDir ? "[dir:" + e->rel + "/]" : "[file:" + e->rel + "]";
      s.ed.SetValue(cutAtLastAt(input) + chip + " ");
      return false;
    }
    case tui::KeyEscape:
      p.fileSuggest.Reset();
      lk.unlock();
      s.ed.SetValue(cutAtLastAt(input));
      return false;
    case tui::KeyUp:
    case tui::KeyDown:
      p.fileSuggest.Refresh(input);
      if (k.Kind == tui::KeyUp) {
        p.fileSuggest.Up();
      } else {
        p.fileSuggest.Down();
      }
      return false;
    case tui::KeyLeft:
    case tui::KeyRight: {
      p.fileSuggest.Refresh(input);
      const bool changed = k.Kind == tui::KeyLeft ? p.fileSuggest.Left() : p.fileSuggest.Right();
      lk.unlock();
      // The query is cleared just when the move reports a change, and after `p.mu` has been
      // released.
      if (changed) s.clearFileSuggestQuery();
      return false;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

// The hooks hold references to the session and to the state created here, so both must outlive
// them. A second call destroys the earlier state and, in the same call, replaces the hooks that
// refer to it.
void attachPromptInput(Interactive& s) {
  s.promptInput_ = std::make_unique<promptInput>();
  promptInput& p = *s.promptInput_;
  {
    std::lock_guard lk(p.mu);
    syncSuggestersLocked(s, p);
  }
  InteractiveHooks& h = s.hooks;
  h.runSlash = [&s](const base::Context& ctx, const std::string& line) { return s.runSlash(ctx, line); };
  // Slash commands are asked first and win if both lists are active. `suggestions` tests in the
  // same order, so the list drawn is the one that gets the keys.
  h.suggesterShowing = [&s, &p](const std::string& input) {
    std::lock_guard lk(p.mu);
    syncSuggestersLocked(s, p);
    if (p.suggest.Active(input)) return SuggestKind::Slash;
    if (p.fileSuggest.Active(input)) return SuggestKind::File;
    return SuggestKind::None;
  };
  h.suggesterKey = [&s, &p](const base::Context& ctx, const tui::Key& k, SuggestKind kind) -> std::optional<bool> {
    if (kind == SuggestKind::Slash) return slashKey(s, p, ctx, k);
    if (kind == SuggestKind::File) return fileKey(s, p, k);
    return std::nullopt;
  };
  h.inputHistoryKey = [&s](const tui::Key& k) { return handleInputHistoryKey(s, k); };
  h.pathTabComplete = [&s] { return tryPathTabCompleteEditor(&s.ed, s.cfg.CWD); };
  h.pasteClipboard = [&s] { pasteClipboard(s); };
  h.preparePrompt = [&p](const std::string& t) { return preparePromptWithClipboardImages(t, p.clipboardImages); };
  h.dropClipboardImages = [&p] { p.clipboardImages.clear(); };
  h.resetSuggesters = [&p] {
    std::lock_guard lk(p.mu);
    p.suggest.Reset();
    p.fileSuggest.Reset();
  };
  // Called by the redraw with the session's `mu` held.
  h.suggestions = [&s, &p](const std::string& input, int width, const tui::Theme& theme) {
    std::lock_guard lk(p.mu);
    syncSuggestersLocked(s, p);
    if (p.suggest.Active(input)) return p.suggest.Render(input, width, theme);
    return p.fileSuggest.Render(input, width, theme);
  };
  // The next sync sets the directory from `s.cfg.CWD` again, so this value lasts only if the
  // session's setting agrees with it.
  h.fileSuggesterCWD = [&p](const std::string& cwd) {
    std::lock_guard lk(p.mu);
    p.fileSuggest.Reset();
    p.fileSuggest.SetCWD(cwd);
  };
}

}  // namespace pellix::modes
