// The governance leaves that read the server's answer rather than pass it through: `report`,
// `verify` and the indented document of `did resolve`. The readers are pure functions of the
// reply, so they can be fed any bytes (tests, fuzzing).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cli/command.h"
#include "cmd/governance/governance.h"

namespace talmo::cmd::governance {

// What `did resolve` prints: the body decoded as one JSON object, indented with its keys
// sorted; anything else (an empty body, null, an array, an error page) as "null". One line break
// follows.
std::string IndentedObject(std::string_view body);

// What `report` prints for a reply with `status` and `body`: the error line for a status of
// 400 or more, the body itself when it is not a JSON object, else the summary and one line per
// control.
std::string ReportText(int status, std::string_view body);

// The line one chain check prints for a reply `body` ("Compliance chain: valid (tip t)\n" for
// `label` "Compliance"); `*valid` tells whether the server called the chain valid.
std::string ChainVerdictLine(std::string_view label, std::string_view body, bool* valid);

std::unique_ptr<cli::Command> NewReportCommand(const Options& options);
std::unique_ptr<cli::Command> NewVerifyCommand(const Options& options);

}  // namespace talmo::cmd::governance
