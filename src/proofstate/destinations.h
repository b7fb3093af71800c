// Where a repository's bearer token may be sent. The files under .talmo/ sit in the agent's
// working tree, so an address they name gets the token only when the user's own store (the login
// and the binding recorded by the user's commands) names the same server.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "proofstate/records.h"

namespace talmo::proofstate {

// A base URL as the records keep it: surrounding white space and every trailing "/" removed.
std::string TrimBaseURL(std::string_view url);

// "<gateway>/git/<project as one path segment>.git": the ledger a gateway serves for a project.
std::string DerivedLedgerURL(std::string_view gateway_url, std::string_view project_id);

// The addresses a login lets its token go to: its gateway, its credential server and its ledger
// (the gateway's own when the login names none).
std::vector<std::string> LoginDestinations(const LoginRecord& login);

// The gateways the user's own configuration names (the user's configuration file and environment,
// never a file in the working tree): an exported TALMO_TOKEN may go to these besides what the login
// and binding recorded. The program installs the source at start-up (this package sits below the
// configuration's); it is asked only when such a token is used. Null: none.
void SetUserConfiguredGateways(std::function<std::vector<std::string>()> source);
std::vector<std::string> UserConfiguredGateways();

// Whether `url` reaches the same server (scheme, host, port) as one of `destinations`.
bool SameServerAsOneOf(std::string_view url, const std::vector<std::string>& destinations);

// Fails before anything is sent when `url`, named by the file `named_by` (".talmo/config.json",
// ...), is not a server `auth.Destinations` names; the message says which file names which
// address and that `talmo auth login --gateway <url>` (with `--ledger <url>` for a ledger,
// `ledger` true) makes it usable.
base::Result<void> RequireCredentialDestination(const AuthRecord& auth, std::string_view url,
                                                std::string_view named_by, bool ledger = false);

// The gateway a client for this binding and login talks to: the binding's, else the login's.
// Fails before anything is sent unless `auth.Destinations` name it and the binding's ledger
// (its "proof_ledger_url", else the one derived from its gateway), each refusal naming the file.
// An empty gateway is given back as it is (the client refuses it).
base::Result<std::string> CredentialGateway(const AuthRecord& auth, const RepositoryConfig& cfg);

// Fails for a gateway or ledger URL that would receive the token over plain http:// on a host
// other than this machine's loopback: "refusing %q: ...".
base::Result<void> RequireSecureGateway(std::string_view url);

}  // namespace talmo::proofstate
