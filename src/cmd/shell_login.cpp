/*
 * Signs the repository of the current directory in to a server and ties it to a project there.
 * Control starts in ensureShellAuthentication, which walks the servers from shellServerCandidates
 * in order, first with the saved token and then, if none was accepted, with a browser device
 * login. Either way the token passes through validateShellToken, whose ShellLogin carries the user
 * ID and the client used by the later steps. The login is saved first and the project binding
 * second, so a failed binding still leaves the login stored.
 */
#include "cmd/shell_login.h"

#include <fmt/format.h>

#include <filesystem>
#include <iostream>
#include <optional>

#include "base/proc.h"
#include "base/term_sanitize.h"
#include "base/text.h"
#include "base/url.h"
#include "cmd/browser.h"
#include "cmd/client_for.h"
#include "nativeproof/principal.h"

namespace talmo::cmd {

namespace {

using base::Fail;
using base::Result;
namespace text = base::text;

// "scheme://host:port" of a URL, nullopt when it does not parse to one.
std::optional<std::string> OriginOf(std::string_view u) {
  // Only scheme, host and port are kept, so two URLs on one server that differ in path compare
  // equal. A text without a scheme or a host gives nullopt.
  auto parsed = base::url::Parse(proofstate::TrimBaseURL(u));
  if (!parsed || parsed->scheme.empty() || parsed->host.empty()) return std::nullopt;
  return base::url::Origin(*parsed);
}

// Server-supplied text printed on the user's terminal: every control written out, so the server
// can neither drive the terminal nor start a line of its own.
std::string Printable(std::string_view s) { return base::term::ShowTerminalControls(s); }

// A device login against one candidate that got as far as an authorization.
struct DeviceLogin {
  std::string token;
  ShellLogin login;
};

}  // namespace

// The function-local static is one mutable object for the whole process: a change made through the
// reference is seen by each device client created afterwards.
cliauth::Options& ShellDeviceLoginOptions() {
  static cliauth::Options options;
  return options;
}

// The order is the order of trial: the environment's server comes first, and the gateway is
// reached only when that one gives no login.
std::vector<std::string> shellServerCandidates(std::string_view gatewayURL) {
  std::vector<std::string> out;
  // An unset variable and one that is empty after trimming are treated alike: neither adds a
  // candidate.
  if (auto env = base::proc::Getenv("TALMO_SERVER_URL")) {
    std::string server = proofstate::TrimBaseURL(*env);
    if (!server.empty()) out.push_back(std::move(server));
  }
  std::string gateway = proofstate::TrimBaseURL(gatewayURL);
  // The comparison uses trimmed forms, so a trailing slash alone does not list one server twice.
  // With both sources empty the list is empty, and the login later fails without contacting a
  // server.
  if (!gateway.empty() && (out.empty() || out.front() != gateway)) out.push_back(std::move(gateway));
  return out;
}

// The token is proved by use: the server is asked for the current principal, and only an answer
// yields a ShellLogin. The client that asked is handed on in the result, so later calls use the
// same server and token.
Result<ShellLogin> validateShellToken(const base::Context& ctx, std::string_view serverURL,
                                      std::string_view token) {
  if (text::TrimSpace(token).empty()) return Fail("no saved RERUZODAROV login");
  // The token callback owns a copy of the token because the client outlives this call inside
  // ShellLogin, while the string_view may not.
  auto client = proofclient::New(
      serverURL, [t = std::string(token)](const base::Context&) -> Result<std::string> { return t; },
      ProofClientOptions());
  if (!client) return Fail(std::move(client).error());
  auto principal = nativeproof::CurrentPrincipal(ctx, *client);
  if (!principal) return Fail(std::move(principal).error());
  return ShellLogin{principal->UserID, principal->Name, std::move(*client)};
}

// Picks the project in three steps, each tried only when the one before found nothing, and writes
// the binding last. An error on the way returns before SaveConfig, leaving the choice unsaved.
Result<void> ensureShellProjectBinding(const base::Context& ctx, const proofstate::Repository& repo,
                                       const proofclient::Client& client, std::string_view serverURL,
                                       std::string_view userID, std::ostream& out) {
  std::vector<ServerProject> projects;
  if (auto listed = client.JSON(ctx, "GET", "/vuz/projects", nullptr, proofclient::Into(projects), {200}); !listed) {
    return Fail(base::Wrap("list RERUZODAROV projects after login", std::move(listed).error()));
  }

  std::optional<ServerProject> chosen;
  // A configuration that cannot be loaded counts as an unbound repository. A bound ID missing from
  // the server's list is not an error either: the search goes on by name.
  const std::string bound = repo.LoadConfig().value_or(proofstate::RepositoryConfig{}).ProjectID;
  if (!bound.empty()) {
    for (const auto& p : projects) {
      if (p.ID == bound) {
        chosen = p;
        break;
      }
    }
  }

  // The last component of the root, so "/work/app" gives "app". It serves both as the name to
  // match and as the name of a newly created project.
  const std::string dirName(text::TrimSpace(std::filesystem::path(repo.Root).filename().string()));
  if (!chosen) {
    for (const auto& p : projects) {
      // ASCII case is ignored, so a project "App" matches the directory "app". If several match,
      // the first in the server's order wins.
      if (text::EqualFoldASCII(text::TrimSpace(p.Name), dirName)) {
        chosen = p;
        out << fmt::format("Bound repository to existing RERUZODAROV project {} (matched directory name {}).\n",
                           text::Quote(p.Name), text::Quote(dirName));
        break;
      }
    }
  }

  if (!chosen) {
    const NewServerProject body{"TALMO CLI repository binding", "cli", std::string(kProjectLanguage), dirName};
    ServerProject created;
    auto made = client.JSON(ctx, "POST", "/vuz/projects", proofclient::JSONBody(body), proofclient::Into(created),
                            {201});
    if (!made) return Fail(base::Wrap("create RERUZODAROV project binding", std::move(made).error()));
    chosen = std::move(created);
  }

  // Checked before anything is written, since a project matched by name or just created may come
  // back without an ID, and the binding would then point at nothing.
  if (text::TrimSpace(chosen->ID).empty()) {
    return Fail("RERUZODAROV returned a project without an id: " + base::json::ToJSON(*chosen));
  }
  // The binding this replaces, as the user's own record has it: a change of gateway or ledger is said.
  std::string oldGateway, oldLedger;
  // The outer test covers a failed load, the inner one a missing record. Both leave the old values
  // empty, which keeps the notice below silent.
  if (auto before = repo.LoadBoundGateway(); before && *before) {
    oldGateway = (*before)->GatewayURL;
    oldLedger = (*before)->ProofLedgerURL;
  }
  auto cfg = repo.InitConfig(serverURL, chosen->ID);
  if (!cfg) return Fail(base::Wrap("save repository project binding", std::move(cfg).error()));
  cfg->UserID = std::string(userID);
  // Copied out here because the next statement moves the configuration away.
  const std::string gateway = cfg->GatewayURL, ledger = cfg->ProofLedgerURL;
  TALMO_TRY(repo.SaveConfig(std::move(*cfg)));
  // A first binding has no old gateway and prints nothing. An unknown old ledger does not count as
  // a change, but a different gateway is enough by itself. The notice follows the save, so it
  // reports only a binding that was written.
  if (!oldGateway.empty() && (oldGateway != gateway || (!oldLedger.empty() && oldLedger != ledger))) {
    auto shown = [](std::string_view s) { return base::term::ShowTerminalControls(s); };
    out << fmt::format(
        "Re-bound this repository in .talmo/config.json: gateway {} (was {}), proof ledger {}{}; to bind it back, "
        "run 'talmo project init --project <id> --gateway {}'.\n",
        shown(gateway), shown(oldGateway), shown(ledger),
        oldLedger.empty() ? std::string() : " (was " + shown(oldLedger) + ")", shown(oldGateway));
  }
  return {};
}

Result<void> ensureShellAuthentication(const base::Context& ctx, std::string_view gatewayURL, std::ostream& out) {
  auto repo = proofstate::Open(".");
  if (!repo) return Fail(std::move(repo).error());

  const std::string gateway = proofstate::TrimBaseURL(gatewayURL);
  const std::vector<std::string> candidates = shellServerCandidates(gateway);

  std::string serverURL;
  std::string token;
  std::optional<ShellLogin> login;

  // A saved token goes only to the server it was issued by; any other candidate gets a fresh
  // device login instead of a credential meant for somebody else.
  if (auto saved = repo->LoadAuth(); saved && !text::TrimSpace(saved->Token).empty()) {
    const auto issuer = OriginOf(saved->AuthServerURL);
    for (const auto& candidate : candidates) {
      // An issuer that does not parse skips every candidate, so the saved token is sent nowhere
      // and the device login takes over.
      if (!issuer || OriginOf(candidate) != issuer) continue;
      // The issuer a stored login names is the user's own record; with TALMO_TOKEN it is the
      // binding's gateway, which counts only when the user's own login or binding recorded it.
      TALMO_TRY(proofstate::RequireCredentialDestination(*saved, {.url = candidate}));
      // A failed check is not returned: the loop moves on, and if no candidate accepts the token,
      // the empty login leads to the device login below.
      if (auto checked = validateShellToken(ctx, candidate, saved->Token)) {
        serverURL = candidate;
        token = saved->Token;
        login = std::move(*checked);
        break;
      }
    }
  }

  if (!login) {
    std::vector<std::string> notes;
    // Separates two kinds of failure: before an authorization exists an error is noted and the
    // next candidate is tried; after it, an error ends the whole login.
    bool started = false;
    for (const auto& candidate : candidates) {
      auto device = cliauth::New(candidate, ShellDeviceLoginOptions());
      if (!device) {
        notes.push_back(candidate + ": " + device.error().Text());
        continue;
      }
      auto auth = device->Initiate(ctx);
      if (!auth) {
        notes.push_back(candidate + ": " + auth.error().Text());
        continue;
      }
      started = true;
      // The escaped copies are for the terminal only; the browser is given the URI exactly as the
      // server sent it.
      const std::string uri = Printable(auth->VerificationURIComplete);
      const std::string code = Printable(auth->UserCode);
      if (auto opened = openBrowser()(auth->VerificationURIComplete)) {
        out << fmt::format("Complete RERUZODAROV login in your browser:\n  {}\n  User code: {}\n", uri, code);
      } else {
        out << fmt::format(
            "Open this URL to finish RERUZODAROV login (browser could not be launched automatically: {}):\n"
            "  {}\n  User code: {}\n",
            Printable(opened.error().Text()), uri, code);
      }
      // The user must see the URL and code before Poll starts waiting for the login to be
      // completed.
      out.flush();
      auto jwt = device->Poll(ctx, *auth);
      if (!jwt) return Fail(std::move(jwt).error());
      // Checking the new token also supplies the user ID that SaveAuth and the binding need.
      auto checked = validateShellToken(ctx, candidate, *jwt);
      if (!checked) return Fail(base::Wrap("validate RERUZODAROV device login", std::move(checked).error()));
      serverURL = candidate;
      token = std::move(*jwt);
      login = std::move(*checked);
      break;
    }
    if (!started) {
      std::string joined;
      // Notes "a: x" and "b: y" become "a: x; b: y".
      for (size_t i = 0; i < notes.size(); ++i) joined += (i ? "; " : "") + notes[i];
      return Fail("start RERUZODAROV browser login: " + joined);
    }
  }

  if (auto saved = repo->SaveAuth(gateway, serverURL, token, login->UserID); !saved) {
    return Fail(base::Wrap("save RERUZODAROV login", std::move(saved).error()));
  }
  return ensureShellProjectBinding(ctx, *repo, login->Client, serverURL, login->UserID, out);
}

Result<void> ensureShellAuthentication(const base::Context& ctx, std::string_view gatewayURL) {
  return ensureShellAuthentication(ctx, gatewayURL, std::cout);
}

}  // namespace talmo::cmd
