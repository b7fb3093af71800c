/*
 * Assembles the `mcp` command tree: groups for capabilities, servers, procedures and generation,
 * plus an `invoke` leaf and one subtree built elsewhere. The register commands come from their own
 * factories and receive the node options; the other leaves made here are placeholders described by
 * small flag tables. Such a leaf parses its flags and succeeds without contacting a node. Each
 * group is filled first and then moved into its parent, so ownership runs from the returned root
 * down to the leaves.
 */
#include "cmd/mcp/mcp.h"

#include <string>
#include <vector>

#include "cmd/mcp/registration.h"
#include "cmd/mcp/wqz.h"
#include "cmd/state.h"

namespace talmo::cmd::mcp {

namespace {

// One row of a placeholder's flag table. The rows are written by position as name, kind, default,
// help; the last two are both strings, so swapping them would still compile and show the help text
// as the default.
struct FlagSpec {
  enum Kind { kText, kFloat, kInt, kSwitch };
  std::string name;
  Kind kind = kText;
  std::string def;  // the default as text
  std::string help;
};

// A leaf whose feature comes in a later version: it takes its flags and logs one line.
std::unique_ptr<cli::Command> Placeholder(std::string use, std::string short_help, std::string long_help,
                                          std::string logged, const std::vector<FlagSpec>& flags) {
  // The three texts are moved into the command, so they are not to be used again below this line.
  auto c = std::make_unique<cli::Command>(std::move(use), std::move(short_help), std::move(long_help));
  for (const FlagSpec& f : flags) {
    // The default is converted to the flag's own type while the tree is being built. For kFloat
    // and kInt it has to be a number, since std::stod and std::stoi throw on text such as "" and
    // would stop the whole tree from being made.
    switch (f.kind) {
      case FlagSpec::kText: c->Flags().String(nullptr, f.name, f.def, f.help); break;
      case FlagSpec::kFloat: c->Flags().Float64(nullptr, f.name, std::stod(f.def), f.help); break;
      case FlagSpec::kInt: c->Flags().Int(nullptr, f.name, std::stoi(f.def), f.help); break;
      // Only the exact text "true" turns a switch on by default; "false", "" and "True" all give
      // false.
      case FlagSpec::kSwitch: c->Flags().Bool(nullptr, f.name, f.def == "true", f.help); break;
    }
  }
  // The handler keeps its own copy of the message, because the parameter is gone by the time the
  // command runs. It ignores the flag values and reports success, so a script cannot tell from the
  // result that nothing was done.
  c->handler = [logged = std::move(logged)](cli::Command&, const std::vector<std::string>&) -> base::Result<void> {
    McpLogger().Info(logged);
    return {};
  };
  return c;
}

// Shared by the list and info leaves, so a change to the default or help text here shows in all of
// them.
const FlagSpec kFormat{"format", FlagSpec::kText, "table", "Output format (table, json, csv)"};
const FlagSpec kOwner{"owner", FlagSpec::kText, "", "Filter by owner address"};

std::unique_ptr<cli::Command> Group(std::string use, std::string short_help, std::string long_help) {
  // No handler is set: a group exists to hold its subcommands.
  return std::make_unique<cli::Command>(std::move(use), std::move(short_help), std::move(long_help));
}

}  // namespace

// `options` is taken by value and passed on to the three register factories and the last subtree;
// the placeholders have no use for it.
std::unique_ptr<cli::Command> NewMcpCommand(NodeCommandOptions options) {
  auto mcp = Group("mcp", "Manage MCP capabilities and servers",
                   "Manage MCP (Multi-Capability Protocol) capabilities, servers, and procedures.\n"
                   "This command provides access to all MCP-related functionality.");

  auto capability = Group("capability", "Manage direct plugin capability registration",
                          "Register and manage direct plugin capabilities on the ZADODUREDE blockchain.\n"
                          "This command handles the direct plugin integration route.");
  // Registration is the working leaf of this group. The same shape, one real register command
  // beside placeholder list and info leaves, repeats for servers and procedures below.
  capability->AddCommand(NewCapabilityRegisterCommand(options));
  capability->AddCommand(Placeholder(
      "list", "List registered capabilities",
      "List all registered capabilities on the ZADODUREDE blockchain.\nDisplays capability IDs, names, and descriptions.",
      "Capability listing will be implemented in a future phase",
      {kOwner, {"type", FlagSpec::kText, "", "Filter by capability type"}, kFormat}));
  capability->AddCommand(Placeholder(
      "info", "Get information about a capability",
      "Get detailed information about a registered capability.\nDisplays capability metadata, parameters, and usage "
      "information.",
      "Capability info will be implemented in a future phase", {{"id", FlagSpec::kText, "", "Capability ID"}, kFormat}));
  // The move leaves `capability` null, so further leaves have to be added above this line.
  mcp->AddCommand(std::move(capability));

  auto server = Group("server", "Manage MCP server registration (extrapolation)",
                      "Register and manage MCP servers on the ZADODUREDE blockchain.\n"
                      "This command handles the extrapolation integration route.");
  // The server route differs from the capability route in its factory; the options handed over are
  // the same.
  server->AddCommand(NewServerRegisterCommand(options));
  server->AddCommand(Placeholder(
      "list", "List registered MCP servers",
      "List all registered MCP servers on the ZADODUREDE blockchain.\nDisplays server IDs, endpoints, and capabilities.",
      "Server listing will be implemented in a future phase", {kOwner, kFormat}));
  server->AddCommand(Placeholder(
      "info", "Get information about an MCP server",
      "Get detailed information about a registered MCP server.\nDisplays server metadata, capabilities, and status.",
      "Server info will be implemented in a future phase", {{"id", FlagSpec::kText, "", "Server ID"}, kFormat}));
  mcp->AddCommand(std::move(server));

  auto procedure = Group("procedure", "Manage operational procedure registration (interpolation)",
                         "Register and manage operational procedures on the ZADODUREDE blockchain.\n"
                         "This command handles the interpolation integration route.");
  procedure->AddCommand(NewProcedureRegisterCommand(options));
  // Listing takes the shared owner and format flags, while info below swaps the owner filter for
  // an ID.
  procedure->AddCommand(Placeholder(
      "list", "List registered operational procedures",
      "List all registered operational procedures on the ZADODUREDE blockchain.\nDisplays procedure IDs, names, and "
      "descriptions.",
      "Procedure listing will be implemented in a future phase", {kOwner, kFormat}));
  procedure->AddCommand(Placeholder(
      "info", "Get information about an operational procedure",
      "Get detailed information about a registered operational procedure.\nDisplays procedure metadata, steps, and "
      "parameters.",
      "Procedure info will be implemented in a future phase", {{"id", FlagSpec::kText, "", "Procedure ID"}, kFormat}));
  mcp->AddCommand(std::move(procedure));

  // Local to this function because the two generate leaves alone use them; the lists below copy
  // them, so both leaves start from equal settings.
  const FlagSpec output{"output", FlagSpec::kText, "", "Output file path"};
  const FlagSpec model{"model", FlagSpec::kText, "", "AI model to use"};
  // The text "0.7" passes through std::stod in Placeholder and becomes the number 0.7 as the
  // flag's default.
  const FlagSpec temperature{"temperature", FlagSpec::kFloat, "0.7", "AI temperature parameter"};
  auto generate = Group("generate", "AI-powered plugin generation",
                        "Generate plugins using AI models.\n"
                        "This command uses AI to generate plugin code based on natural language descriptions.");
  generate->AddCommand(Placeholder(
      "plugin", "Generate a plugin",
      "Generate a plugin using AI.\nThis command uses AI to generate plugin code based on a natural language "
      "description.",
      "Plugin generation will be implemented in a future phase",
      {{"description", FlagSpec::kText, "", "Natural language description of the plugin"},
       {"type", FlagSpec::kText, "resource", "Plugin type (resource, tool)"},
       output,
       model,
       temperature}));
  // Same flags as the plugin leaf except for the type, which has no counterpart for a procedure.
  generate->AddCommand(Placeholder(
      "procedure", "Generate a procedure",
      "Generate a procedure using AI.\nThis command uses AI to generate procedure definition based on a natural "
      "language description.",
      "Procedure generation will be implemented in a future phase",
      {{"description", FlagSpec::kText, "", "Natural language description of the procedure"}, output, model,
       temperature}));
  mcp->AddCommand(std::move(generate));

  // Added directly to the root, so it is called as `mcp invoke` with no group between. Its table
  // uses three kinds: "false" becomes an unset switch, "60" the integer 60, and the rest stay
  // text. None of these flags is marked as required.
  mcp->AddCommand(Placeholder(
      "invoke", "Invoke a capability",
      "Invoke a registered capability on the ZADODUREDE blockchain.\nThis command sends a transaction to invoke a "
      "capability with specified parameters.",
      "Capability invocation will be implemented in a future phase",
      {{"id", FlagSpec::kText, "", "Capability ID to invoke"},
       {"params", FlagSpec::kText, "", "Parameters in JSON format"},
       {"wallet", FlagSpec::kText, "", "Wallet to use for invocation"},
       {"async", FlagSpec::kSwitch, "false", "Invoke asynchronously"},
       {"wait", FlagSpec::kSwitch, "false", "Wait for transaction confirmation"},
       {"timeout", FlagSpec::kInt, "60", "Timeout in seconds for waiting"}}));
  // The subtree is built in full by its own factory, which gets the same options as the register
  // commands.
  mcp->AddCommand(NewWqzCommand(options));
  return mcp;
}

}  // namespace talmo::cmd::mcp
