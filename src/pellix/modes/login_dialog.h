// The login dialog: the method step (API key or subscription), the provider step, the waiting
// step that shows the login URL and takes a pasted key or authorization code, the setup step for
// providers that need more than a key, and the result step. It starts no login itself: its keys
// return an action, and the login flows move it on with ShowWaiting, ShowInfo and ShowResult.
// Keys, flows and redraws all reach it on the session's loop task, so it has no lock.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pellix/modes/dialog_frame.h"
#include "pellix/tui/editor.h"
#include "pellix/tui/keys.h"
#include "pellix/tui/theme.h"

namespace pellix::modes {

enum class loginStep { closed = 0, method, provider, waiting, setup, result };

struct loginDialogAction {
  bool StartAPIKey = false;
  bool StartOAuth = false;
  std::string Provider;
  std::string SubmitCode;    // pasted in a subscription login
  std::string SubmitAPIKey;  // pasted in an API-key login (for Provider)
  bool Dismissed = false;    // a waiting login was closed: it takes no later input
};

// The providers offered for a method ("oauth", else the API-key list with the user-defined
// providers), sorted by their labels as bytes.
std::vector<std::string> providersForMethod(const std::string& method);

class LoginDialog : public Dialog {
 public:
  static constexpr int kPage = 8;

  // Opens at the method step; the status marks come from "auth.json" under `home`.
  void Open(const std::string& home);
  void Close() { step_ = loginStep::closed; }
  bool Active() const override { return step_ != loginStep::closed; }
  loginDialogAction HandleKey(const tui::Key& k);
  std::vector<std::string> Render(int width, const tui::Theme& theme) override;
  DialogCursor Cursor(int width) override;
  // (row, column) of the code field's cursor in the padded rows, or (-1, -1).
  std::pair<int, int> CursorPos(int width);

  // The flows' moves; each does nothing while the dialog is closed.
  void ShowWaiting(const std::string& url);
  void ShowInfo(const std::string& title, const std::vector<std::string>& lines);
  void ShowResult(bool success, const std::string& message);

  // The status block of the method and provider steps (empty when nothing main is logged in).
  std::vector<std::string> renderStatusLines(const tui::Theme& theme) const;

  loginStep step() const { return step_; }
  const std::string& method() const { return method_; }
  const std::string& provider() const { return provider_; }
  const std::string& message() const { return message_; }
  bool success() const { return success_; }
  const std::string& url() const { return url_; }
  int cursor() const { return cursor_; }
  const std::map<std::string, std::string>& status() const { return status_; }
  bool hasCodeField() const { return codeEd_.has_value(); }

 private:
  std::vector<std::string> urlPieces(int width) const;
  tui::Editor& codeField(const tui::Theme& theme);

  loginStep step_ = loginStep::closed;
  std::string method_;
  std::string provider_;
  std::string message_;
  bool success_ = false;
  std::string url_;
  int cursor_ = 0;
  std::optional<tui::Editor> codeEd_;  // made on the first waiting step drawn; kept for good
  std::string infoTitle_;
  std::vector<std::string> infoLines_;
  std::map<std::string, std::string> status_;
};

}  // namespace pellix::modes
