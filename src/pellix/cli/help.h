// The harness's help screen and the model table of --list-models.
#pragma once

#include <ostream>
#include <string_view>
#include <vector>

#include "pellix/provider/catalog.h"

namespace pellix::cli {

// The help screen for a given width, coloured or plain, its examples led by `command` (the name
// the user types).
void WriteHelp(std::ostream& out, std::string_view version, bool color, int width,
               std::string_view command = "pellix");
// The help screen under selfcmd::CommandName(): on standard output when it was asked for (so it
// pages), else on standard error after a usage error. Coloured only on a console, as wide as the
// console when that is known and above 20 columns, else 96.
void PrintHelp(std::string_view version, bool asked = false);

// The model table of `rows`.
void WriteModels(std::ostream& out, const std::vector<pellix::provider::Model>& rows);
// The active model list's table on standard output.
void printModels();

}  // namespace pellix::cli
