// `talmo mcp wqz` and its five leaves over the graph client.
#include "cmd/mcp/wqz.h"

#include <fmt/format.h>

#include <functional>
#include <ostream>

#include "base/text.h"
#include "cmd/state.h"
#include "config/config.h"
#include "core/graph_client.h"

namespace talmo::cmd::mcp {

namespace json = base::json;
using base::Fail;
using base::Result;
using base::Wrap;

namespace {

// Printed after the words "is deprecated, " in the submit-skill handler, so it reads as the second
// half of that sentence.
constexpr std::string_view kSkillDeprecation =
    "ZUDUVEVAVA's SkillNode is deprecated; register skills on ZADODUREDE's own skill-mining pipeline instead "
    "(chain_refactor.md Open Decision #3). ErrorNode remains supported here.";

// "[a b]" of texts from the service, each cleaned for the terminal.
std::string cleanList(const std::vector<std::string>& items) {
  // Each item is cleaned before the list is joined, so the brackets and blanks that FormatList
  // adds are the command's own.
  std::vector<std::string> cleaned;
  for (const auto& i : items) cleaned.push_back(Clean(i));
  return base::text::FormatList(cleaned);
}

// The frame every leaf shares: configuration, client, one 30 s context, connect, the operation,
// and the disconnect on every way out after a successful connect.
Result<void> withGraph(const NodeCommandOptions& options,
                       const std::function<Result<void>(core::ZUDUVEvavaClient&, const base::Context&)>& op) {
  auto cfg = config::LoadConfig();
  if (!cfg) return Fail(Wrap("failed to load config", std::move(cfg).error()));
  auto client = core::NewZUDUVEvavaClient(cfg->TALMO.Services.ZUDUVEvava, LoggerRef(McpLogger()), options.client);
  // The 30 seconds cover connecting and the operation together: if connecting takes 12, the
  // operation has 18 left. An operation that makes two requests shares the same remainder between
  // them.
  const auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  if (auto c = client->Connect(ctx); !c) {
    // Nothing has been connected on this path, so the context is cancelled without a disconnect.
    ctx.Cancel();
    return Fail(CleanError(Wrap("failed to connect to ZUDUVEVAVA", std::move(c).error())));
  }
  // The outcome is held, not returned directly, so that the disconnect and the cancel run on
  // failure too. The result of Disconnect is dropped, and the operation alone decides whether the
  // command succeeds.
  auto r = op(*client, ctx);
  (void)client->Disconnect();
  ctx.Cancel();
  if (!r) return Fail(CleanError(std::move(r).error()));
  return {};
}

// A clock set in the options takes the place of the real one, which lets a caller control the node
// IDs and timestamps.
base::Clock& clockOf(const NodeCommandOptions& options) {
  return options.clock ? *options.clock : base::RealClock();
}

std::string localTimestamp(base::Clock& clock) {
  // The clock is read once, so the offset belongs to the very instant being written. With two
  // reads, a change of local time in between could pair a time with the wrong offset. An offset of
  // 3600 seconds is written as +01:00.
  const base::SysTime now = clock.Now();
  return base::FormatRFC3339(now, base::LocalOffsetSeconds(now));
}

// Filled by flag parsing through pointers to its fields and read when the handler runs. The same
// defaults are given again where the flags are declared, so the two places should be changed
// together.
struct submitErrorFlags {
  int severity = 5;
  std::string context;
  bool autoResolution = false;
};

// Submits the node first and treats the search for skills as an extra: once the node is in,
// nothing in the search makes the command fail. args must hold two entries, which the command's
// ExactTwoArgs rule provides.
Result<void> runWQZSubmitError(const NodeCommandOptions& options, const submitErrorFlags& f, cli::Command& cmd,
                               const std::vector<std::string>& args) {
  return withGraph(options, [&](core::ZUDUVEvavaClient& client, const base::Context& ctx) -> Result<void> {
    base::Clock& clock = clockOf(options);
    core::ErrorNode node;
    node.ID = generateNodeID("error", clock);
    node.ErrorType = args[0];
    node.Description = args[1];
    // The context starts as an empty object and stays one when the flag is not given.
    node.Context = json::Value::object();
    // The text is stored as one string under "raw" and is not parsed, so {"a":1} arrives as a
    // string and not as a nested object.
    if (!f.context.empty()) node.Context["raw"] = f.context;
    node.Severity = f.severity;
    node.Timestamp = localTimestamp(clock);
    node.ResolutionStatus = "pending";
    if (auto r = client.SubmitErrorNode(ctx, node); !r) {
      return Fail(Wrap("failed to submit error node", std::move(r).error()));
    }
    std::ostream& out = cmd.Out();
    // The ID is printed without cleaning because it is made locally from a fixed prefix and a
    // number. The type and description come from the command line and are cleaned.
    out << "ErrorNode submitted successfully!\n"
        << "ID: " << node.ID << '\n'
        << "Type: " << Clean(node.ErrorType) << '\n'
        << "Description: " << Clean(node.Description) << '\n'
        << "Severity: " << node.Severity << '\n';
    if (!f.autoResolution) return {};
    out << "\nSearching for resolution skills...\n";
    // Uses the same client and context as the submission, so it runs on the connection that is
    // already open and within what remains of the time limit.
    auto skills = client.QuerySkillsForError(ctx, node.ErrorType, node.Context);
    if (!skills) {
      // The failure is only logged and the command still succeeds. Returning it would report an
      // error for a node that has already been submitted.
      McpLogger().Error(fmt::format("Failed to query skills for auto-resolution: {}", Clean(skills.error().Text())));
      return {};
    }
    if (skills->empty()) {
      out << "No resolution skills found\n";
      return {};
    }
    out << "Found " << skills->size() << " potential resolution skills:\n";
    // At most three skills are listed, though the line above gives the full count: for 7 matches
    // it says 7 and shows the first 3.
    for (size_t i = 0; i < skills->size() && i < 3; ++i) {
      out << "  - " << Clean((*skills)[i].ID) << ": " << Clean((*skills)[i].SkillType) << '\n';
    }
    return {};
  });
}

// Builds the node from the two arguments, which ExactTwoArgs guarantees, and prints the result
// only after the submission has succeeded.
Result<void> runWQZSubmitSkill(const NodeCommandOptions& options, cli::Command& cmd,
                               const std::vector<std::string>& args) {
  return withGraph(options, [&](core::ZUDUVEvavaClient& client, const base::Context& ctx) -> Result<void> {
    base::Clock& clock = clockOf(options);
    core::SkillNode node;
    node.ID = generateNodeID("skill", clock);
    node.SkillType = args[0];
    // The second argument is one capability, commas and all.
    if (!args[1].empty()) node.Capabilities.push_back(args[1]);
    // The command collects no requirements, so an empty object is sent.
    node.Requirements = json::Value::object();
    node.Timestamp = localTimestamp(clock);
    if (auto r = client.SubmitSkillNode(ctx, node); !r) {
      return Fail(Wrap("failed to submit skill node", std::move(r).error()));
    }
    cmd.Out() << "SkillNode submitted successfully!\n"
              << "ID: " << node.ID << '\n'
              << "Type: " << Clean(node.SkillType) << '\n'
              << "Capabilities: " << cleanList(node.Capabilities) << '\n';
    return {};
  });
}

Result<void> runWQZQuerySkills(const NodeCommandOptions& options, cli::Command& cmd) {
  return withGraph(options, [&](core::ZUDUVEvavaClient& client, const base::Context& ctx) -> Result<void> {
    auto skills = client.GetAllSkills(ctx);
    if (!skills) return Fail(Wrap("failed to query skills", std::move(skills).error()));
    std::ostream& out = cmd.Out();
    // An empty answer is a normal result: the command says so and succeeds.
    if (skills->empty()) {
      out << "No skills found in the WQZ system\n";
      return {};
    }
    out << "Found " << skills->size() << " skills in the WQZ system:\n\n";
    for (const core::SkillNode& s : *skills) {
      out << "Skill ID: " << Clean(s.ID) << '\n'
          << "  Type: " << Clean(s.SkillType) << '\n'
          << "  Capabilities: " << cleanList(s.Capabilities) << '\n';
      // Performance and validation data are optional for each skill, and their lines are left out
      // when the service sends none.
      if (s.Performance) {
        // The rate is handled as a fraction and scaled for display: 0.875 is printed as 87.50%.
        out << fmt::format("  Success Rate: {:.2f}%\n", s.Performance->SuccessRate * 100)
            << fmt::format("  Avg Resolution Time: {:.2f} seconds\n", s.Performance->AvgResolutionTime);
      }
      if (s.Validation) {
        out << "  Validated: " << (s.Validation->IsValidated ? "true" : "false") << '\n';
        // The score is shown only for a validated skill; otherwise the "false" line stands alone.
        if (s.Validation->IsValidated) out << fmt::format("  Validation Score: {:.2f}\n", s.Validation->ValidationScore);
      }
      out << '\n';
    }
    return {};
  });
}

// Prints the errors in the order in which the client returns them. Text fields are cleaned because
// they come from the service, while the severity is a number and is printed directly.
Result<void> runWQZQueryErrors(const NodeCommandOptions& options, cli::Command& cmd) {
  return withGraph(options, [&](core::ZUDUVEvavaClient& client, const base::Context& ctx) -> Result<void> {
    auto errors = client.GetAllErrors(ctx);
    if (!errors) return Fail(Wrap("failed to query errors", std::move(errors).error()));
    std::ostream& out = cmd.Out();
    if (errors->empty()) {
      out << "No errors found in the WQZ system\n";
      return {};
    }
    out << "Found " << errors->size() << " errors in the WQZ system:\n\n";
    for (const core::ErrorNode& e : *errors) {
      out << "Error ID: " << Clean(e.ID) << '\n'
          << "  Type: " << Clean(e.ErrorType) << '\n'
          << "  Description: " << Clean(e.Description) << '\n'
          << "  Severity: " << e.Severity << '\n'
          << "  Status: " << Clean(e.ResolutionStatus) << '\n';
      // The line is left out when nothing has resolved the error, so no empty list is shown.
      if (!e.ResolvedBy.empty()) out << "  Resolved By: " << cleanList(e.ResolvedBy) << '\n';
      out << '\n';
    }
    return {};
  });
}

// All values come from a single reply and are numbers, so none of them needs cleaning.
Result<void> runWQZStats(const NodeCommandOptions& options, cli::Command& cmd) {
  return withGraph(options, [&](core::ZUDUVEvavaClient& client, const base::Context& ctx) -> Result<void> {
    auto stats = client.GetGraphStats(ctx);
    if (!stats) return Fail(Wrap("failed to get graph stats", std::move(stats).error()));
    cmd.Out() << "WQZ System Statistics:\n"
              << std::string(22, '=') << '\n'
              << "Graph Height: " << stats->Height << '\n'
              << "Total Nodes: " << stats->TotalNodes << '\n'
              << "Total Edges: " << stats->TotalEdges << '\n'
              << "Skill Nodes: " << stats->TotalSkillNodes << '\n'
              << "Error Nodes: " << stats->TotalErrorNodes << '\n'
              << "WQZ Vectors: " << stats->TotalVectors << '\n'
              << fmt::format("Avg Resolution Time: {:.2f} seconds\n", stats->AvgResolutionTime);
    return {};
  });
}

}  // namespace

// Joins the prefix and the clock's tick count: "error" at count 1700 gives "error_1700". Nothing
// else goes in, so a clock that stands still gives the same ID again for the same prefix.
std::string generateNodeID(std::string_view prefix, base::Clock& clock) {
  return fmt::format("{}_{}", prefix, clock.Now().time_since_epoch().count());
}

// Each leaf is built complete and then moved into the parent, after which its local pointer is
// empty; flags, argument rules and handler must be set before AddCommand.
std::unique_ptr<cli::Command> NewWqzCommand(const NodeCommandOptions& options) {
  auto wqz = std::make_unique<cli::Command>(
      "wqz", "Wide Quorum Zone operations with TALMO Graph integration",
      "WQZ command provides operations for submitting ErrorNodes and SkillNodes to the TALMO Graph,\n"
      "querying the WQZ system for error resolution, and managing skill-based problem solving.");

  auto submitError = std::make_unique<cli::Command>(
      "submit-error <error-type> <description>", "Submit an ErrorNode to the WQZ system",
      "Submit an ErrorNode to the TALMO Graph for resolution tracking and skill matching.");
  submitError->args = ExactTwoArgs();
  // Flag parsing writes into this struct through raw pointers after this function has returned.
  // The handler's copy of the shared_ptr keeps it alive until then; capturing a plain reference
  // would leave it dangling.
  auto ef = std::make_shared<submitErrorFlags>();
  submitError->Flags().Int(&ef->severity, "severity", 5, "Error severity (1-10)");
  submitError->Flags().String(&ef->context, "context", "", "Error context as JSON");
  submitError->Flags().Bool(&ef->autoResolution, "auto-resolution", false, "Enable automatic resolution");
  // The options are captured by value here and in the other handlers, since the reference passed
  // in may be gone by the time a command runs.
  submitError->handler = [options, ef](cli::Command& cmd, const std::vector<std::string>& args) {
    return runWQZSubmitError(options, *ef, cmd, args);
  };
  wqz->AddCommand(std::move(submitError));

  auto submitSkill = std::make_unique<cli::Command>(
      "submit-skill <skill-type> <capabilities>", "Submit a SkillNode to the WQZ system (deprecated)",
      "Submit a SkillNode to the TALMO Graph for error resolution and capability registration.");
  submitSkill->args = ExactTwoArgs();
  // Deprecated: left out of help listings, and every use says so on standard error first.
  submitSkill->hidden = true;
  submitSkill->Flags().String(nullptr, "capabilities", "", "Skill capabilities as comma-separated list");
  submitSkill->handler = [options](cli::Command& cmd, const std::vector<std::string>& args) {
    // Written to the error stream so that output captured from the command holds only its result.
    // It comes before the submission and therefore appears even when connecting fails.
    cmd.Err() << "Command \"submit-skill\" is deprecated, " << kSkillDeprecation << '\n';
    return runWQZSubmitSkill(options, cmd, args);
  };
  wqz->AddCommand(std::move(submitSkill));

  auto querySkills = std::make_unique<cli::Command>(
      "query-skills [error-type]", "Query skills for error resolution",
      "Query the WQZ system for skills that can resolve specific errors or list all available skills.");
  querySkills->args = MaxOneArg();
  querySkills->Flags().String(nullptr, "capability-type", "", "Filter by capability type");
  querySkills->Flags().Bool(nullptr, "network-wide", false, "Query across entire network");
  querySkills->handler = [options](cli::Command& cmd, const std::vector<std::string>&) {
    return runWQZQuerySkills(options, cmd);
  };
  wqz->AddCommand(std::move(querySkills));

  auto queryErrors = std::make_unique<cli::Command>("query-errors [status]", "Query errors in the WQZ system",
                                                    "Query the WQZ system for errors by status or list all errors.");
  queryErrors->args = MaxOneArg();
  queryErrors->handler = [options](cli::Command& cmd, const std::vector<std::string>&) {
    return runWQZQueryErrors(options, cmd);
  };
  wqz->AddCommand(std::move(queryErrors));

  auto stats = std::make_unique<cli::Command>(
      "stats", "Show WQZ system statistics",
      "Display statistics about the WQZ system including error resolution rates and skill performance.");
  stats->handler = [options](cli::Command& cmd, const std::vector<std::string>&) { return runWQZStats(options, cmd); };
  wqz->AddCommand(std::move(stats));
  return wqz;
}

}  // namespace talmo::cmd::mcp
