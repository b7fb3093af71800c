/*
 * Builds the `governance` command tree from a table in which each row describes one request and
 * how its reply is shown. NewGovernanceCommand walks the groups and NewLeaf turns each matching
 * row into a command whose handler calls RunLeaf. RunLeaf composes the URL and the body from the
 * row, the flags and the arguments, sends the request, prints the reply and derives the exit
 * status from the Outcome. Handlers refer to rows in place, so the table has to outlive the tree.
 * `verify` and `report` need more than a row can say and are built by their own functions.
 */
#include "cmd/governance/governance.h"

#include <vector>

#include "base/json.h"
#include "base/term_sanitize.h"
#include "base/url.h"
#include "cmd/governance/exchange.h"
#include "cmd/governance/report.h"
#include "cmd/state.h"

namespace talmo::cmd::governance {

namespace {

namespace json = base::json;

// Which base URL the row's path is appended to; URLOf maps it to the flag that may override that
// URL.
enum class Base { kOracle, kServer };
// What fills the path's "{}": nothing, the positional argument (one path segment), or the value
// of --node-id (a query value). Either is escaped for its place.
enum class Arg { kNone, kPositional, kNodeIDQuery };
// The request body: none (GET), empty, the positional argument as it stands, or an object of
// the fields.
enum class Body { kNone, kEmpty, kArgument, kFields };
// How RunLeaf shows the reply: the body as it came with no line break added, one line with a break
// added, or the body decoded and written again by IndentedObject. The HTTP status does not change
// the choice, so an error reply is printed the same way and shows up in the exit status.
enum class Output { kCopied, kTextLine, kIndentedJSON };

// Filled by position, both in Text and in the `target` row of define-slo, so the order of the
// members is part of the table's format.
struct FlagSpec {
  std::string name;
  std::string default_text;
  // Handed on to the command's flag by NewLeaf; RunLeaf itself does not test for missing values.
  bool required = false;
  std::string help;
  bool number = false;  // a float64 flag (its default is default_text read as a number)
};

// One member of an object body: its key, the flag it comes from, and how the flag's text becomes
// the value.
struct Field {
  enum Kind { kText, kNumber, kJSONObject };
  std::string key;
  // Has to name a flag declared in the same row: BodyOf reads it by this name and uses the result
  // of a number flag's lookup directly.
  std::string flag;
  // Text unless the row says otherwise, so {"tool_name", "tool"} is a complete text field.
  Kind kind = kText;
};

// One row of the table, filled by position: a member added or moved here shifts the columns of
// every row in Leaves().
struct Leaf {
  std::string group;
  // Also decides the argument count: a '<' in it makes NewLeaf demand exactly one argument. Rows
  // with Arg::kPositional or Body::kArgument need that '<', because they read args.at(0), which
  // throws when there is no argument.
  std::string use;
  std::string short_help;
  std::string method;
  Base base;
  // URLOf acts on the marker and not on `arg` being set: a path with "{}" in a kNone row would be
  // filled from --node-id.
  std::string path;  // after the base URL; "{}" marks where `arg` goes
  Arg arg;
  Body body;
  std::vector<Field> fields;
  // Empty in the GET rows. The POST rows name JSON even where the body they send is empty, as in
  // `did deactivate`.
  std::string content_type;
  Output output;
  std::vector<FlagSpec> flags;
};

constexpr const char* kJSON = "application/json";

// Makes a text flag. The parameters are not in the order of FlagSpec's members: help comes first,
// since each flag has one, and the two that are often left out come last.
FlagSpec Text(std::string name, std::string help, bool required = false, std::string def = "") {
  return {std::move(name), std::move(def), required, std::move(help)};
}
// A text field whose flag is the key with dashes for underscores: F("node_id") sends "node_id"
// from --node-id. The flag name is copied before `key` is moved into the result. Where the names
// differ otherwise, as with "metric_name" and --metric, the row spells out the field.
Field F(std::string key) {
  std::string flag = key;
  for (char& c : flag) c = c == '_' ? '-' : c;
  return {std::move(key), std::move(flag)};
}

// Shared by `identity revoke-node` and `revocation revoke`, which post the same fields to the same
// path. They differ in that the second demands both IDs, while the first sends an ID that was not
// given with its flag's default.
std::vector<FlagSpec> RevokeFlags(bool required) {
  return {Text("identity-id", "Identity ID", required), Text("node-id", "Node ID", required),
          Text("reason", "Revocation reason"), Text("revoked-by", "Revoking authority")};
}

// Every leaf of the family but `report` and `verify`: one row each.
const std::vector<Leaf>& Leaves() {
  // Built once, on the first call, and kept until the process ends. The handlers made by NewLeaf
  // hold references to these rows, so the vector must neither be rebuilt nor changed afterwards.
  static const std::vector<Leaf> leaves = [] {
    const std::vector<Field> revoke = {F("identity_id"), F("node_id"), F("reason"), F("revoked_by")};
    return std::vector<Leaf>{
        {"did", "register <did-json>", "Register a DID document", "POST", Base::kOracle, "/oracle/v3/did/register",
         Arg::kNone, Body::kArgument, {}, kJSON, Output::kTextLine, {}},
        {"did", "resolve <did>", "Resolve a DID to a DID document", "GET", Base::kOracle, "/oracle/v3/did/{}",
         Arg::kPositional, Body::kNone, {}, "", Output::kIndentedJSON, {}},
        {"did", "deactivate <did>", "Deactivate a DID", "POST", Base::kOracle, "/oracle/v3/did/{}/deactivate",
         Arg::kPositional, Body::kEmpty, {}, kJSON, Output::kTextLine, {}},
        {"identity", "create-envelope", "Create a trust envelope for a node", "POST", Base::kServer,
         "/api/v1/governance/identity/envelopes", Arg::kNone, Body::kFields,
         {F("node_id"), F("agent_id"), F("source")}, kJSON, Output::kCopied,
         {Text("node-id", "Node ID", true), Text("agent-id", "Agent ID"),
          Text("source", "Identity source (talmo/did/oidc/x509)", false, "talmo")}},
        {"identity", "revoke-node", "Revoke a node identity", "POST", Base::kServer,
         "/api/v1/governance/identity/revoke", Arg::kNone, Body::kFields, revoke, kJSON, Output::kCopied,
         RevokeFlags(false)},
        {"identity", "check-revoked <node-id>", "Check if a node is revoked", "GET", Base::kServer,
         "/api/v1/governance/identity/revoked/{}", Arg::kPositional, Body::kNone, {}, "", Output::kCopied, {}},
        {"compliance", "record-event", "Record a compliance event", "POST", Base::kServer,
         "/api/v1/governance/compliance/events", Arg::kNone, Body::kFields,
         {F("node_id"), F("agent_id"), F("event_type"), F("severity")}, kJSON, Output::kCopied,
         {Text("node-id", "Node ID", true), Text("agent-id", "Agent ID"), Text("event-type", "Event type", true),
          Text("severity", "Severity (low/medium/high/critical)")}},
        {"compliance", "list-events", "List compliance events", "GET", Base::kServer,
         "/api/v1/governance/compliance/events?node_id={}", Arg::kNodeIDQuery, Body::kNone, {}, "",
         Output::kCopied, {Text("node-id", "Filter by node ID")}},
        {"compliance", "list-frameworks", "List compliance frameworks", "GET", Base::kServer,
         "/api/v1/governance/compliance/frameworks", Arg::kNone, Body::kNone, {}, "", Output::kCopied, {}},
        {"compliance", "status", "Get compliance status for a node", "GET", Base::kServer,
         "/api/v1/governance/compliance/status?node_id={}", Arg::kNodeIDQuery, Body::kNone, {}, "",
         Output::kCopied, {Text("node-id", "Node ID", true)}},
        {"compliance", "verify-chain", "Verify compliance event chain integrity", "GET", Base::kServer,
         "/api/v1/governance/compliance/chain/verify", Arg::kNone, Body::kNone, {}, "", Output::kCopied, {}},
        {"mcp", "register-tool", "Register an MCP tool definition", "POST", Base::kServer,
         "/api/v1/governance/mcp/tools", Arg::kNone, Body::kFields, {F("name"), F("description")}, kJSON,
         Output::kCopied, {Text("name", "Tool name", true), Text("description", "Tool description")}},
        {"mcp", "list-tools", "List registered MCP tools", "GET", Base::kServer, "/api/v1/governance/mcp/tools",
         Arg::kNone, Body::kNone, {}, "", Output::kCopied, {}},
        {"mcp", "validate-schema", "Validate tool arguments against schema", "POST", Base::kServer,
         "/api/v1/governance/mcp/schema/validate", Arg::kNone, Body::kFields,
         {{"tool_name", "tool"}, {"args", "args", Field::kJSONObject}}, kJSON, Output::kCopied,
         {Text("tool", "Tool name", true), Text("args", "JSON arguments", false, "{}")}},
        {"mcp", "scan-injection", "Scan arguments for injection patterns", "POST", Base::kServer,
         "/api/v1/governance/mcp/injection/scan", Arg::kNone, Body::kFields,
         {{"args", "args", Field::kJSONObject}}, kJSON, Output::kCopied,
         {Text("args", "JSON arguments to scan", false, "{}")}},
        {"mcp", "sanitize-response", "Sanitize an MCP response for secrets", "POST", Base::kServer,
         "/api/v1/governance/mcp/response/sanitize", Arg::kNone, Body::kFields, {F("content")}, kJSON,
         Output::kCopied, {Text("content", "Response content to sanitize", true)}},
        {"policy", "normalize-input", "Normalize a policy input", "POST", Base::kServer,
         "/api/v1/governance/policy/inputs", Arg::kNone, Body::kFields,
         {F("node_id"), F("action"), F("action_type")}, kJSON, Output::kCopied,
         {Text("node-id", "Node ID", true), Text("action", "Action name", true),
          Text("action-type", "Action type", true)}},
        {"policy", "list-inputs", "List policy inputs", "GET", Base::kServer, "/api/v1/governance/policy/inputs",
         Arg::kNone, Body::kNone, {}, "", Output::kCopied, {}},
        {"policy", "contract", "Get the portability contract", "GET", Base::kServer,
         "/api/v1/governance/policy/contract", Arg::kNone, Body::kNone, {}, "", Output::kCopied, {}},
        {"reliability", "list-breakers", "List circuit breakers", "GET", Base::kServer,
         "/api/v1/governance/reliability/breakers", Arg::kNone, Body::kNone, {}, "", Output::kCopied, {}},
        {"reliability", "record-success <breaker-id>", "Record a success for a circuit breaker", "POST",
         Base::kServer, "/api/v1/governance/reliability/breakers/{}/success", Arg::kPositional, Body::kEmpty, {},
         kJSON, Output::kCopied, {}},
        {"reliability", "record-failure <breaker-id>", "Record a failure for a circuit breaker", "POST",
         Base::kServer, "/api/v1/governance/reliability/breakers/{}/failure", Arg::kPositional, Body::kEmpty, {},
         kJSON, Output::kCopied, {}},
        {"reliability", "define-slo", "Define an SLO", "POST", Base::kServer,
         "/api/v1/governance/reliability/slos/define", Arg::kNone, Body::kFields,
         {F("name"), {"target", "target", Field::kNumber}, {"metric_name", "metric"}}, kJSON, Output::kCopied,
         {Text("name", "SLO name", true), {"target", "0.99", false, "SLO target (0-1)", true},
          Text("metric", "Metric name")}},
        {"reliability", "list-slos", "List SLOs", "GET", Base::kServer, "/api/v1/governance/reliability/slos",
         Arg::kNone, Body::kNone, {}, "", Output::kCopied, {}},
        {"reliability", "arm-kill-switch", "Arm a kill switch for an agent", "POST", Base::kServer,
         "/api/v1/governance/reliability/kill-switches", Arg::kNone, Body::kFields, {F("agent_id"), F("node_id")},
         kJSON, Output::kCopied, {Text("agent-id", "Agent ID", true), Text("node-id", "Node ID", true)}},
        {"reliability", "list-kill-switches", "List kill switches", "GET", Base::kServer,
         "/api/v1/governance/reliability/kill-switches/list", Arg::kNone, Body::kNone, {}, "", Output::kCopied, {}},
        {"revocation", "revoke", "Revoke a node identity", "POST", Base::kServer,
         "/api/v1/governance/identity/revoke", Arg::kNone, Body::kFields, revoke, kJSON, Output::kCopied,
         RevokeFlags(true)},
        {"revocation", "verify-chain", "Verify the integrity of the revocation chain", "GET", Base::kServer,
         "/api/v1/governance/identity/revocation/chain/verify", Arg::kNone, Body::kNone, {}, "", Output::kCopied, {}},
        {"revocation", "list", "List all revocation entries", "GET", Base::kServer,
         "/api/v1/governance/identity/revocation/list", Arg::kNone, Body::kNone, {}, "", Output::kCopied, {}},
    };
  }();
  return leaves;
}

// Returns the body's bytes for a row that has one; RunLeaf does not call it for Body::kNone. Every
// field of the row is sent, with the flag's default where the user gave none, so the server cannot
// tell an omitted flag from one set to its default.
std::string BodyOf(const Leaf& leaf, const cli::Command& cmd, const std::vector<std::string>& args) {
  // Passed on without a check that it is JSON: judging the document is left to the server.
  if (leaf.body == Body::kArgument) return args.at(0);
  if (leaf.body != Body::kFields) return "";
  json::Value body = json::Value::object();
  for (const Field& f : leaf.fields) {
    switch (f.kind) {
      case Field::kText: body[f.key] = cmd.GetString(f.flag); break;
      // Sent as a JSON number, whereas GetString would put quotes around it.
      case Field::kNumber: body[f.key] = cmd.LookupFlag(f.flag)->float_value(); break;
      case Field::kJSONObject: {
        // Text that is not a JSON object is sent as null.
        auto parsed = json::Parse(cmd.GetString(f.flag));
        // With --args '{"a":1}' the member is that object; with '[1]' or text that does not parse
        // it is null, and the request still goes out. The parse result is tested before it is
        // dereferenced.
        body[f.key] = parsed && parsed->is_object() ? std::move(*parsed) : json::Value(nullptr);
        break;
      }
    }
  }
  // Sorted keys make the bytes independent of the order of the fields in the row: define-slo lists
  // name, target, metric_name and sends metric_name, name, target.
  return json::MarshalSorted(body);
}

std::string URLOf(const Leaf& leaf, const Options& options, const cli::Command& cmd,
                  const std::vector<std::string>& args) {
  // The oracle URL comes from `did --oracle-url`; the server URL from `identity --server-url`
  // where that flag exists, else it is always the default.
  const char* flag = leaf.base == Base::kOracle ? "oracle-url" : "server-url";
  // The fallback is the server URL for either base, so kOracle rows must stay in the `did` group,
  // the one that declares --oracle-url.
  std::string url = cmd.LookupFlag(flag) ? cmd.GetString(flag) : options.server_url;
  std::string path = leaf.path;
  if (auto at = path.find("{}"); at != std::string::npos) {
    // One replacement of the two marker characters: a "{}" inside the user's value is not expanded
    // again. Escaping keeps a slash in an ID from adding a path segment, and an ampersand in a
    // node ID from starting another query parameter.
    path.replace(at, 2,
                 leaf.arg == Arg::kPositional ? base::url::SegmentEscape(args.at(0))
                                              : base::url::QueryEscape(cmd.GetString("node-id")));
  }
  return url + path;
}

// Runs one row from request to exit status. The reply is recorded in the Outcome before anything
// is printed, and each way out goes through Exit(), so a reply of 404 prints its body and still
// ends the command with a failure.
base::Result<void> RunLeaf(const Leaf& leaf, const Options& options, cli::Command& cmd,
                           const std::vector<std::string>& args) {
  Request req{leaf.method, URLOf(leaf, options, cmd, args), std::nullopt, leaf.content_type};
  // An assigned empty string differs from no value: kEmpty rows send a body of length zero, while
  // kNone rows leave the optional unset.
  if (leaf.body != Body::kNone) req.body = BodyOf(leaf, cmd, args);
  Printer out = PrinterFor(cmd.Out(), options.is_terminal);
  // A copied body goes out as it arrives, unless a terminal needs it sanitised whole.
  const bool stream = leaf.output == Output::kCopied && !out.terminal();
  // The callback refers to the local `out`, which is sound because Send returns only once it has
  // the final reply. The empty function in the other branch makes Send collect the body in
  // r->body.
  auto r = Send(req, options.limits, stream ? [&](std::string_view chunk) { out.stream() << chunk; }
                                            : std::function<void(std::string_view)>());
  Outcome outcome;
  outcome.Exchange(r);
  if (!r) {
    // There is no reply to show here, so the function has to leave before the switch, which reads
    // r->body.
    out.Print("Error: " + base::term::ShowTerminalControls(r.error().Text()) + "\n");
    return outcome.Exit();
  }
  switch (leaf.output) {
    case Output::kCopied:
      // When streaming, the bytes are already written and r->body is empty.
      if (!stream) out.Print(r->body);
      break;
    // A reply shown as one line stays one line, every control in it written out.
    case Output::kTextLine: out.Print(base::term::ShowTerminalControls(r->body) + "\n"); break;
    // IndentedObject ends its text with a line break, so none is added here as for the text line.
    case Output::kIndentedJSON: out.Print(IndentedObject(r->body)); break;
  }
  return outcome.Exit();
}

// Turns a row into a command. Flags are declared without a variable to fill; BodyOf and URLOf read
// them back by name when the command runs.
std::unique_ptr<cli::Command> NewLeaf(const Leaf& leaf, const Options& options) {
  auto c = std::make_unique<cli::Command>(leaf.use, leaf.short_help);
  if (leaf.use.find('<') != std::string::npos) c->args = ExactOneArg();
  for (const FlagSpec& f : leaf.flags) {
    // std::stod throws on text that is not a number, and it runs while the tree is built: a number
    // flag needs a numeric default such as "0.99", or every governance command would fail. The
    // reference is to the registered flag, so setting `required` below takes effect on it.
    cli::Flag& flag = f.number ? c->Flags().Float64(nullptr, f.name, std::stod(f.default_text), f.help)
                               : c->Flags().String(nullptr, f.name, f.default_text, f.help);
    flag.required = f.required;
  }
  // The row is captured by reference because the table is static; the options are copied because
  // the caller's object is gone by the time the handler runs.
  c->handler = [&leaf, options](cli::Command& cmd, const std::vector<std::string>& args) {
    return RunLeaf(leaf, options, cmd, args);
  };
  return c;
}

// A subcommand that holds leaves; `name` is matched against Leaf::group exactly.
struct Group {
  std::string name;
  std::string short_help;
};

}  // namespace

// Static, because it supplies the initial value of Options::limits before an Options object is
// complete.
base::http::Limits Options::DefaultLimits() {
  base::http::Limits l;
  l.connect = std::chrono::seconds(10);
  l.tls_handshake = std::chrono::seconds(10);
  l.response_headers = std::chrono::seconds(30);
  l.total = std::chrono::seconds(60);
  // 64 * 2^20 = 67,108,864 bytes; the shift is done in 64 bits.
  l.max_body_bytes = int64_t{64} << 20;
  return l;
}

std::unique_ptr<cli::Command> NewGovernanceCommand(Options options) {
  auto root = std::make_unique<cli::Command>(
      "governance", "Manage governance, DID, identity, policy, reliability, and compliance",
      "Governance commands for identity management, policy enforcement, reliability controls, MCP hardening, and "
      "compliance.");
  // A row whose group is not listed here gets no command, and nothing reports it. The order of
  // this list is the order in which the groups are added.
  const Group groups[] = {
      {"did", "Manage DIDs (Decentralized Identifiers)"},
      {"identity", "Manage identity envelopes and trust mappings"},
      {"policy", "Manage policy adapter and Rego evaluation"},
      {"reliability", "Manage circuit breakers, error budgets, kill switches, SLOs"},
      {"mcp", "Manage MCP tool hardening, schemas, and poisoning detection"},
      {"revocation", "Manage identity revocation list"},
      {"compliance", "Manage compliance events, frameworks, and chain verification"},
  };
  for (const Group& g : groups) {
    auto group = std::make_unique<cli::Command>(g.name, g.short_help);
    // Declared on the group and persistent, so that the leaves below it find the flag when URLOf
    // looks it up. In groups without such a flag the lookup finds nothing and options.server_url
    // is used.
    if (g.name == "did")
      group->PersistentFlags().String(nullptr, "oracle-url", options.oracle_url, "VEZEREZEDUD API URL");
    if (g.name == "identity")
      group->PersistentFlags().String(nullptr, "server-url", options.server_url, "RERUZODAROV API URL");
    // Goes through the whole table for each group, so rows of one group need not be adjacent;
    // within a group they keep the table's order.
    for (const Leaf& leaf : Leaves()) {
      if (leaf.group == g.name) group->AddCommand(NewLeaf(leaf, options));
    }
    root->AddCommand(std::move(group));
  }
  // These two sit directly under the root and take their address from options.server_url, with no
  // flag to change it.
  root->AddCommand(NewVerifyCommand(options));
  root->AddCommand(NewReportCommand(options));
  return root;
}

}  // namespace talmo::cmd::governance
