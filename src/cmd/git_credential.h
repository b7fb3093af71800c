// `git-credential <get|store|erase>`: a Git credential helper that gives Git the user's bearer
// token for the network's own Git endpoints (the bound gateway and the proof ledger). It answers
// nothing for any other host, so the token never reaches a server it was not issued for.
#pragma once

#include <istream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/command.h"

namespace talmo::cmd {

// Reads Git's request lines from `in` (null: standard input).
std::unique_ptr<cli::Command> NewGitCredentialCommand(std::istream* in);

// Git's credential description: "key=value" lines up to an empty line or the end of input (lines
// of at most 64 KiB); lines without "=" are ignored and a later key replaces an earlier one.
base::Result<std::map<std::string, std::string>> readCredentialRequest(std::istream& in);

// True when a request for `protocol` and `host` (Git's "host" field: name and optional port) is
// one the token may be sent to: https to a host of `allowed` (absolute URLs), or http when that
// host is also a loopback address.
bool credentialHostAllowed(const std::string& protocol, const std::string& host,
                           const std::vector<std::string>& allowed);

}  // namespace talmo::cmd
