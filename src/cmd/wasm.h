// `talmo wasm`: runs WebAssembly modules through an external runtime (wasmtime or wasmer on PATH),
// checks and describes module files from their own import, export and memory sections, reports a
// run's output to a node and calls a method of a module a remote service hosts over a websocket.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/command.h"
#include "core/api_client.h"

namespace talmo::cmd {

// What `validate` and `info` show of a module: exported functions by name, imported functions as
// "module.name", and the first memory in pages ("1 page (64KB)", "2 pages (128KB), max 16 pages",
// "none" without one).
struct WasmModuleInfo {
  std::vector<std::string> Exports;
  std::vector<std::string> Imports;
  std::string Memory;
};

// Reads the module at `path` (at most 256 MiB); a file that is not a well-formed module fails.
base::Result<WasmModuleInfo> getWasmModuleInfo(const std::filesystem::path& path);

struct WasmCommandOptions {
  // Appended to the result post's client options (tests: a sleeper that does not wait).
  std::vector<core::APIClientOption> client;
};

std::unique_ptr<cli::Command> NewWasmCommand(WasmCommandOptions options = {});

}  // namespace talmo::cmd
