// `mcp capability register`: the direct plugin route. A capability is a JSON descriptor; a
// "RESOURCE" capability also references its plugin and operation-schema files so that peers can
// fetch them.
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

// Turns the command's flags into one registration transaction. The descriptor is loaded first,
// then a file manager is set up with a strategy for how files are to be reached. For a RESOURCE,
// the plugin and schema files are validated and referenced, and the references are written both
// into the descriptor and beside it before the whole is encoded and submitted; other types go
// straight to submission. Each failure returns at once with its step named, and the result lines
// are printed after a successful submission, because the capability URI is built from the
// transaction hash.
Result<void> registerCapability(const NodeCommandOptions& options, cli::Command& cmd) {
  base::log::Logger& log = McpLogger();
  const std::string type = cmd.GetString("type");
  const std::string plugin = cmd.GetString("plugin");
  const std::string opschema = cmd.GetString("opschema");
  const std::vector<std::string> hints = cmd.LookupFlag("location-hint")->list_value();
  // The match is exact, so "resource" in lower case is handled as another type and its files are
  // not looked at.
  const bool resource = type == "RESOURCE";
  // Checked before the descriptor is loaded or a manager made, so a missing path is reported
  // without side effects.
  if (resource && (plugin.empty() || opschema.empty())) {
    return Fail(Error("plugin and opschema files are required for RESOURCE capability type", base::ErrorKind::kInvalid));
  }
  auto descriptor = loadDescriptor(cmd.GetString("descriptor"));
  if (!descriptor) return Fail(Wrap("failed to load descriptor", std::move(descriptor).error()));

  // Without the flag, the working directory at the time of the call is the base. Its error code is
  // tested after the assignment, since this overload reports failure there instead of throwing.
  std::string baseDir = cmd.GetString("relative-path-base");
  if (baseDir.empty()) {
    std::error_code ec;
    baseDir = std::filesystem::current_path(ec).string();
    if (ec) return Fail(Wrap("failed to get current directory", base::ErrnoError("getwd", ec.value())));
  }
  auto manager = core::NewFileManager(baseDir);
  if (!manager) return Fail(Wrap("failed to create file manager", std::move(manager).error()));
  // Kind is left unset here and decides below whether a strategy is set at all. The hints are
  // handed over in full whichever kind is chosen.
  core::FileReferenceStrategySettings strategy{.BaseDir = baseDir, .LocationHints = hints};
  const bool local = cmd.GetBool("start-file-server");
  // The local server wins over hints when both are given. Without it, the first hint becomes the
  // base URL: of two hints A and B, A is the base, and both remain in LocationHints.
  if (local) {
    strategy.Kind = "local";
    strategy.ServerPort = static_cast<int>(cmd.LookupFlag("file-server-port")->int_value());
    strategy.BindAddress = options.file_server_bind;
  } else if (!hints.empty()) {
    strategy.Kind = "web";
    strategy.BaseURL = hints.front();
  }
  // With neither a server nor a hint, Kind is empty and the manager keeps the strategy it was
  // created with.
  if (!strategy.Kind.empty()) {
    if (auto ok = (*manager)->SetFileReferenceStrategy(strategy); !ok) {
      return Fail(Wrap("failed to set up file reference strategy", std::move(ok).error()));
    }
    if (!local) log.Info("Using web server strategy with base URL: " + strategy.BaseURL);
  }

  MCPRegisterCapabilityData data{type, std::move(*descriptor), {}};
  if (resource) {
    // Both files are validated before either is referenced, so a bad schema is found before the
    // first reference starts a server.
    log.Info("Validating plugin file...");
    if (auto ok = (*manager)->ValidatePluginFile(plugin); !ok) return Fail(Wrap("invalid plugin file", std::move(ok).error()));
    log.Info("Validating opschema file...");
    if (auto ok = (*manager)->ValidateManifestFile(opschema); !ok) {
      return Fail(Wrap("invalid opschema file", std::move(ok).error()));
    }
    log.Info("Generating file references...");
    auto pluginRef = (*manager)->GenerateFileReference(plugin);
    if (!pluginRef) return Fail(Wrap("failed to generate plugin file reference", std::move(pluginRef).error()));
    // The server is bound by the first reference; only now is there a server, and its port.
    if (local) {
      // The cast is unchecked and relies on `local`, which set Kind to "local" above. The port is
      // read from the strategy, not from the flag.
      const auto* server = static_cast<const core::LocalFileServerStrategy*>((*manager)->strategy());
      log.Info(fmt::format("Started local file server on port {}", server->ServerPort));
    }
    auto schemaRef = (*manager)->GenerateFileReference(opschema);
    if (!schemaRef) return Fail(Wrap("failed to generate opschema file reference", std::move(schemaRef).error()));
    // A null descriptor is taken as an empty one: the references need an object to go in.
    if (!data.Descriptor.is_object()) data.Descriptor = json::Value::object();
    // These four keys replace entries of the same name in the descriptor, and they must be in
    // place before EncodeRegistration runs. The location and hash of a file come from the same
    // reference, so they stay a matching pair.
    data.Descriptor["pluginFile"] = pluginRef->LocationHint;
    data.Descriptor["pluginFileHash"] = pluginRef->ContentHash;
    data.Descriptor["opSchemaFile"] = schemaRef->LocationHint;
    data.Descriptor["opSchemaFileHash"] = schemaRef->ContentHash;
    log.Info("Plugin file reference: " + ReferenceLine(*pluginRef));
    log.Info("OpSchema file reference: " + ReferenceLine(*schemaRef));
    // Moved last, plugin before schema: the log lines and descriptor entries above still read both
    // references. Later output takes the locations from the descriptor instead.
    data.FileReferences = {std::move(*pluginRef), std::move(*schemaRef)};
  }

  auto hash = SubmitRegistration(options, cmd, EncodeRegistration(data), "REGISTER_CAPABILITY",
                                 {"Creating capability registration transaction...",
                                  "\u2705 Capability registered successfully!"});
  // Nothing is printed to the command's output here when submission fails, as there is no hash to
  // build a URI from.
  if (!hash) return Fail(std::move(hash).error());
  std::ostream& out = cmd.Out();
  if (resource) {
    out << "Plugin File: " << plugin << "\n"
        << "OpSchema File: " << opschema << "\n"
        << "Plugin Reference: " << Clean(data.Descriptor["pluginFile"].get<std::string>()) << "\n"
        << "OpSchema Reference: " << Clean(data.Descriptor["opSchemaFile"].get<std::string>()) << "\n";
  }
  out << "Capability URI: " << generateCapabilityURI(*hash, type) << "\n";
  return {};
}

}  // namespace

// The flags are declared with a null target, so the parser has no variable to fill;
// registerCapability reads them by name. A flag renamed here has to be renamed there too.
std::unique_ptr<cli::Command> NewCapabilityRegisterCommand(const NodeCommandOptions& options) {
  auto c = std::make_unique<cli::Command>(
      "register", "Register a new capability",
      "Register a new capability on the ZADODUREDE blockchain.\n\n"
      "For plugin resources (type RESOURCE) the plugin .so file and the opSchema file are validated,\n"
      "referenced in the descriptor and given location hints so that peers can fetch them.\n\n"
      "Example:\n"
      "  talmo mcp capability register --node http://localhost:8080 --from talmo1... --type RESOURCE \\\n"
      "    --descriptor descriptor.json --plugin plugin.so --opschema opschema.json --fee 10 --start-file-server");
  NodeAndSignerFlags(*c);
  Required(c->Flags().String(nullptr, "type", "", "Capability type (RESOURCE, TOOL, etc.)"));
  Required(c->Flags().String(nullptr, "descriptor", "", "JSON string or path to descriptor file"));
  // Not marked as required, because the need depends on the type; registerCapability enforces it
  // for RESOURCE.
  c->Flags().String(nullptr, "plugin", "", "Path to plugin .so file (required for RESOURCE type)");
  c->Flags().String(nullptr, "opschema", "", "Path to opSchema file (required for RESOURCE type)");
  c->Flags().StringList(nullptr, "location-hint", {}, "Additional location hints for file access");
  c->Flags().String(nullptr, "relative-path-base", "", "Base directory for relative paths");
  c->Flags().Bool(nullptr, "start-file-server", false, "Start a local file server for hosting plugin files");
  // Takes effect only together with --start-file-server; otherwise the port is not read.
  c->Flags().Int(nullptr, "file-server-port", 8090, "Port for the local file server");
  // `options` is captured by value, so the handler does not depend on the caller's object still
  // existing when the command runs.
  c->handler = [options](cli::Command& cmd, const std::vector<std::string>&) {
    return Cleaned(registerCapability(options, cmd));
  };
  return c;
}

}  // namespace talmo::cmd::mcp
