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

// LoadAuth, then LoadConfig (either error as it is; a missing binding names `project init`),
// then a client for the binding's gateway URL (the login's when the binding has none) whose
// bearer is the login's token, untrimmed. Fails before any request when the gateway or the
// binding's ledger is not a server the user's own login (or binding, for TALMO_TOKEN) recorded.
base::Result<ProofClient> clientFor(const proofstate::Repository& repo);

// Lets an exported TALMO_TOKEN go to the gateway the user's own configuration names (the file in
// the home directory and the user's environment, never .env or .talmo/): called once at start-up.
void InstallUserConfiguredGateways();

// The options the commands make their proof API clients with; tests replace the transport or the
// sleeper here.
proofclient::Options& ProofClientOptions();

}  // namespace talmo::cmd
