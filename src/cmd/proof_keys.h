// The `proof` commands (show, verify and grant access to one commit's native proof) and the
// `keys` commands (the repository's key identifiers and the signing key map the server needs).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/command.h"

namespace talmo::cmd {

std::unique_ptr<cli::Command> NewProofShowCommand();
std::unique_ptr<cli::Command> NewProofVerifyCommand();
std::unique_ptr<cli::Command> NewProofGrantCommand();
std::unique_ptr<cli::Command> NewKeysShowCommand();
std::unique_ptr<cli::Command> NewKeysExportServerCommand();

struct RecipientKey {
  std::string PublicKey;  // 32 bytes
  std::string KeyID;
};

// The recipient's X25519 key from the "recipient-key" flag: the content of the file it names, or
// the text itself; either the key in standard Base64 or {"key_id", "public_key"}. Without a key
// id the id is "recipient-x25519-" and the first 9 key bytes in unpadded URL-safe Base64.
base::Result<RecipientKey> readRecipientKey(std::string_view flag);

}  // namespace talmo::cmd
