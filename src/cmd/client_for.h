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
// (the login's when the binding has none) whose bearer is the login's token, untrimmed.
base::Result<ProofClient> clientFor(const proofstate::Repository& repo);

// The options the commands make their proof API clients with; tests replace the transport or the
// sleeper here.
proofclient::Options& ProofClientOptions();

}  // namespace talmo::cmd
