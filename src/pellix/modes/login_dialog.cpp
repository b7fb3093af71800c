/*
 * Walks the user through a login as a small state machine: choose a method, choose a provider,
 * wait, then see a result or setup notes. The dialog performs no login itself. HandleKey returns
 * an action telling the owner what to start or submit, and the owner reports back through
 * ShowWaiting, ShowInfo and ShowResult. Open must come first, since those three do nothing while
 * the step is closed. Render and HandleKey share cursor_ and the list from providersForMethod,
 * which is how a highlighted row maps to a provider.
 */
#include "pellix/modes/login_dialog.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "pellix/provider/auth/probe.h"
#include "pellix/provider/auth/store.h"
#include "pellix/provider/catalog.h"
#include "pellix/tui/sanitize.h"
#include "pellix/tui/styled.h"

namespace pellix::modes {

namespace auth = provider::auth;

namespace {

// Built on the first call and returned by reference; providersForMethod copies it before sorting.
const std::vector<std::string>& oauthProviders() {
  static const std::vector<std::string> ids{"anthropic", "openai-codex", "kimi", "github-copilot"};
  return ids;
}

// The ids whose status lines always show once any of them is logged in.
const std::vector<std::string>& mainProviders() {
  static const std::vector<std::string> ids{"anthropic", "openai", "openai-codex", "kimi",
                                            "deepseek",  "google", "github-copilot"};
  return ids;
}

}  // namespace

// Any method other than "oauth" is treated as an api key login. The result is ordered by display
// label, not by id, and the key handler and the renderer both index it, so they must obtain it
// from here in the same order.
std::vector<std::string> providersForMethod(const std::string& method) {
  std::vector<std::string> ids;
  if (method == "oauth") {
    ids = oauthProviders();
  } else {
    ids = auth::APIKeyProviders();
    std::set<std::string> seen(ids.begin(), ids.end());
    for (const auto& [id, cfg] : provider::CustomProviders()) {
      // insert reports false for an id already listed, so a custom provider that reuses a built-in
      // id appears once.
      if (seen.insert(id).second) ids.push_back(id);
    }
  }
  std::stable_sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) {
    return provider::ProviderLabel(a) < provider::ProviderLabel(b);
  });
  return ids;
}

void LoginDialog::Open(const std::string& home) {
  step_ = loginStep::method;
  method_.clear();
  provider_.clear();
  message_.clear();
  success_ = false;
  url_.clear();
  cursor_ = 0;
  infoTitle_.clear();
  infoLines_.clear();
  status_.clear();
  // Gives each selectable provider an empty status first, so that a failed load below still leaves
  // a complete map meaning "not logged in".
  for (const char* m : {"apikey", "oauth"}) {
    for (const auto& id : providersForMethod(m)) status_[id] = "";
  }
  auth::Store store(std::filesystem::path(home) / "auth.json");
  auto creds = store.Load();
  if (!creds) return;  // an unreadable file: every status stays empty
  for (const char* id : {"anthropic", "kimi", "deepseek", "google", "github-copilot"}) status_[id] = creds->Method(id);
  // One OpenAI record can hold both an api key and an OAuth login, so it is split over two ids.
  // With both present, "openai" shows as an api key and "openai-codex" as a subscription.
  status_["openai"] = creds->OpenAI.APIKey.empty() ? "" : "apikey";
  status_["openai-codex"] = creds->OpenAI.OAuth.has_value() ? "oauth" : "";
  for (const auto& [id, pc] : creds->AdditionalAPIKeyCreds) status_[id] = creds->Method(id);
}

void LoginDialog::ShowWaiting(const std::string& url) {
  // A URL that arrives after the user has dismissed the dialog must not reopen it; ShowInfo and
  // ShowResult keep the same rule.
  if (step_ == loginStep::closed) return;
  step_ = loginStep::waiting;
  url_ = url;
}

void LoginDialog::ShowInfo(const std::string& title, const std::vector<std::string>& lines) {
  if (step_ == loginStep::closed) return;
  step_ = loginStep::setup;
  infoTitle_ = title;
  infoLines_ = lines;
}

void LoginDialog::ShowResult(bool success, const std::string& message) {
  if (step_ == loginStep::closed) return;
  step_ = loginStep::result;
  success_ = success;
  message_ = tui::stripTerminalControls(message, false);  // a provider's words among it
}

// Moves the state machine by one key. An action with no field set means the owner has nothing to
// do; the step may still have changed.
loginDialogAction LoginDialog::HandleKey(const tui::Key& k) {
  loginDialogAction act;
  switch (step_) {
    case loginStep::closed:
      break;
    case loginStep::method:
      if (k.Kind == tui::KeyUp) {
        cursor_ = std::max(0, cursor_ - 1);
      } else if (k.Kind == tui::KeyDown) {
        cursor_ = std::min(1, cursor_ + 1);
      } else if (k.Kind == tui::KeyEnter) {
        // Row 0 is the api key and row 1 the subscription, matching the order of the rows array in
        // Render; change both together.
        method_ = cursor_ == 0 ? "apikey" : "oauth";
        step_ = loginStep::provider;
        // The same cursor serves the provider list next, so it has to start again from the top.
        cursor_ = 0;
      } else if (k.Kind == tui::KeyEscape) {
        step_ = loginStep::closed;
      }
      break;
    case loginStep::provider: {
      const auto ids = providersForMethod(method_);
      const int n = static_cast<int>(ids.size());
      if (k.Kind == tui::KeyUp) {
        if (cursor_ > 0) --cursor_;
      } else if (k.Kind == tui::KeyDown) {
        if (cursor_ < n - 1) ++cursor_;
      } else if (k.Kind == tui::KeyPageUp) {
        cursor_ = std::max(0, cursor_ - kPage);
      } else if (k.Kind == tui::KeyPageDown) {
        // The outer max covers an empty list, where n - 1 is -1, and keeps the cursor at 0.
        cursor_ = std::max(0, std::min(n - 1, cursor_ + kPage));
      } else if (k.Kind == tui::KeyEnter) {
        if (cursor_ >= 0 && cursor_ < n) {
          provider_ = ids[static_cast<size_t>(cursor_)];
          // The waiting step begins at once, before a URL is known. url_ stays empty after Open
          // until ShowWaiting supplies it.
          step_ = loginStep::waiting;
          act.Provider = provider_;
          if (method_ == "apikey") {
            act.StartAPIKey = true;
          } else {
            act.StartOAuth = true;
          }
        }
      } else if (k.Kind == tui::KeyEscape) {
        step_ = loginStep::closed;
      }
      break;
    }
    case loginStep::waiting:
      if (k.Kind == tui::KeyEscape) {
        step_ = loginStep::closed;
        // Dismissed is reported from this step alone, because here the owner has already been told
        // to start a login. Escape in the earlier steps just closes.
        act.Dismissed = true;
        if (codeEd_) codeEd_->Clear();
      } else if (codeEd_ && codeEd_->HandleKey(k)) {
        // An api key travels with its provider, while an authorization code is sent alone. Either
        // way the step stays at waiting until the owner reports an outcome.
        if (method_ == "apikey") {
          act.SubmitAPIKey = codeEd_->SubmitValue();
          act.Provider = provider_;
        } else {
          act.SubmitCode = codeEd_->SubmitValue();
        }
        codeEd_->Clear();
      }
      break;
    case loginStep::setup:
    case loginStep::result:
      // Whichever key arrives closes the dialog, and it is not passed on in the action.
      step_ = loginStep::closed;
      break;
  }
  return act;
}

// Returns nothing unless a main provider has a credential, even if some other provider does. With
// just deepseek logged in, the result is seven main lines and a blank separator, eight rows in
// all.
std::vector<std::string> LoginDialog::renderStatusLines(const tui::Theme& theme) const {
  const auto statusOf = [&](const std::string& id) {
    auto it = status_.find(id);
    return it == status_.end() ? std::string() : it->second;
  };
  const auto& main = mainProviders();
  if (std::none_of(main.begin(), main.end(), [&](const std::string& id) { return !statusOf(id).empty(); })) return {};
  const auto line = [&](const std::string& id) {
    const std::string st = statusOf(id);
    const std::string label = provider::ProviderLabel(id);
    if (st == "apikey") return "  " + theme.FG256(theme.Tool, "✓") + " " + theme.FG256(theme.Muted, label + ": api key");
    if (st == "oauth") {
      return "  " + theme.FG256(theme.Tool, "✓") + " " + theme.FG256(theme.Muted, label + ": subscription");
    }
    return "  " + theme.FG256(theme.Muted, "–") + " " + theme.FG256(theme.Muted, label + ": not logged in");
  };
  std::vector<std::string> out;
  for (const auto& id : main) out.push_back(line(id));
  const std::set<std::string> shown(main.begin(), main.end());
  // Looking through the api key list is enough for the extras, since the ids of the subscription
  // list are all among the main ones.
  for (const auto& id : providersForMethod("apikey")) {
    if (!shown.contains(id) && !statusOf(id).empty()) out.push_back(line(id));
  }
  out.emplace_back();
  return out;
}

// Created on demand because the editor's prompt bar needs a theme, which is first at hand when
// drawing.
tui::Editor& LoginDialog::codeField(const tui::Theme& theme) {
  if (!codeEd_) codeEd_ = tui::NewEditor(theme.AccentBar(theme.Accent));
  return *codeEd_;
}

// Shared by Render and CursorPos so both count the same number of URL rows for a given width.
// Widths under 22 still wrap at 20.
std::vector<std::string> LoginDialog::urlPieces(int width) const {
  return tui::WrapANSILine(url_, std::max(width - 2, 20));
}

// Drawing is not free of side effects: it can clamp cursor_, create the code editor and set its
// mask.
std::vector<std::string> LoginDialog::Render(int width, const tui::Theme& theme) {
  std::vector<std::string> out;
  const auto muted = [&](const std::string& s) { return theme.FG256(theme.Muted, s); };
  switch (step_) {
    case loginStep::closed:
      return out;
    case loginStep::method: {
      out.push_back(frameHeader("login", width, theme));
      for (auto& l : renderStatusLines(theme)) out.push_back(std::move(l));
      out.push_back(muted("choose login method (↑/↓, enter, esc to cancel):"));
      const std::string rows[2] = {
          "  api key",
          "  subscription (claude pro/max - chatgpt plus/pro - chatgpt codex - kimi code - github copilot)"};
      for (int i = 0; i < 2; ++i) out.push_back(i == cursor_ ? theme.PadHighlight(rows[i], width) : muted(rows[i]));
      break;
    }
    case loginStep::provider: {
      out.push_back(frameHeader("login - " + method_, width, theme));
      for (auto& l : renderStatusLines(theme)) out.push_back(std::move(l));
      out.push_back(muted("pick a provider (↑/↓, enter, esc to cancel)"));
      const auto ids = providersForMethod(method_);
      const int n = static_cast<int>(ids.size());
      int start = 0;
      int end = n;
      if (n > kPage) {
        cursor_ = std::clamp(cursor_, 0, n - 1);
        // Integer division snaps to the start of the page holding the cursor, so the list turns by
        // whole pages. If kPage were 10, cursor 23 of 25 would show rows 20 to 24.
        start = cursor_ / kPage * kPage;
        end = std::min(n, start + kPage);
      }
      for (int i = start; i < end; ++i) {
        const std::string& id = ids[static_cast<size_t>(i)];
        auto st = status_.find(id);
        const std::string s = st == status_.end() ? "" : st->second;
        std::string suffix;
        // A suffix appears when the provider already has a credential of the other kind; one of
        // the same kind gets no mark in this list.
        if (method_ == "oauth" && s == "apikey") suffix = "  (api key configured)";
        if (method_ == "apikey" && s == "oauth") suffix = "  (subscription configured)";
        const std::string label = "  " + provider::ProviderLabel(id);
        if (i == cursor_) {
          out.push_back(theme.PadHighlight(label + suffix, width));
        } else {
          out.push_back(muted(label) + (suffix.empty() ? "" : theme.FG256(theme.Accent, suffix)));
        }
      }
      if (n > kPage) out.push_back(muted("  (" + std::to_string(cursor_ + 1) + "/" + std::to_string(n) + ")"));
      break;
    }
    case loginStep::waiting: {
      out.push_back(frameHeader("login - " + method_ + " - " + provider::ProviderLabel(provider_), width, theme));
      out.push_back(muted("open this URL in a browser:"));
      for (const auto& p : urlPieces(width)) out.push_back(theme.FG256(theme.Accent, p));
      out.emplace_back();
      const bool key = method_ == "apikey";
      out.push_back(muted(key ? "or paste the api key here:"
                              : "paste the authorization code (or full redirect URL / code#state):"));
      // One editor serves both methods, so the mask is set on each draw rather than once at
      // creation; otherwise a code field could inherit the hidden state of an earlier key field.
      codeField(theme).Mask = key;  // a key typed here never shows (nor stays in scrollback)
      for (auto& r : codeField(theme).Render(width - 2).Rows) out.push_back(std::move(r));
      out.emplace_back();
      out.push_back(muted(key ? "enter submits - esc cancels - a key entered on the page also works"
                              : "enter submits - esc cancels - waiting for browser callback in background"));
      break;
    }
    case loginStep::setup:
      out.push_back(frameHeader(infoTitle_.empty() ? "login - setup" : infoTitle_, width, theme));
      for (const auto& l : infoLines_) out.push_back(l);
      out.emplace_back();
      out.push_back(muted("press any key to close"));
      break;
    case loginStep::result:
      out.push_back(frameHeader(success_ ? "login - success" : "login - failed", width, theme));
      // Wrapped, not cut: the whole reason is the point of this step.
      const auto wrapped = [&](int colour, const std::string& text) {
        for (const auto& l : tui::WrapANSILine(text, std::max(width - 2, 20))) out.push_back(theme.FG256(colour, l));
      };
      if (success_) {
        wrapped(theme.Tool, "logged in to " + provider::ProviderLabel(provider_) + " via " + method_);
        // A login can succeed and still carry a message, which is then drawn in the error colour
        // below the success line.
        if (!message_.empty()) wrapped(theme.Error, message_);
      } else {
        wrapped(theme.Error, message_);
      }
      out.push_back(muted("press any key to close"));
      break;
  }
  out.push_back(frameRule(width, theme));
  return out;
}

// Returns {-1, -1} when there is no field to type in, including before the first draw of the
// waiting step. The URL rows push the field down, so width must be the one given to Render.
std::pair<int, int> LoginDialog::CursorPos(int width) {
  if (step_ != loginStep::waiting || !codeEd_) return {-1, -1};
  const tui::EditorRender r = codeEd_->Render(width - 2);
  return {r.CursorRow + static_cast<int>(urlPieces(width).size()) + 5, r.CursorCol};
}

DialogCursor LoginDialog::Cursor(int width) {
  const auto [row, col] = CursorPos(width);
  if (row < 0) return DialogCursor{};  // no cursor of its own: the prompt editor keeps it
  return DialogCursor{.mode = DialogCursor::At, .row = row, .col = col};
}

}  // namespace pellix::modes
