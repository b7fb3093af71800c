/*
 * Builds the agent command with its four subcommands, two of which write agent and plugin records
 * to a node while the other two read records back. The writing ones check their flags, encode a
 * JSON payload and hand it to the shared signing and submitting step. The reading ones query the
 * node and pass the JSON they get to a formatter, which returns the whole text before anything is
 * printed. The formatters strip terminal controls from the node's records. Handlers share no state
 * of their own; options, flags and the output stream reach them as arguments.
 */
#include "cmd/agent.h"

#include <charconv>
#include <filesystem>
#include <fmt/format.h>
#include <optional>

#include "base/json_mapping.h"
#include "cmd/state.h"
#include "core/api_client.h"
#include "core/file_manager.h"
#include "pellix/tui/sanitize.h"

namespace talmo::cmd {

namespace json = base::json;
using base::Error;
using base::Fail;
using base::Result;
using base::Wrap;

// The image URL and the metadata are optional flags, so they are marked to be left out when empty.
// The other members are checked to be non-empty by createAgent before it encodes the record.
template <class IO>
void mapping(IO& io, AgentRegistrationData& d) {
  io.record("AgentRegistrationData", json::write_only);
  io.member("name", d.Name);
  io.member("description", d.Description);
  io.member("agent_type", d.AgentType);
  io.member("image_url", d.ImageURL, json::omit_empty);
  io.member("metadata", d.Metadata, json::sorted_object, json::omit_empty);
}

// No member is marked as optional: registerAgentPlugin has a value for all five before it encodes
// the record.
template <class IO>
void mapping(IO& io, AgentPluginRegistrationData& d) {
  io.record("AgentPluginRegistrationData", json::write_only);
  io.member("agent_id", d.AgentID);
  io.member("plugin_path", d.PluginPath);
  io.member("version", d.Version);
  io.member("compiled_by", d.CompiledBy);
  io.member("hash", d.Hash);
}

Result<std::string> EncodeAgentRegistration(const AgentRegistrationData& d) { return json::Encode(d); }
Result<std::string> EncodeAgentPluginRegistration(const AgentPluginRegistrationData& d) { return json::Encode(d); }

namespace {

// The first integer literal of a valid JSON text that does not fit in 64 bits (the parser would
// hold it as a double), if any.
std::optional<std::string_view> OversizedInteger(std::string_view text) {
  // Digits inside a string are text, not numbers, so the scan has to know whether it is within
  // quotes: {"id":"99999999999999999999"} must pass.
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    // Outside strings, valid JSON has a "-" or a digit only in a number, so the first one met
    // starts a literal. This holds only for text that has already been parsed successfully.
    if (c != '-' && (c < '0' || c > '9')) continue;
    size_t end = i;
    while (end < text.size() && std::string_view("0123456789+-.eE").find(text[end]) != std::string_view::npos) ++end;
    const std::string_view lit = text.substr(i, end - i);
    // The loop's own increment then lands on the character after the literal.
    i = end - 1;
    // A fraction or an exponent makes the number a floating one by its own spelling, so 1e30 is
    // not reported.
    if (lit.find_first_of(".eE") != std::string_view::npos) continue;
    const char* first = lit.data();
    const char* last = lit.data() + lit.size();
    // The sign picks the range: negative literals may go down to -9223372036854775808, the others
    // up to 18446744073709551615. So 18446744073709551616 is out of range and is returned.
    bool fits;
    if (lit.front() == '-') {
      int64_t v = 0;
      fits = std::from_chars(first, last, v).ec == std::errc();
    } else {
      uint64_t v = 0;
      fits = std::from_chars(first, last, v).ec == std::errc();
    }
    // The result is a view into `text`, valid only as long as the caller's text is.
    if (!fits) return lit;
  }
  return std::nullopt;
}

}  // namespace

// The steps depend on their order: the integer scan relies on text that has parsed, and a value of
// the wrong kind is reported before any number in it.
Result<json::Value> ParseAgentMetadata(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(Wrap("invalid metadata JSON", std::move(v).error()));
  // A null is accepted beside an object, while texts such as [1] or 3 are refused with the kind
  // error.
  if (!v->is_object() && !v->is_null()) {
    return Fail(Wrap("invalid metadata JSON", json::KindError(*v, "map[string]interface {}")));
  }
  // The scan reads the text rather than the parsed value, where an integer turned into a double no
  // longer shows that digits were lost.
  if (auto big = OversizedInteger(text)) {
    return Fail(Wrap("invalid metadata JSON",
                     Error(fmt::format("integer {} does not fit in 64 bits", *big), base::ErrorKind::kInvalid)));
  }
  return v;
}

namespace {

// U+FE0F asks for the emoji form of the character before it. These three labels carry two spaces
// after the picture, where the labels written in place below have one.
constexpr std::string_view kTag = "\U0001F3F7\uFE0F  ";    // label
constexpr std::string_view kImage = "\U0001F5BC\uFE0F  ";  // framed picture
constexpr std::string_view kTools = "\U0001F6E0\uFE0F  ";  // hammer and wrench

// A record's text as shown: the node's records are data, so no sequence of theirs reaches the
// terminal, colours included.
std::string Plain(std::string_view text) { return pellix::tui::stripTerminalControls(text, /*keepColours=*/false); }

// A member in the default text form, cleaned; "<nil>" when the record lacks it.
std::string Member(const json::Value& record, std::string_view key) {
  // One shared null stands in for a missing member, so a missing member and an explicit null print
  // alike, and a record that is not an object prints that way for every key.
  static const json::Value kMissing;
  const json::Value* v = &kMissing;
  if (record.is_object()) {
    if (auto it = record.find(key); it != record.end()) v = &*it;
  }
  return Plain(core::FormatValue(*v));
}

// The member when present and not the empty text.
std::optional<std::string> Present(const json::Value& record, std::string_view key) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find(key);
  // Only a missing member or "" hides the line; an explicit null counts as present and is shown in
  // its text form.
  if (it == record.end() || (it->is_string() && it->get<std::string>().empty())) return std::nullopt;
  return Plain(core::FormatValue(*it));
}

// Returns a pointer into `record`, valid only while the record lives unchanged, or null when the
// member is missing, empty or of the other kind. `want_object` selects an object, otherwise an
// array is wanted.
const json::Value* NonEmpty(const json::Value& record, std::string_view key, bool want_object) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  if (it == record.end()) return nullptr;
  // A member of the wrong kind is treated as absent, so capabilities sent as plain text leave out
  // the section instead of failing the command.
  if (want_object ? !it->is_object() : !it->is_array()) return nullptr;
  return it->empty() ? nullptr : &*it;
}

}  // namespace

// The numbers count positions in this answer from 1 and are no identifiers. Lines for missing
// members are still printed, except the plugin line, so the entries keep the same shape.
std::string FormatAgentList(const std::vector<json::Value>& agents) {
  if (agents.empty()) return "No agents found.\n";
  std::string out = fmt::format("Found {} agent(s):\n\n", agents.size());
  int n = 0;
  for (const json::Value& a : agents) {
    out += fmt::format("Agent #{}:\n", ++n);
    out += "  \U0001F194 ID: " + Member(a, "id") + "\n";
    out += "  \U0001F4DB Name: " + Member(a, "name") + "\n";
    out += "  \U0001F4DD Description: " + Member(a, "description") + "\n";
    out += "  " + std::string(kTag) + "Type: " + Member(a, "agent_type") + "\n";
    out += "  \U0001F464 Owner: " + Member(a, "owner") + "\n";
    out += "  \U0001F4C5 Created: " + Member(a, "created_at") + "\n";
    if (auto plugin = Present(a, "plugin_path")) out += "  \U0001F50C Plugin: " + *plugin + "\n";
    out += "\n";
  }
  return out;
}

// The basic lines are printed for any agent, with "<nil>" in the gaps, while image, server,
// capabilities and metadata appear only when there is something to show. An empty plugin list has
// its own line, which is also what appears when the caller could not query the plugins.
std::string FormatAgentInfo(const json::Value& agent, const std::vector<json::Value>& plugins) {
  std::string out = "\U0001F916 Agent Information\n";
  // The character takes three bytes in UTF-8, so the rule is built by repeating a string, not a
  // char.
  for (int i = 0; i < 59; ++i) out += "\u2550";
  out += "\n";
  out += "\U0001F194 ID: " + Member(agent, "id") + "\n";
  out += "\U0001F4DB Name: " + Member(agent, "name") + "\n";
  out += "\U0001F4DD Description: " + Member(agent, "description") + "\n";
  out += std::string(kTag) + "Type: " + Member(agent, "agent_type") + "\n";
  out += "\U0001F464 Owner: " + Member(agent, "owner") + "\n";
  out += "\U0001F4C5 Created: " + Member(agent, "created_at") + "\n";
  if (auto image = Present(agent, "image_url")) out += std::string(kImage) + "Image: " + *image + "\n";
  if (auto server = Present(agent, "server_url")) out += "\U0001F310 Server: " + *server + "\n";
  if (const json::Value* caps = NonEmpty(agent, "capabilities", false)) {
    // The heading counts all elements, skipped ones too: a list of one text and one object gives
    // "Capabilities (2)" and a single line numbered 2.
    out += fmt::format("\n{}Capabilities ({}):\n", kTools, caps->size());
    for (size_t i = 0; i < caps->size(); ++i) {
      const json::Value& c = (*caps)[i];
      // Elements that are not objects are skipped but keep their place in the numbering.
      if (!c.is_object()) continue;
      out += fmt::format("  {}. {} - {}\n", i + 1, Member(c, "name"), Member(c, "description"));
    }
  }
  if (plugins.empty()) {
    out += "\n\U0001F50C Plugins: None registered\n";
  } else {
    out += fmt::format("\n\U0001F50C Plugins ({}):\n", plugins.size());
    int n = 0;
    for (const json::Value& p : plugins) {
      out += fmt::format("  Plugin #{}:\n", ++n);
      out += "    \U0001F194 ID: " + Member(p, "id") + "\n";
      out += "    \U0001F4E6 Version: " + Member(p, "version") + "\n";
      out += "    \U0001F4C1 File: " + Member(p, "file_path") + "\n";
      out += "    \U0001F512 Hash: " + Member(p, "hash") + "\n";
      out += "    \U0001F464 Compiled By: " + Member(p, "compiled_by") + "\n";
      out += "    \U0001F4C5 Compiled: " + Member(p, "compile_time") + "\n";
      out += "    " + std::string(kTag) + "Status: " + Member(p, "status") + "\n";
      if (const json::Value* urls = NonEmpty(p, "server_urls", false)) {
        out += "    \U0001F310 Servers: " + Plain(core::FormatValue(*urls)) + "\n";
      }
      out += "\n";
    }
  }
  if (const json::Value* meta = NonEmpty(agent, "metadata", true)) {
    out += "\n\U0001F4CA Metadata:\n";
    // The keys come from the node just as the values do, so both are cleaned.
    for (const auto& [k, v] : meta->items()) out += "  " + Plain(k) + ": " + Plain(core::FormatValue(v)) + "\n";
  }
  return out;
}

namespace {

// The file name alone, as the last element of a slash-separated path.
std::string LastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The loop above stops at one character: "///" has become "/" and is returned as that, while
  // "a/b//" has become "a/b" and gives "b". Only an empty argument gives ".".
  if (path.empty()) return ".";
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

constexpr const char* kNodeHelp = "URL of the VEZEREZEDUD node";

// Everything that can be checked locally comes before the node client is made: the flags, then the
// metadata, then the encoding. A mistake there ends the command with nothing submitted.
Result<void> createAgent(const NodeCommandOptions& options, cli::Command& cmd) {
  base::log::Logger& log = AgentLogger();
  const std::string node = cmd.GetString("node");
  const std::string from = cmd.GetString("from");
  // The values are matched to members by position, so their order must follow the declaration of
  // the record.
  AgentRegistrationData data{cmd.GetString("name"), cmd.GetString("description"), cmd.GetString("type"),
                             cmd.GetString("image-url"), json::Value()};
  // Marking a flag as required only demands that it was given, and an explicit empty value counts
  // as given. A call with --name "" therefore gets this far and is refused here.
  if (node.empty() || from.empty() || data.Name.empty() || data.Description.empty() || data.AgentType.empty()) {
    return Fail(Error("missing required parameters"));
  }
  // Without the flag the metadata stays the null value it was initialised with.
  if (const std::string metadata = cmd.GetString("metadata"); !metadata.empty()) {
    auto parsed = ParseAgentMetadata(metadata);
    if (!parsed) return Fail(std::move(parsed).error());
    data.Metadata = std::move(*parsed);
  }
  auto payload = EncodeAgentRegistration(data);
  if (!payload) return Fail(Wrap("failed to create transaction", std::move(payload).error()));
  log.Info("Creating agent registration transaction...");
  auto client = NewNodeClient(options, node, log);
  // The looked-up flag is used without a null test, so "fee" must stay declared on this command,
  // and as a Uint64: a flag of another type would leave uint_value at 0.
  auto done = SignAndSubmit(options, log, *client, from, std::move(*payload), cmd.LookupFlag("fee")->uint_value(),
                            "CREATE_AGENT", "Submitting transaction to blockchain...");
  if (!done) return Fail(std::move(done).error());
  std::ostream& out = cmd.Out();
  out << "\u2705 Agent created successfully!\n";
  out << "\U0001F4CB Transaction Hash: " << Clean(done->reply.TransactionHash) << "\n";
  // The first line shows the hash the node answered with; the one made at signing is added only
  // when the two differ, so that either can be traced.
  if (done->reply.TransactionHash != done->signed_tx.TransactionHash) {
    out << "\U0001F9FE Controller Signed Hash: " << Clean(done->signed_tx.TransactionHash) << "\n";
  }
  // Fixed text; no ID is taken from the reply.
  out << "\U0001F517 Agent ID: pending on-chain confirmation\n";
  out << "\U0001F310 Node: " << node << "\n";
  return {};
}

// The module itself does not go into the payload, only its file name, version and content hash,
// together with the agent's ID and the sender.
Result<void> registerAgentPlugin(const NodeCommandOptions& options, cli::Command& cmd) {
  base::log::Logger& log = AgentLogger();
  const std::string node = cmd.GetString("node");
  const std::string from = cmd.GetString("from");
  const std::string agentID = cmd.GetString("agent-id");
  const std::string plugin = cmd.GetString("plugin");
  const std::string version = cmd.GetString("version");
  if (node.empty() || from.empty() || agentID.empty() || plugin.empty() || version.empty()) {
    return Fail(Error("missing required parameters"));
  }
  std::error_code ec;
  // Only a check that worked and found nothing is reported as a missing file. If the check itself
  // fails, say for want of access to a directory, `ec` is set and the hashing below decides.
  if (!std::filesystem::exists(plugin, ec) && !ec) {
    return Fail(Error(fmt::format("plugin file does not exist: {}", plugin), base::ErrorKind::kNotFound));
  }
  log.Info("Reading and hashing plugin file...");
  // Hashed as a stream: a large module is never held whole.
  auto hash = core::ContentHash(plugin);
  if (!hash) return Fail(Wrap("failed to read plugin file", std::move(hash).error()));
  // Only the last path element is sent, so "./build/agent.wasm" is recorded as "agent.wasm"
  // without the local directories. The sender's address fills the compiled_by member.
  AgentPluginRegistrationData data{agentID, LastElement(plugin), version, from, *hash};
  auto payload = EncodeAgentPluginRegistration(data);
  if (!payload) return Fail(Wrap("failed to create transaction", std::move(payload).error()));
  log.Info("Creating plugin registration transaction...");
  auto client = NewNodeClient(options, node, log);
  auto done = SignAndSubmit(options, log, *client, from, std::move(*payload), cmd.LookupFlag("fee")->uint_value(),
                            "REGISTER_AGENT_PLUGIN", "Submitting transaction to blockchain...");
  if (!done) return Fail(std::move(done).error());
  std::ostream& out = cmd.Out();
  out << "\u2705 Agent plugin registered successfully!\n";
  // The transaction line shows the hash made at signing, and the hash in the node's reply is
  // printed as the plugin ID.
  out << "\U0001F4CB Transaction Hash: " << Clean(done->signed_tx.TransactionHash) << "\n";
  out << "\U0001F517 Plugin ID: " << Clean(done->reply.TransactionHash) << "\n";
  out << kTag << "Agent ID: " << agentID << "\n";
  out << "\U0001F4E6 Version: " << version << "\n";
  out << "\U0001F512 Hash: " << data.Hash << "\n";
  out << "\U0001F310 Node: " << node << "\n";
  return {};
}

Result<void> listAgents(const NodeCommandOptions& options, cli::Command& cmd) {
  const std::string node = cmd.GetString("node");
  if (node.empty()) return Fail(Error("node URL is required"));
  // A filter left empty is not put into the map, so the query gets no entry for it instead of one
  // with an empty value.
  std::map<std::string, std::string> filters;
  if (std::string owner = cmd.GetString("owner"); !owner.empty()) filters["owner"] = std::move(owner);
  if (std::string type = cmd.GetString("type"); !type.empty()) filters["type"] = std::move(type);
  AgentLogger().Info("Querying agents from blockchain...");
  auto agents = core::QueryAgents(node, filters, options.client);
  if (!agents) return Fail(Wrap("failed to query agents", std::move(agents).error()));
  cmd.Out() << FormatAgentList(*agents);
  return {};
}

// The agent record is essential and its failure ends the command; the plugins are an addition, and
// the agent is shown without them if their query fails.
Result<void> getAgentInfo(const NodeCommandOptions& options, cli::Command& cmd) {
  base::log::Logger& log = AgentLogger();
  const std::string node = cmd.GetString("node");
  const std::string agentID = cmd.GetString("agent-id");
  if (node.empty() || agentID.empty()) return Fail(Error("node URL and agent ID are required"));
  log.Info("Querying agent details from blockchain...");
  auto agent = core::QueryAgentByID(node, agentID, options.client);
  if (!agent) return Fail(Wrap("failed to query agent", std::move(agent).error()));
  log.Info("Querying agent plugins...");
  auto plugins = core::QueryAgentPlugins(node, agentID, options.client);
  if (!plugins) {
    log.Warn("Failed to query agent plugins: " + Clean(plugins.error().Text()));
    // Replaces the error with an empty list, so that dereferencing `plugins` below is valid on
    // both paths.
    plugins = std::vector<json::Value>{};
  }
  cmd.Out() << FormatAgentInfo(*agent, *plugins);
  return {};
}

using Handler = Result<void> (*)(const NodeCommandOptions&, cli::Command&);

// All subcommands are made here, so each handler's result passes through Cleaned, and a subcommand
// added through this function gets the same treatment.
std::unique_ptr<cli::Command> Leaf(std::string use, std::string short_help, std::string long_help,
                                   const NodeCommandOptions& options, Handler handler) {
  auto c = std::make_unique<cli::Command>(std::move(use), std::move(short_help), std::move(long_help));
  // The options are captured by value because the handler runs after NewAgentCommand has returned
  // and its parameter is gone. Positional arguments are ignored.
  c->handler = [options, handler](cli::Command& cmd, const std::vector<std::string>&) {
    return Cleaned(handler(options, cmd));
  };
  return c;
}

}  // namespace

// Flags are declared with a null target and read back by name in the handlers, so a name changed
// here must be changed in its handler as well.
std::unique_ptr<cli::Command> NewAgentCommand(NodeCommandOptions options) {
  auto agent = std::make_unique<cli::Command>(
      "agent", "Manage agents and agent plugins",
      "Register and manage agents and their compiled WASM plugins on the VEZEREZEDUD blockchain.\n"
      "This command handles agent-centric operations including plugin registration and deployment.");

  auto create = Leaf("create", "Create a new agent",
                     "Create a new agent on the VEZEREZEDUD blockchain.\n\n"
                     "Example:\n"
                     "  talmo agent create --node http://localhost:8080 --from talmo1... --name \"My Agent\" "
                     "--description \"Summarises logs\" --type assistant --metadata '{\"team\":\"ops\"}'",
                     options, createAgent);
  Required(create->Flags().String(nullptr, "node", "", kNodeHelp));
  DeprecatedSigningFlags(*create);
  Required(create->Flags().String(nullptr, "from", "", "Address of the sender"));
  Required(create->Flags().String(nullptr, "name", "", "Name of the agent"));
  Required(create->Flags().String(nullptr, "description", "", "Description of the agent"));
  Required(create->Flags().String(nullptr, "type", "", "Type of agent (assistant, worker, analyzer, etc.)"));
  create->Flags().String(nullptr, "image-url", "", "Image URL for the agent");
  create->Flags().String(nullptr, "metadata", "", "JSON metadata for the agent");
  create->Flags().Uint64(nullptr, "fee", 0, "Transaction fee");
  // Moves the subcommand into its parent and leaves `create` empty, so its flags must be declared
  // before this point.
  agent->AddCommand(std::move(create));

  auto plugin = Leaf("register-plugin", "Register a compiled WASM plugin for an agent",
                     "Register a compiled WASM plugin for an existing agent on the VEZEREZEDUD blockchain.\n\n"
                     "This command will:\n"
                     "- Verify the agent exists\n"
                     "- Validate the plugin file\n"
                     "- Calculate the plugin hash for integrity verification\n"
                     "- Register the plugin with versioning support\n"
                     "- Optionally deploy to server instances\n\n"
                     "Example:\n"
                     "  talmo agent register-plugin --node http://localhost:8080 --from talmo1... "
                     "--agent-id agent-123 --plugin ./build/agent.wasm --version 1.0.0",
                     options, registerAgentPlugin);
  Required(plugin->Flags().String(nullptr, "node", "", kNodeHelp));
  DeprecatedSigningFlags(*plugin);
  Required(plugin->Flags().String(nullptr, "from", "", "Address of the sender"));
  Required(plugin->Flags().String(nullptr, "agent-id", "", "ID of the agent"));
  Required(plugin->Flags().String(nullptr, "plugin", "", "Path to the compiled WASM plugin file"));
  Required(plugin->Flags().String(nullptr, "version", "", "Version of the plugin"));
  plugin->Flags().Uint64(nullptr, "fee", 0, "Transaction fee");
  agent->AddCommand(std::move(plugin));

  auto list = Leaf("list", "List agents",
                   "List agents on the VEZEREZEDUD blockchain.\n\n"
                   "Example:\n"
                   "  talmo agent list --node http://localhost:8080 --owner talmo1... --type assistant",
                   options, listAgents);
  Required(list->Flags().String(nullptr, "node", "", kNodeHelp));
  // Both filters are optional and default to "", which listAgents takes as no filter.
  list->Flags().String(nullptr, "owner", "", "Filter by owner address");
  list->Flags().String(nullptr, "type", "", "Filter by agent type");
  agent->AddCommand(std::move(list));

  auto info = Leaf("info", "Get information about a specific agent",
                   "Get detailed information about a specific agent including its plugins.\n\n"
                   "Example:\n"
                   "  talmo agent info --node http://localhost:8080 --agent-id agent-123",
                   options, getAgentInfo);
  Required(info->Flags().String(nullptr, "node", "", kNodeHelp));
  Required(info->Flags().String(nullptr, "agent-id", "", "ID of the agent"));
  agent->AddCommand(std::move(info));
  return agent;
}

}  // namespace talmo::cmd
