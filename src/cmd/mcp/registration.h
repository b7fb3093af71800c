// The pieces of the three MCP registrations: their transaction data, the readers of the
// descriptor and schema files they send, the MCP server checks, and the submit sequence they
// share (node health, controller signature, submission, result lines).
#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "cli/command.h"
#include "cmd/node_submit.h"
#include "core/file_reference.h"

namespace talmo::cmd::mcp {

// The data of a "REGISTER_CAPABILITY" transaction. Objects are written with sorted keys; the
// references are left out when there are none.
struct MCPRegisterCapabilityData {
  std::string CapabilityType;
  base::json::Value Descriptor;  // an object, or null
  std::vector<core::FileReference> FileReferences;
};

struct MCPRegisterProcedureData {
  base::json::Value OpSchema;
  bool DeployServers = false;
  std::vector<core::FileReference> FileReferences;
};

struct MCPRegisterServerData {
  base::json::Value ServerSchema;
  std::string Endpoint;
  bool AutoRegister = false;
  std::vector<core::FileReference> FileReferences;  // never filled: always left out
};

// The signed payloads: compact, "<", ">" and "&" escaped.
base::Result<std::string> EncodeRegistration(const MCPRegisterCapabilityData& d);
base::Result<std::string> EncodeRegistration(const MCPRegisterProcedureData& d);
base::Result<std::string> EncodeRegistration(const MCPRegisterServerData& d);

// A descriptor's JSON text: an object, or null. Failure "failed to parse descriptor JSON: %w".
base::Result<base::json::Value> ParseDescriptor(std::string_view text);
// `--descriptor`: the file it names when that exists ("failed to read descriptor file: %w"),
// else the text itself.
base::Result<base::json::Value> loadDescriptor(std::string_view descriptor);

// Which schema file a reader is for; it picks the failure texts.
enum class SchemaKind { kOpSchema, kServerSchema };
// A schema file's bytes: a JSON object holding "name", "version" and "description" (any
// values). Failures "failed to parse opschema JSON: %w", "missing required field in opschema:
// %s" (or the server schema's wording).
base::Result<base::json::Value> ParseSchema(std::string_view bytes, SchemaKind kind);
base::Result<base::json::Value> loadOpSchema(std::string_view path);
base::Result<base::json::Value> loadServerSchema(std::string_view path);

// "talmo://<type in lower case>/<hash>".
std::string generateCapabilityURI(std::string_view hash, std::string_view capabilityType);

// http:// or https://, no blank, no trailing "/".
base::Result<void> validateServerEndpoint(std::string_view endpoint);
// GET endpoint + "/health", else (no reply at all) the endpoint itself; a status below 500
// passes.
base::Result<void> testServerConnection(std::string_view endpoint, std::chrono::milliseconds timeout);
base::Result<void> validateMCPServers(const base::json::Value& opSchema, std::chrono::milliseconds timeout);
base::Result<void> deployRequiredServers(const base::json::Value& opSchema);
base::Result<void> deployMCPServer(std::string_view configPath, std::string_view endpoint);

struct SubmitTexts {
  std::string_view creating;  // logged before the transaction is made
  std::string_view success;   // printed once the node took it
};
// The shared tail of the three registrations, on the command's `--node`, `--from` and `--fee`:
// node health ("failed to connect to ZADODUREDE node: %w"), the controller-signed submission,
// then the success line, "Transaction Hash: %s" and "Status: %s" on the command's output.
// Returns the node's transaction hash.
base::Result<std::string> SubmitRegistration(const NodeCommandOptions& options, cli::Command& cmd,
                                             base::Result<std::string> payload, std::string_view type,
                                             SubmitTexts texts);

// "<hint> (hash: <first 16 hex digits>...)" for the reference log lines.
std::string ReferenceLine(const core::FileReference& ref);

// --node, --from and --fee (all required), --wallet and --password.
void NodeAndSignerFlags(cli::Command& c);

std::unique_ptr<cli::Command> NewCapabilityRegisterCommand(const NodeCommandOptions& options);
std::unique_ptr<cli::Command> NewProcedureRegisterCommand(const NodeCommandOptions& options);
std::unique_ptr<cli::Command> NewServerRegisterCommand(const NodeCommandOptions& options);

}  // namespace talmo::cmd::mcp
