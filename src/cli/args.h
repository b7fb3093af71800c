// Argument-count checks a command can declare; each returns the framework's error text when the
// positional arguments do not fit ("accepts 1 arg(s), received 2").
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace talmo::cli {

class Command;

using PositionalArgs =
    std::function<base::Result<void>(Command& cmd, const std::vector<std::string>& args)>;

PositionalArgs NoArgs();
PositionalArgs ArbitraryArgs();
PositionalArgs ExactArgs(int n);
PositionalArgs MinimumNArgs(int n);
PositionalArgs MaximumNArgs(int n);
PositionalArgs RangeArgs(int min, int max);

}  // namespace talmo::cli
