// The login, logout, model and rescue piece of the interactive session: its four dialogs, the
// login and logout flows behind them, the model swap, resuming a chosen session, and the rescue
// classification a failed turn is checked with. attachLoginModel installs it on a session.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pellix/modes/interactive.h"
#include "pellix/modes/login_dialog.h"
#include "pellix/modes/logout_dialog.h"
#include "pellix/modes/model_dialog.h"
#include "pellix/modes/rescue_dialog.h"
#include "pellix/provider/auth/login_manager.h"

namespace pellix::modes {

// A provider's setup note for the login dialog, for providers a key alone does not serve.
struct providerSetupNote {
  std::string title;
  std::vector<std::string> lines;
};
// Its address is the provider section of the README installed in the harness home's "docs" folder
// (`home` empty: written as $PELLIX_HOME).
std::optional<providerSetupNote> providerSetupInfo(const std::string& provider, const std::string& home = {});

// The logout menu's rows for what is stored.
std::vector<logoutItem> logoutItemsFor(const provider::auth::Credentials& creds);
// The ids a logout target names, in clearing order; none when the target is unknown. Every
// target the menu offers for `creds` is known here, and "all" covers every row the menu shows.
std::optional<std::vector<std::string>> logoutTargetsFor(const std::string& target,
                                                         const provider::auth::Credentials& creds);

class loginModelPiece {
 public:
  explicit loginModelPiece(Interactive& s) : s_(s) {}

  // Login.
  void openLogin(const std::string& home);
  void startAPIKeyFlow(const std::string& provider);
  void startOAuthFlow(const std::string& provider);
  void submitManualOAuthCode(const std::string& code);
  // A pasted API key for `provider`: tried and saved on a task; only a failure comes back here.
  void submitAPIKey(const std::string& provider, const std::string& key);
  void handleAuthEvent(const provider::auth::Event& ev);
  // Logout.
  void openLogoutDialog();
  void doLogout(const std::string& target);
  // Models.
  void openModelDialog(const std::string& preselect = "");
  bool swapModel(const std::string& provider, const std::string& model, const BuildAgentForFunc& builder,
                 bool rescue);
  // Sessions.
  void applySessionSelection(const std::string& path);
  // Rescue: the reason when another model may help, and opening the dialog (`mu` held).
  std::optional<std::string> rescueReason(const talmo::base::Error& err);
  void openRescue(const RescueRequest& req);

  // The dialogs' key handling (Ctrl+C closes each before it sees the key).
  bool loginKey(const tui::Key& k);
  bool modelKey(const tui::Key& k);
  bool logoutKey(const tui::Key& k);
  bool rescueKey(const tui::Key& k);

  // The login, model and logout dialogs are read and changed only under the session's `mu`
  // (the redraw holds it too), whichever task opens them or reports into them; the rescue
  // dialog has its own lock.
  LoginDialog login;
  ModelDialog model;
  LogoutDialog logout;
  RescueDialog rescue;

 private:
  void setStatusErr(const std::string& text);

  Interactive& s_;
  std::string rescueFailedProvider_;  // under the session's `mu`
};

// Creates the piece, puts its dialogs into their slots and fills its hooks.
void attachLoginModel(Interactive& s);

}  // namespace pellix::modes
