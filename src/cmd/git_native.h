// The finality-gated `git` subcommands around the supervised commit: `git status` (the durable
// proof transactions), `git resume` (one of them on to finality), `git push` and the hidden
// `git pre-push-guard` (no supervised commit leaves the machine without a certified proof that
// carries a final chain receipt).
#pragma once

#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "cli/command.h"
#include "proofclient/client.h"
#include "proofstate/records.h"

namespace talmo::cmd {

std::unique_ptr<cli::Command> NewGitStatusCommand();
std::unique_ptr<cli::Command> NewGitResumeCommand();
std::unique_ptr<cli::Command> NewGitPushCommand();
// Reads Git's pre-push lines from `in` (null: standard input).
std::unique_ptr<cli::Command> NewGitPrePushGuardCommand(std::istream* in);

// The message of a commit body: what follows the first "\n\n"; empty when there is none.
std::string commitBody(std::string_view body);

// Allows commit `oid` unless it is supervised (it carries a TALMO trailer) and the server's
// proof of it is not "certified" with a final chain receipt. The message is read first and only a
// supervised commit is looked up, so unsupervised merges and old history pass without a request.
// `prefixed`: invalid trailers fail with the "push blocked: " prefix.
base::Result<void> requireCertifiedCommit(const base::Context& ctx, const proofclient::Client& client,
                                          const std::filesystem::path& root, std::string_view oid,
                                          const proofstate::RepositoryConfig& binding, bool prefixed = true);

// The commits `git push` checks, newest first: those of HEAD missing from its upstream, or all of
// HEAD's history when the branch has no upstream.
base::Result<std::vector<std::string>> commitsToPush(const std::filesystem::path& root);

// One line of Git's pre-push input: local ref, local object id, remote ref, remote object id.
struct PrePushLine {
  std::string LocalRef, LocalOID, RemoteRef, RemoteOID;
};
// Fails with "malformed Git pre-push input" unless the line has exactly four fields.
base::Result<PrePushLine> parsePrePushLine(std::string_view line);
// True when `oid` is empty or only zeros: a ref that does not exist on that side.
bool zeroOID(std::string_view oid);

// The lock file a failed push's output (Git's standard error, the remote's lines included) names
// as the one it could not create: the first single-quoted absolute path ending in ".lock" (Git
// quotes it so in every language it speaks; the words around it are translated). nullopt when
// there is none.
std::optional<std::string> pushLockFile(std::string_view gitErr);

}  // namespace talmo::cmd
