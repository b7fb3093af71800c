// The shell's authentication hook: makes sure the repository of the current directory holds a
// working login for a server (the saved one when that server still accepts it, else a browser
// device login) and is bound to a server project, both saved in its ".talmo" directory.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_mapping.h"
#include "base/sync.h"
#include "cliauth/client.h"
#include "proofclient/client.h"
#include "proofstate/repository.h"

namespace talmo::cmd {

// A project as the server lists it.
struct ServerProject {
  std::string ID;
  std::string Name;
};

template <class IO>
void mapping(IO& io, ServerProject& p) {
  io.record("cmd.ServerProject");
  io.member("id", p.ID);
  io.member("name", p.Name);
}

// The body that creates a project for a repository.
struct NewServerProject {
  std::string Description;
  std::string Type;
  std::string Language;
  std::string Name;
};

template <class IO>
void mapping(IO& io, NewServerProject& p) {
  io.record("cmd.NewServerProject", base::json::write_only);
  io.member("description", p.Description);
  io.member("type", p.Type);
  io.member("language", p.Language);
  io.member("name", p.Name);
}

// The language tag a created project carries: the one this program is written in.
inline constexpr std::string_view kProjectLanguage = "cpp";

// Logs the repository of the current directory in for `gatewayURL` and binds it to a project.
// The device-login prompts go to `out` (standard output for the hook).
base::Result<void> ensureShellAuthentication(const base::Context& ctx, std::string_view gatewayURL,
                                             std::ostream& out);
base::Result<void> ensureShellAuthentication(const base::Context& ctx, std::string_view gatewayURL);

// At most two servers, trimmed and without trailing "/": TALMO_SERVER_URL when set, then the
// gateway when set and different.
std::vector<std::string> shellServerCandidates(std::string_view gatewayURL);

// Who `token` belongs to on `serverURL`, with a proof API client bound to both. A blank token
// fails with "no saved RERUZODAROV login".
struct ShellLogin {
  std::string UserID;
  std::string Name;
  proofclient::Client Client;
};
base::Result<ShellLogin> validateShellToken(const base::Context& ctx, std::string_view serverURL,
                                            std::string_view token);

// Binds `repo` to the server project it is bound to already, else the one named like its
// directory, else a new one; records the server and `userID` in the binding.
base::Result<void> ensureShellProjectBinding(const base::Context& ctx, const proofstate::Repository& repo,
                                             const proofclient::Client& client, std::string_view serverURL,
                                             std::string_view userID, std::ostream& out);

// The options the shell login makes its device-login clients with; tests replace the clock and
// the sleeper here.
cliauth::Options& ShellDeviceLoginOptions();

}  // namespace talmo::cmd
