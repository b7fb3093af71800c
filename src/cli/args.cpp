/*
 * Builds checks on the number of positional arguments. Each factory returns a closure that holds
 * its limits by value and, given a command and its arguments, yields success or a kInvalid error
 * stating what was accepted. The closures keep no state between calls, so one can serve several
 * commands.
 */
#include "cli/args.h"

#include <fmt/format.h>

#include "base/text.h"
#include "cli/command.h"

namespace talmo::cli {

namespace {
base::Result<void> Invalid(std::string msg) {
  return base::Fail(std::move(msg), base::ErrorKind::kInvalid);
}
}  // namespace

PositionalArgs NoArgs() {
  return [](Command& cmd, const std::vector<std::string>& args) -> base::Result<void> {
    // Only the first argument is named in the error, as the presumed unknown subcommand.
    if (!args.empty())
      return Invalid(fmt::format("unknown command {} for {}", base::text::Quote(args[0]),
                                 base::text::Quote(cmd.CommandPath())));
    return {};
  };
}

PositionalArgs ArbitraryArgs() {
  return [](Command&, const std::vector<std::string>&) -> base::Result<void> { return {}; };
}

PositionalArgs ExactArgs(int n) {
  return [n](Command&, const std::vector<std::string>& args) -> base::Result<void> {
    if (static_cast<int>(args.size()) != n)
      return Invalid(fmt::format("accepts {} arg(s), received {}", n, args.size()));
    return {};
  };
}

PositionalArgs MinimumNArgs(int n) {
  return [n](Command&, const std::vector<std::string>& args) -> base::Result<void> {
    // The count is cast to int to compare signed values, so a limit of zero or below accepts
    // everything.
    if (static_cast<int>(args.size()) < n)
      return Invalid(fmt::format("requires at least {} arg(s), only received {}", n, args.size()));
    return {};
  };
}

PositionalArgs MaximumNArgs(int n) {
  return [n](Command&, const std::vector<std::string>& args) -> base::Result<void> {
    if (static_cast<int>(args.size()) > n)
      return Invalid(fmt::format("accepts at most {} arg(s), received {}", n, args.size()));
    return {};
  };
}

PositionalArgs RangeArgs(int min, int max) {
  return [min, max](Command&, const std::vector<std::string>& args) -> base::Result<void> {
    int k = static_cast<int>(args.size());
    // Both ends are inclusive: limits 1 and 3 accept one, two or three arguments.
    if (k < min || k > max)
      return Invalid(fmt::format("accepts between {} and {} arg(s), received {}", min, max, k));
    return {};
  };
}

}  // namespace talmo::cli
