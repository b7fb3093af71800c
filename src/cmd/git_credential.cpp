/*
 * Answers one Git credential request per run: the action is checked, the request lines are read,
 * and for get a user name and bearer token are printed if the requested server is among the
 * recorded destinations. The token comes from TALMO_TOKEN first and from the saved login second,
 * while the list of destinations comes from the saved login record in both cases. A refused server
 * ends in success with no output, whereas a missing token is an error.
 */
#include "cmd/git_credential.h"

#include <iostream>

#include "base/proc.h"
#include "base/text.h"
#include "base/url.h"
#include "proofstate/repository.h"

namespace talmo::cmd {

namespace {

using base::Fail;
using base::Result;

constexpr size_t kMaxLine = 64 * 1024;

Result<void> runGitCredential(cli::Command& cmd, std::istream& in, const std::vector<std::string>& args) {
  if (args.empty()) return Fail("git-credential needs an action: get, store or erase");
  const std::string& action = args[0];
  if (action != "get" && action != "store" && action != "erase") {
    return Fail("unsupported git credential action " + base::text::Quote(action));
  }
  auto request = readCredentialRequest(in);
  if (!request) return Fail(std::move(request).error());
  // store and erase read their input too, so an overlong line fails them as well; after that they
  // succeed without saving or deleting anything.
  if (action != "get") return {};

  // Trimming makes a variable that holds only white space count as unset, so the saved login is
  // used.
  std::string token(base::text::TrimSpace(base::proc::Getenv("TALMO_TOKEN").value_or("")));
  // Answered only for the servers the user's own login (or binding, for TALMO_TOKEN) recorded;
  // the addresses in .talmo/ add none.
  std::vector<std::string> allowed;
  if (auto repo = proofstate::Open(".")) {
    auto auth = repo->LoadAuth();
    if (auth) {
      if (token.empty()) token = std::string(base::text::TrimSpace(auth->Token));
      allowed = auth->Destinations;
    } else if (token.empty() && auth.error().Is(base::ErrorKind::kPermission)) {
      return Fail(std::move(auth).error());  // a login to make again, or a planted address: say so
    }
  }
  if (token.empty()) return Fail("no TALMO bearer credential available");
  // A key Git did not send reads as empty, which the host check refuses for protocol and host
  // alike.
  const auto get = [&](const char* key) {
    auto it = request->find(key);
    return it == request->end() ? std::string() : it->second;
  };
  // An empty answer with success lets Git go on to its other helpers or prompt the user.
  if (!credentialHostAllowed(get("protocol"), get("host"), allowed)) return {};
  cmd.Out() << "username=talmo\npassword=" << token << "\n";
  return {};
}

}  // namespace

Result<std::map<std::string, std::string>> readCredentialRequest(std::istream& in) {
  std::map<std::string, std::string> request;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxLine) return Fail("credential request line too long");
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Only the first "=" splits the line, so "path=a=b" gives key "path" and value "a=b".
    request[line.substr(0, eq)] = line.substr(eq + 1);
  }
  if (in.bad()) return Fail("read standard input: input/output error");
  return request;
}

bool credentialHostAllowed(const std::string& protocol, const std::string& host,
                           const std::vector<std::string>& allowed) {
  if ((protocol != "https" && protocol != "http") || host.empty()) return false;
  const std::string url = protocol + "://" + host;
  auto asked = base::url::Parse(url);
  if (!asked || asked->host != host || !asked->path.empty()) return false;
  return base::url::SecureOrLoopback(*asked) && proofstate::SameServerAsOneOf(url, allowed);
}

std::unique_ptr<cli::Command> NewGitCredentialCommand(std::istream* in) {
  auto c = std::make_unique<cli::Command>(
      "git-credential <get|store|erase>", "Provide TALMO bearer credentials to Git over HTTPS",
      "Answers Git's credential requests with the TALMO bearer token, only for the gateway, credential\n"
      "server and proof ledger your own `talmo auth login` recorded (with TALMO_TOKEN, also those your\n"
      "`talmo project init` recorded); addresses named by files in .talmo/ add none.\n\n"
      "Git runs it inside the agent's working directory, so it does not load that directory's .env file.");
  // The stream is captured as a bare pointer, so one passed in must outlive the command.
  c->handler = [in](cli::Command& cmd, const std::vector<std::string>& args) {
    auto r = runGitCredential(cmd, in != nullptr ? *in : std::cin, args);
    // Git reads standard output as the answer: the error line goes to standard error instead.
    if (!r) cmd.Root().SetOut(&cmd.Root().Err());
    return r;
  };
  return c;
}

}  // namespace talmo::cmd
