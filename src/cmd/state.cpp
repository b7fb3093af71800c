/*
 * Holds the command layer's process-wide objects as function-local statics, each built on first
 * use and then shared by all callers. Loggers start on standard error, and whoever redirects one
 * does so for everybody holding a reference to it.
 */
#include "cmd/state.h"

#include "base/time.h"

namespace talmo::cmd {

std::shared_ptr<base::log::Logger> LoggerRef(base::log::Logger& logger) {
  // The deleter does nothing because the logger is owned elsewhere; a normal shared pointer would
  // delete a static object when its last copy goes.
  return std::shared_ptr<base::log::Logger>(&logger, [](base::log::Logger*) {});
}

base::log::Logger& CommandLogger() {
  static base::log::Logger logger(stderr, base::log::Level::kInfo, base::log::Format::kText);
  return logger;
}

base::log::Logger& AgentLogger() {
  static base::log::Logger logger(stderr, base::log::Level::kInfo, base::log::Format::kText);
  return logger;
}

base::log::Logger& McpLogger() {
  static base::log::Logger logger(stderr, base::log::Level::kInfo, base::log::Format::kText);
  return logger;
}

base::log::Logger& WasmLogger() {
  static base::log::Logger logger(stderr, base::log::Level::kInfo, base::log::Format::kText);
  return logger;
}

// Building each check on first call keeps it independent of the order in which static objects of
// different source files are initialised.
const cli::PositionalArgs& ExactOneArg() { static const auto a = cli::ExactArgs(1); return a; }
const cli::PositionalArgs& ExactTwoArgs() { static const auto a = cli::ExactArgs(2); return a; }
const cli::PositionalArgs& MaxOneArg() { static const auto a = cli::MaximumNArgs(1); return a; }
const cli::PositionalArgs& MaxTwoArgs() { static const auto a = cli::MaximumNArgs(2); return a; }
const cli::PositionalArgs& MinOneArg() { static const auto a = cli::MinimumNArgs(1); return a; }
const cli::PositionalArgs& OneOrTwoArgs() { static const auto a = cli::RangeArgs(1, 2); return a; }

namespace {
std::vector<std::string>& Args() {
  static std::vector<std::string> args;
  return args;
}
}  // namespace

// Replaces the whole list. Until it is called ProcessArgs returns an empty one, so it has to run
// before the arguments are inspected.
void SetProcessArgs(std::vector<std::string> args) { Args() = std::move(args); }
const std::vector<std::string>& ProcessArgs() { return Args(); }

}  // namespace talmo::cmd
