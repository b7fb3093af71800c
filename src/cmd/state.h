// Package-level state of the command layer, made once per process: the three loggers, the shared
// argument-count checks, the start time shown as build time, the version strings and the raw
// process arguments (which the start-up bootstrap inspects).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "cli/args.h"

namespace talmo::cmd {

inline constexpr std::string_view kVersion = "0.1.0";

// The shared command logger (root, start-up initialiser, most families); the log set-up changes
// only this one. The agent, MCP and WebAssembly commands have their own, always info in text form.
base::log::Logger& CommandLogger();
base::log::Logger& AgentLogger();
base::log::Logger& McpLogger();
base::log::Logger& WasmLogger();
// One of these loggers for clients that keep a shared pointer; it lives as long as the program.
std::shared_ptr<base::log::Logger> LoggerRef(base::log::Logger& logger);

// Argument-count checks shared by the command records of the families.
const cli::PositionalArgs& ExactOneArg();
const cli::PositionalArgs& ExactTwoArgs();
const cli::PositionalArgs& MaxOneArg();
const cli::PositionalArgs& MaxTwoArgs();
const cli::PositionalArgs& MinOneArg();
const cli::PositionalArgs& OneOrTwoArgs();

// The process arguments without the program name, as main received them (not normalised).
void SetProcessArgs(std::vector<std::string> args);
const std::vector<std::string>& ProcessArgs();

}  // namespace talmo::cmd
