// The proof API client every server-facing native-proof command uses, made from a repository's
// saved login and binding.
#pragma once

#include "base/error.h"
#include "proofclient/client.h"
#include "proofstate/repository.h"

namespace talmo::cmd {

struct ProofClient {
  proofclient::Client client;
  proofstate::AuthRecord auth;       // callers read its UserID
  proofstate::RepositoryConfig config;  // callers read its ProjectID
};

// LoadAuth, then LoadConfig (either error as it is), then a client for the binding's gateway URL
// (the login's when the binding has none) whose bearer is the login's token, untrimmed. Fails
// before any request when checkBindingGateway refuses the address.
base::Result<ProofClient> clientFor(const proofstate::Repository& repo);

// Whether `relative` (".talmo/config.json", ...) is tracked by the repository's Git: a file someone
// committed, not one this machine's user wrote.
bool trackedByGit(const proofstate::Repository& repo, const std::string& relative);

// The user's credential goes to the binding's gateway `url` only when the user chose it: a
// binding written on this machine (by `project init` or `auth login`), or a gateway the login
// saved in an auth.json Git does not track. A gateway named only by a committed
// .talmo/config.json fails, naming the file and how to choose the address yourself.
base::Result<void> checkBindingGateway(const proofstate::Repository& repo, std::string_view url);

// Fails when the environment variable `setting`, the address the user's `credential` (its name,
// for the message) would be sent to, was applied from the working directory's .env file: the
// same address exported in the user's own environment is used.
base::Result<void> checkAddressNotFromDotEnv(std::string_view setting, std::string_view credential);

// The options the commands make their proof API clients with; tests replace the transport or the
// sleeper here.
proofclient::Options& ProofClientOptions();

}  // namespace talmo::cmd
