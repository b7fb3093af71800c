// `mcp procedure register` (the interpolation route: an operation schema, optionally with a
// plugin, after checking the MCP servers it names) and `mcp server register` (the extrapolation
// route: a server schema and the endpoint the server answers on). Deployment and automatic
// capability registration only check their inputs in this version.
#include <filesystem>
#include <fmt/format.h>

#include "cmd/mcp/registration.h"
#include "cmd/state.h"
#include "core/file_manager.h"

namespace talmo::cmd::mcp {

namespace json = base::json;
using base::Error;
using base::Fail;
using base::Result;
using base::Wrap;

namespace {

// Runs in a fixed order: schema, plugin reference, server check, deployment, submission. Each
// failure returns at once, so a problem in the earlier steps leaves the node uncontacted. The
// plugin step comes before the others because it adds members to the schema that is later encoded.
Result<void> registerProcedure(const NodeCommandOptions& options, cli::Command& cmd) {
  base::log::Logger& log = McpLogger();
  const std::string opschemaPath = cmd.GetString("opschema");
  const std::string plugin = cmd.GetString("plugin");
  const std::vector<std::string> hints = cmd.LookupFlag("location-hint")->list_value();
  const bool deploy = cmd.GetBool("deploy-servers");

  log.Info("Loading operational schema...");
  auto opSchema = loadOpSchema(opschemaPath);
  if (!opSchema) return Fail(Wrap("failed to load opschema", std::move(opSchema).error()));

  // The schema is moved into the payload struct; from here on data.OpSchema is the only copy to
  // read or change.
  MCPRegisterProcedureData data{std::move(*opSchema), deploy, {}};
  if (!plugin.empty()) {
    // The file manager works from the schema's own directory: "defs/proc.json" gives "defs". A
    // bare "proc.json" has an empty parent path, which is replaced by ".".
    const std::string dir = std::filesystem::path(opschemaPath).parent_path().string();
    auto manager = core::NewFileManager(dir.empty() ? "." : dir);
    if (!manager) return Fail(Wrap("failed to create file manager", std::move(manager).error()));
    // Hints switch the manager to web references, with the first hint as the base URL and the full
    // list, first one included, as location hints. This has to happen before
    // GenerateFileReference, which produces the reference. Without hints the manager keeps the
    // strategy it was created with.
    if (!hints.empty()) {
      core::FileReferenceStrategySettings web{.Kind = "web", .BaseDir = (*manager)->baseDir(), .BaseURL = hints.front(),
                                              .LocationHints = hints};
      if (auto ok = (*manager)->SetFileReferenceStrategy(web); !ok) {
        return Fail(Wrap("failed to set up file reference strategy", std::move(ok).error()));
      }
    }
    log.Info("Validating plugin file...");
    // The plugin is checked before a reference is made from it, so a refused file never gets into
    // the payload.
    if (auto ok = (*manager)->ValidatePluginFile(plugin); !ok) return Fail(Wrap("invalid plugin file", std::move(ok).error()));
    auto ref = (*manager)->GenerateFileReference(plugin);
    if (!ref) return Fail(Wrap("failed to generate plugin file reference", std::move(ref).error()));
    // Values the schema already holds stay.
    for (const auto& [key, value] : {std::pair{"pluginFile", ref->LocationHint}, std::pair{"pluginFileHash", ref->ContentHash}}) {
      // A member that is absent or null is filled in: "pluginFile": null is replaced, while
      // "pluginFile": "x.so" is kept. ParseSchema has made sure that the schema is an object,
      // which find and operator[] rely on here.
      auto it = data.OpSchema.find(key);
      if (it == data.OpSchema.end() || it->is_null()) data.OpSchema[key] = value;
    }
    // The log line has to come before the push_back, which moves the reference's contents away.
    log.Info("Plugin file reference: " + ReferenceLine(*ref));
    data.FileReferences.push_back(std::move(*ref));
  }
  // Contacts the servers listed in the schema, and one that fails stops the registration. The flag
  // is on by default, so a caller without network access to them has to turn it off.
  if (cmd.GetBool("validate-servers")) {
    log.Info("Validating MCP servers...");
    if (auto ok = validateMCPServers(data.OpSchema, options.connection_test_timeout); !ok) {
      return Fail(Wrap("server validation failed", std::move(ok).error()));
    }
    log.Info("\u2705 Server validation passed");
  }
  if (deploy) {
    log.Info("Deploying required MCP servers...");
    if (auto ok = deployRequiredServers(data.OpSchema); !ok) return Fail(Wrap("server deployment failed", std::move(ok).error()));
    log.Info("\u2705 Servers deployed successfully");
  }

  // The payload is encoded only now, after the plugin members and the file reference are in place;
  // a change to data below this point would not be signed.
  auto hash = SubmitRegistration(options, cmd, EncodeRegistration(data), "REGISTER_PROCEDURE",
                                 {"Creating procedure registration transaction...",
                                  "\u2705 Procedure registered successfully!"});
  if (!hash) return Fail(std::move(hash).error());
  std::ostream& out = cmd.Out();
  // These lines follow the hash and status lines that SubmitRegistration has already printed, so
  // they appear only for an accepted registration.
  out << "OpSchema File: " << opschemaPath << "\n";
  if (!plugin.empty()) out << "Plugin File: " << plugin << "\n";
  if (deploy) out << "Servers Deployed: true\n";
  out << "Procedure URI: talmo://procedure/" << *hash << "\n";
  return {};
}

// The schema and the form of the endpoint are checked first, as neither needs the network. Then
// come the connection test, the deployment step and the submission, and a failure in one skips the
// rest.
Result<void> registerServer(const NodeCommandOptions& options, cli::Command& cmd) {
  base::log::Logger& log = McpLogger();
  const std::string endpoint = cmd.GetString("endpoint");
  const bool autoRegister = cmd.GetBool("auto-register-capabilities");

  log.Info("Loading server schema...");
  auto schema = loadServerSchema(cmd.GetString("server-schema"));
  if (!schema) return Fail(Wrap("failed to load server schema", std::move(schema).error()));
  log.Info("Validating server endpoint...");
  // Needed before the connection test, which builds its first URL by appending to the endpoint,
  // and before the endpoint is recorded in the payload as given.
  if (auto ok = validateServerEndpoint(endpoint); !ok) return Fail(Wrap("invalid server endpoint", std::move(ok).error()));
  if (cmd.GetBool("test-connection")) {
    log.Info("Testing server connection...");
    // A failed test ends the command before the deployment step is reached. Registering an
    // endpoint that does not answer yet requires the test to be turned off.
    if (auto ok = testServerConnection(endpoint, options.connection_test_timeout); !ok) {
      return Fail(Wrap("server connection test failed", std::move(ok).error()));
    }
    log.Info("\u2705 Server connection test passed");
  }
  if (cmd.GetBool("deploy-server")) {
    const std::string config = cmd.GetString("deployment-config");
    // The configuration flag is optional on its own and is needed only together with
    // deploy-server, so this is tested here and not through Required.
    if (config.empty()) {
      return Fail(Error("deployment configuration is required when deploy-server is enabled", base::ErrorKind::kInvalid));
    }
    log.Info("Deploying MCP server...");
    if (auto ok = deployMCPServer(config, endpoint); !ok) return Fail(Wrap("failed to deploy server", std::move(ok).error()));
    log.Info("\u2705 Server deployed successfully");
  }

  // The schema is moved out and not read again. The endpoint is copied, because it is printed
  // after the submission.
  MCPRegisterServerData data{std::move(*schema), endpoint, autoRegister, {}};
  auto hash = SubmitRegistration(options, cmd, EncodeRegistration(data), "REGISTER_SERVER",
                                 {"Creating server registration transaction...", "\u2705 Server registered successfully!"});
  if (!hash) return Fail(std::move(hash).error());
  cmd.Out() << "Server Endpoint: " << endpoint << "\n"
            << "Auto-Register Capabilities: " << (autoRegister ? "true" : "false") << "\n"
            << "Server URI: talmo://server/" << *hash << "\n";
  if (autoRegister) {
    log.Info("Auto-registering server capabilities...");
    log.Info("Auto-registration of capabilities will be implemented in a future phase");
  }
  return {};
}

}  // namespace

// The flag names must match those that registerProcedure looks up, since no variables are bound to
// them.
std::unique_ptr<cli::Command> NewProcedureRegisterCommand(const NodeCommandOptions& options) {
  auto c = std::make_unique<cli::Command>(
      "register", "Register a new operational procedure",
      "Register a new operational procedure on the ZADODUREDE blockchain using the interpolation route.\n\n"
      "This command registers the procedure described by an opSchema file, deploys any MCP servers it\n"
      "requires and registers the capability on the blockchain.\n\n"
      "Example:\n"
      "  talmo mcp procedure register --node http://localhost:8080 --from talmo1... --opschema procedure.json --fee 10");
  NodeAndSignerFlags(*c);
  Required(c->Flags().String(nullptr, "opschema", "", "Path to opSchema file"));
  c->Flags().String(nullptr, "plugin", "", "Path to plugin .so file (if procedure includes plugin functions)");
  c->Flags().StringList(nullptr, "location-hint", {}, "Additional location hints for file access");
  c->Flags().Bool(nullptr, "validate-servers", true, "Validate that all referenced MCP servers are accessible");
  c->Flags().Bool(nullptr, "deploy-servers", false, "Deploy any MCP servers required by the procedure");
  // The options are captured by value: the handler runs after this function has returned, when the
  // caller's reference may no longer be valid. Cleaned takes the whole result because error texts
  // can quote file contents, such as a server's URL or name.
  c->handler = [options](cli::Command& cmd, const std::vector<std::string>&) {
    return Cleaned(registerProcedure(options, cmd));
  };
  return c;
}

// Only the schema and the endpoint are required besides the shared flags. By default the
// connection test is on, while deployment and auto-registration are off.
std::unique_ptr<cli::Command> NewServerRegisterCommand(const NodeCommandOptions& options) {
  auto c = std::make_unique<cli::Command>(
      "register", "Register a new MCP server",
      "Register a new MCP server on the ZADODUREDE blockchain using the extrapolation route.\n\n"
      "This command registers the server and optionally auto-registers all capabilities provided by\n"
      "the server.\n\n"
      "Example:\n"
      "  talmo mcp server register --node http://localhost:8080 --from talmo1... --server-schema server.json \\\n"
      "    --endpoint https://mcp.example.com --fee 10");
  NodeAndSignerFlags(*c);
  Required(c->Flags().String(nullptr, "server-schema", "", "Path to server schema file"));
  Required(c->Flags().String(nullptr, "endpoint", "", "Server endpoint URL"));
  c->Flags().Bool(nullptr, "test-connection", true, "Test server connection before registration");
  c->Flags().Bool(nullptr, "deploy-server", false, "Deploy the server if it's not already running");
  c->Flags().String(nullptr, "deployment-config", "", "Path to deployment configuration file");
  c->Flags().Bool(nullptr, "auto-register-capabilities", false,
                  "Automatically register all capabilities provided by the server");
  // Holds its own copy of the options, as the procedure command does, and passes errors through
  // Cleaned because they can carry text from outside.
  c->handler = [options](cli::Command& cmd, const std::vector<std::string>&) {
    return Cleaned(registerServer(options, cmd));
  };
  return c;
}

}  // namespace talmo::cmd::mcp
