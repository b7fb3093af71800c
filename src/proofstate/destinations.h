// Where a repository's bearer token may be sent. The files under .talmo/ sit in the agent's
// working tree, so an address they name gets the token only when the user's own store (the login
// and the binding recorded by the user's commands) names the same server.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "proofstate/records.h"

namespace talmo::proofstate {

// A base URL as the records keep it: surrounding white space and every trailing "/" removed.
std::string TrimBaseURL(std::string_view url);

// "<gateway>/git/<project as one path segment>.git": the ledger a gateway serves for a project.
// The project id is escaped as the proof API escapes ids (base::url::SegmentEscape), "." and ".."
// included.
std::string DerivedLedgerURL(std::string_view gateway_url, std::string_view project_id);

// The ledger a binding names: its "proof_ledger_url" (trimmed), else the one derived from its
// gateway for the project.
std::string LedgerURL(std::string_view proof_ledger_url, std::string_view gateway_url, std::string_view project_id);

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

// The longest value a message offers as a word of a command to paste: more does not fit the line a
// person reads before running it.
inline constexpr size_t kMaxCommandWord = 200;

// A value from a record (the working tree's, the user's or a server's) as one word of a command the
// user may paste into a shell: as it is when it holds only characters no shell expands and begins
// with neither "~", "#" nor "=", else in single quotes ('\'' for a quote), whatever bytes it holds.
// nullopt when it is not offered at all: it holds a control character (anything the terminal would
// not show as itself) or is longer than kMaxCommandWord; the message then names where it is kept.
std::optional<std::string> CommandWord(std::string_view value);

// An address as a message shows it, once: quoted (%q), and when longer than kMaxCommandWord cut,
// with its length in bytes.
std::string AddressText(std::string_view url);

// The login command a message offers: `talmo auth login --gateway <gateway> [--ledger <ledger>]
// --token -`, each value a CommandWord or a placeholder such as "<url>".
std::string LoginCommand(std::string_view gateway, std::string_view ledger = {});

// The working-tree files that name addresses.
inline constexpr std::string_view kConfigFile = ".talmo/config.json";
inline constexpr std::string_view kAuthFile = ".talmo/auth.json";

// An address the token is not let go to, and what names it.
struct RefusedAddress {
  std::string_view url;
  std::string_view named_by = kConfigFile;  // the working-tree file that names it
  bool ledger = false;                      // a proof-ledger URL (else a gateway)
  bool binding = false;                     // refused as a binding (`project init`), not a send
  std::string_view project;                 // the binding's project id, for the command that rebinds
  std::string_view gateway;                 // for a ledger: the gateway it goes with
};

// The one refusal for an address the token may not go to. It says which record names the address
// (the working tree's file, or the user's own binding) and where the user's records let the token
// go, each address once; it names first the command that keeps the token where it is
// (`talmo project init --project <id>`, with `--gateway`/`--ledger` when the binding itself is
// wrong; a fresh `talmo auth login --gateway <url> --token -` to the login's own gateway for
// auth.json), and logging in to the refused address only as the choice to trust it. Every value in
// a command is a CommandWord; one that cannot be offered stands as a placeholder, and the message
// says which record holds it.
base::Error CredentialRefusal(const std::vector<std::string>& destinations, const RecordedAddresses& recorded,
                              const RefusedAddress& refused);

// Fails with CredentialRefusal before anything is sent when `refused.url` is not a server
// `auth.Destinations` names.
base::Result<void> RequireCredentialDestination(const AuthRecord& auth, const RefusedAddress& refused);

// The gateway a client for this binding and login talks to: the binding's, else the login's.
// Fails before anything is sent unless `auth.Destinations` name it and the binding's ledger
// (its "proof_ledger_url", else the one derived from its gateway), each refusal naming the file.
// An empty gateway is given back as it is (the client refuses it).
base::Result<std::string> CredentialGateway(const AuthRecord& auth, const RepositoryConfig& cfg);

// Fails for a gateway or ledger URL the token could not travel to safely (base::url::
// SecureOrLoopback: https, or plain http only to this machine): "refusing %q: ...".
base::Result<void> RequireSecureGateway(std::string_view url);

}  // namespace talmo::proofstate
