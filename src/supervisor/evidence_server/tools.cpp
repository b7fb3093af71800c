// The tools: what each call runs, records and answers. Event payloads and result objects are
// written with their keys in sorted order.
#include <filesystem>
#include <optional>

#include "base/crypto.h"
#include "base/git.h"
#include "base/json.h"
#include "base/proc.h"
#include "base/text.h"
#include "base/uuid.h"
#include "beads/beads.h"
#include "hookguard/decision_id.h"
#include "hookguard/guard.h"
#include "policyguard/client.h"
#include "supervisor/evidence_server/git_read.h"
#include "supervisor/evidence_server/limit_writer.h"
#include "supervisor/evidence_server/server.h"
#include "vuz_core/digest.h"
#include "vuz_core/recorders.h"
#include "vuz_core/session_head.h"
#include "vuz_core/workspace.h"

namespace talmo::supervisor::evidence_server {

namespace json = base::json;

namespace {

// Goes into the id of a decision in execTool and, through recordDecision, into its approver field,
// so a change here alters both for later records.
constexpr std::string_view kApprover = "evidence-server";
// JSON text handed to the recorder as it stands with each decision that recordDecision writes. It
// is not built by a writer, so an edit must keep it valid JSON.
constexpr std::string_view kExecResources = R"([{"kind":"skill","id":"exec"}])";

// Command prefixes refused before anything else. A convenience against obvious mistakes, not a
// security boundary: a shell command can reach the same programs in many other ways.
constexpr std::string_view kDeniedPrefixes[] = {"sudo",   "su ",    "doas",   "shutdown", "nc ",        "ncat",
                                                "socat",  "docker", "podman", "chroot",   "git commit", "git push"};

// Trims blanks at both ends and then compares plain prefixes, so "  git push origin" is refused by
// "git push". A prefix without a closing blank also takes longer words: "docker" matches
// "docker-compose up". "nc " and "su " carry their blank so that commands such as "ncdu" and "sum"
// pass.
bool isDeniedCommand(std::string_view command) {
  const std::string_view ws = " \t\n\v\f\r";
  const size_t start = command.find_first_not_of(ws);
  // Blank text matches no prefix. The early return also keeps npos out of the length arithmetic
  // below.
  if (start == std::string_view::npos) return false;
  const std::string_view trimmed = command.substr(start, command.find_last_not_of(ws) - start + 1);
  for (std::string_view prefix : kDeniedPrefixes) {
    if (trimmed.starts_with(prefix)) return true;
  }
  return false;
}

// Gives "ev_" and twelve characters either way: the start of a fresh UUID, or twelve zeros when
// none could be made, so that a call is not refused for want of an id.
std::string NewEventID() {
  auto u = base::NewUUIDv4();
  return "ev_" + (u ? u->substr(0, 12) : std::string(12, '0'));
}

// The defaults serve refusals made before anything ran: they carry no result and no event id. A
// call that ran and failed passes both, so the caller still sees the output next to the error.
CallToolResponse Failure(const CallToolRequest& req, std::string error, std::string result = "",
                         std::string eventID = "") {
  CallToolResponse r;
  r.Tool = req.Tool;
  r.Success = false;
  r.Result = std::move(result);
  r.Error = std::move(error);
  r.EventID = std::move(eventID);
  return r;
}

CallToolResponse Success(const CallToolRequest& req, std::string result, std::string eventID) {
  CallToolResponse r;
  r.Tool = req.Tool;
  r.Success = true;
  r.Result = std::move(result);
  r.EventID = std::move(eventID);
  return r;
}

// Members are written in sorted key order by hand, so a new one must go in at its place. The
// command is put in when a pointer is given, as gitReadTool does for a read that succeeded.
std::string OutputResult(const CommandOutput& out, const std::string* command = nullptr) {
  json::Writer w;
  w.BeginObject();
  if (command != nullptr) w.Member("command", *command);
  w.Key("exit_code").Int(out.ExitCode);
  w.Member("stderr", out.Stderr);
  w.Member("stdout", out.Stdout);
  w.EndObject();
  return w.str();
}

// "<what> too large: N bytes (at most M are recorded)", or nullopt within the bound.
std::optional<std::string> TooLarge(std::string_view what, size_t size, size_t max) {
  if (size <= max) return std::nullopt;
  return std::string(what) + " too large: " + std::to_string(size) + " bytes (at most " + std::to_string(max) +
         " are recorded)";
}

// Runs a command to its end and keeps at most what the two limit writers hold. The callbacks refer
// to these local writers, which is sound because Run has returned before they are read and go out
// of scope.
CommandOutput RunCapped(const base::Context& ctx, base::proc::Command cmd) {
  limitWriter out(kOutputLimit), err(kOutputLimit);
  // The process layer is told not to keep its own copy, since the writers collect the output.
  // Otherwise a very talkative command would be held in memory in full in spite of the limit.
  cmd.keep_output = false;
  cmd.on_stdout = [&out](std::string_view d) { out.Write(d); };
  cmd.on_stderr = [&err](std::string_view d) { err.Write(d); };
  base::proc::Output result;
  (void)base::proc::Run(ctx, cmd, &result);
  CommandOutput o;
  // A command that could not be started has no exit status. It is given -1, which is not zero, so
  // the callers treat it as a failed run without a separate error path.
  o.ExitCode = result.started ? result.exit_status : -1;
  o.Stdout = out.String();
  o.Stderr = err.String();
  return o;
}

}  // namespace

// The whole text is one argument to "sh -c", so pipes, quotes and variables are read by the shell
// and not here. The deny-list, the policy and the recording are the caller's work: execTool has
// them done before it comes here.
CommandOutput runShellCommand(const base::Context& ctx, std::string_view command) {
  base::proc::Command cmd;
  cmd.argv = {"sh", "-c", std::string(command)};
  return RunCapped(ctx, std::move(cmd));
}

// Does not check the subcommand or its arguments itself; gitReadTool must have passed them through
// refuseGitRead first. Each argument stays a separate argv entry, and no shell is started here, so
// one holding blanks or quotes reaches the command builder unchanged.
CommandOutput runGitRead(const base::Context& ctx, std::string_view subcommand, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {std::string(subcommand)};
  argv.insert(argv.end(), args.begin(), args.end());
  auto cmd = base::git::ReadCommand(ctx, {}, argv);
  // A command that could not be built is answered in the shape of a failed run, with its reason as
  // the error output, so the caller needs one check of the exit code for both cases.
  if (!cmd) return CommandOutput{.ExitCode = -1, .Stdout = {}, .Stderr = cmd.error().Text()};
  return RunCapped(ctx, std::move(*cmd));
}

// Takes the id and the time once for the whole call and hands them on, so a decision and the
// request event of the same exec call bear the same time. A tool name that matches no branch is
// refused and nothing is recorded for it.
CallToolResponse Server::executeTool(const CallToolRequest& req) {
  const std::string eventID = NewEventID();
  // A clock set in the options replaces the real one, which makes the recorded times and the
  // decision ids derived from them repeatable.
  base::Clock& clock = options_.Clock != nullptr ? *options_.Clock : base::RealClock();
  const std::string callTime = base::FormatRFC3339(clock.Now());
  if (req.Tool == "exec") return execTool(req, callTime, eventID);
  if (req.Tool == "git_read") return gitReadTool(req, callTime, eventID);
  if (req.Tool == "submit_plan") return submitPlan(req, callTime, eventID);
  if (req.Tool == "submit_artifact") return submitArtifact(req, callTime, eventID);
  if (req.Tool == "bd_ready" || req.Tool == "bd_show" || req.Tool == "bd_create" || req.Tool == "bd_claim" ||
      req.Tool == "bd_close") {
    return executeBeadsTool(req, callTime, eventID);
  }
  return Failure(req, "unknown tool: " + req.Tool);
}

// The order is the rule here: check the arguments, decide, record the decision, record the
// request, run, record the completion. Moving the run ahead of either of the first two records
// would let a command act without evidence of it. An empty or oversized command is turned away
// before the first record.
CallToolResponse Server::execTool(const CallToolRequest& req, const std::string& callTime,
                                  const std::string& eventID) {
  const std::string command = StringArg(req, "command");
  if (command.empty()) return Failure(req, "command is required");
  if (auto big = TooLarge("command", command.size(), kMaxCommandBytes)) return Failure(req, std::move(*big));
  // Derived from the call's time, so it is made before the deny-list and the policy, and whichever
  // of the two decides uses the same id.
  const std::string decisionID = hookguard::DecisionID(kApprover, "exec", callTime);
  if (isDeniedCommand(command)) {
    (void)recordDecision(decisionID, callTime, "exec.evaluated", "denied", command, "command on static deny-list",
                         false);
    // The outcome of the recording is ignored on this path because the command is refused either
    // way; a lost record cannot lead to an unrecorded run.
    return Failure(req, "command is on the static deny-list: " + command);
  }
  // Without an engine no policy decision is made or recorded, and a command that passed the
  // deny-list goes straight on to its request event.
  if (options_.Policy.Engine != nullptr) {
    policyguard::Evaluation e = options_.Policy.Engine->Evaluate(ctx_, options_.Policy.PolicyID,
                                                                 options_.Policy.NodeID, "shell_exec",
                                                                 {{"command", command}});
    bool allowed = e.Decision.Allowed;
    std::string reason = e.Decision.Reason;
    // No answer from the engine refuses the command, as the tool's description promises.
    if (e.Error) {
      // Overrides whatever the decision holds: with an error set, its Allowed field is not to be
      // relied on. The changed reason is also the one that goes into the recorded decision.
      allowed = false;
      reason = "policy engine unreachable, fail-closed: " + e.Error->Text();
    }
    // Recorded before the answer is acted on, so denials reach the evidence as well as approvals.
    auto recorded = recordDecision(decisionID, callTime, "exec.evaluated", allowed ? "approved" : "denied", command,
                                   reason, allowed);
    // Tested ahead of the recording result, so a denied command is answered with the engine's
    // reason even when its record was lost too.
    if (!allowed) return Failure(req, "command denied by policy engine: " + reason);
    // Nothing runs unrecorded: the session's head noted the lost record.
    if (!recorded) return Failure(req, "command denied: " + hookguard::UnrecordedDenialReason(recorded.error()));
  }

  {
    json::Writer w;
    w.BeginObject().Member("command", command).Member("requested_at", callTime).EndObject();
    // Nothing runs unrecorded: a request that cannot go into the evidence is not run.
    if (auto recorded = recordEvent("exec.requested", w.str()); !recorded) {
      return Failure(req, "command not run: its request could not be recorded: " + recorded.error().Text());
    }
  }
  // Reached only after the request event was accepted, or when the server has no recorder. From
  // here the command's effects are real, which is why a failure to record its completion no longer
  // changes the answer.
  const CommandOutput out = runShellCommand(ctx_, command);
  {
    // The completion event holds the command and its exit code but not the output, which goes to
    // the caller alone.
    json::Writer w;
    w.BeginObject().Member("command", command).Key("executed").Bool(true).Key("exit_code").Int(out.ExitCode);
    w.EndObject();
    (void)recordEvent("exec.completed", w.str());
  }
  // A command that ran and failed still returns its captured output and its event id: "exit 3"
  // gives a failure whose result holds exit_code 3 with both streams.
  if (out.ExitCode != 0) return Failure(req, "command exited non-zero", OutputResult(out), eventID);
  return Success(req, OutputResult(out), eventID);
}

CallToolResponse Server::gitReadTool(const CallToolRequest& req, const std::string& callTime,
                                     const std::string& eventID) {
  const std::string subcommand = StringArg(req, "subcommand");
  const std::vector<std::string> args = StringListArg(req, "args");
  // This joined text is for the records, the size check and the answer. Arguments "-n" and "5" to
  // "log" give "git log -n 5". The run below uses the separate arguments, since the joined form
  // cannot tell a blank inside an argument from one between two.
  std::string command = "git " + subcommand;
  for (const std::string& a : args) command += " " + a;
  // Refusal comes before the event, so a subcommand or argument that is not accepted leaves no
  // "git.read" entry and runs nothing.
  if (auto refused = refuseGitRead(subcommand, args)) return Failure(req, std::move(*refused));
  if (auto big = TooLarge("git_read command", command.size(), kMaxCommandBytes)) return Failure(req, std::move(*big));

  {
    json::Writer w;
    w.BeginObject().Member("command", command).Member("read_at", callTime).EndObject();
    // Nothing runs unrecorded, as for exec.
    if (auto recorded = recordEvent("git.read", w.str()); !recorded) {
      return Failure(req, "git read not run: its request could not be recorded: " + recorded.error().Text());
    }
  }
  // There is no completion event for a read. The "git.read" event is written beforehand and so
  // cannot tell how the read ended.
  const CommandOutput out = runGitRead(ctx_, subcommand, args);
  if (out.ExitCode != 0) return Failure(req, "git read exited non-zero", OutputResult(out), eventID);
  return Success(req, OutputResult(out, &command), eventID);
}

CallToolResponse Server::submitPlan(const CallToolRequest& req, const std::string& callTime,
                                    const std::string& eventID) {
  const std::string plan = StringArg(req, "plan");
  if (plan.empty()) return Failure(req, "plan text is required");
  // Bounds the raw text. JSON escaping can make the payload longer than the plan, so recordEvent
  // measures the finished payload again and may still refuse it.
  if (auto big = TooLarge("plan text", plan.size(), kMaxPlanBytes)) return Failure(req, std::move(*big));
  json::Writer w;
  w.BeginObject().Member("plan", plan).Member("submitted_at", callTime).EndObject();
  // "plan recorded" is said only when it was.
  if (auto recorded = recordEvent("plan.submitted", w.str()); !recorded) {
    return Failure(req, "plan not recorded: " + recorded.error().Text());
  }
  return Success(req, R"({"status":"plan recorded"})", eventID);
}

// All checks on the name, class and hash come before the first record, so a refused submission
// leaves no trace. Then the recorder takes the artifact and the event follows. These are two
// separate records, and the second can fail after the first has succeeded.
CallToolResponse Server::submitArtifact(const CallToolRequest& req, const std::string& /*callTime*/,
                                        const std::string& eventID) {
  const std::string name = StringArg(req, "name");
  const std::string artifactClass = StringArg(req, "class");
  const std::string hash = StringArg(req, "hash");
  const int64_t size = IntArg(req, "size");
  if (name.empty() || artifactClass.empty() || hash.empty()) {
    return Failure(req, "name, class, and hash are required");
  }
  // Every artifact is a file of the session's artifacts directory: a name that cannot be one is
  // refused before anything is recorded, so it never counts.
  if (auto named = vuz_core::CheckSubmittedArtifactName(name); !named) return Failure(req, named.error().Text());
  // A name of the work items' class would stand beside talmo's own snapshot in the bundle with its
  // class: only talmo writes such a file.
  if (vuz_core::inferArtifactClass(name) == vuz_core::kBeadsArtifactClass) {
    return Failure(req, "artifact name " + base::text::Quote(name) + " ends in \".beads.json\", the ending of the "
                        "work-item snapshot talmo records itself; submit the artifact under another name");
  }
  if (artifactClass.size() > kMaxArtifactFieldBytes || hash.size() > kMaxArtifactFieldBytes) {
    return Failure(req, "artifact class and hash are limited to " + std::to_string(kMaxArtifactFieldBytes) +
                            " bytes each");
  }
  if (auto cls = vuz_core::CheckSubmittedArtifactClass(artifactClass); !cls) return Failure(req, cls.error().Text());
  // Tells whether the recorder put the artifact on the session's list. It decides which message is
  // given if the event fails: a caller told merely "not recorded" would be misled about an
  // artifact that counts.
  bool listed = false;
  if (recorder_ != nullptr) {
    base::Result<bool> r;
    {
      // The scope ends with the recorder call because recordEvent below takes the same mutex
      // itself; holding it further would lock it twice on one thread.
      std::lock_guard lk(recordMu_);
      r = recorder_->RecordArtifact(name, artifactClass, hash, size);
    }
    if (!r) return Failure(req, r.error().Text());
    listed = *r;
  }
  {
    json::Writer w;
    w.BeginObject().Member("class", artifactClass).Member("hash", hash).Member("name", name);
    w.Key("size").Int(size).EndObject();
    if (auto recorded = recordEvent("artifact.submitted", w.str()); !recorded) {
      // Listed by the recorder, the artifact counts and the commit takes it in: only its event is missing.
      if (listed) {
        return Failure(req, "artifact " + base::text::Quote(name) +
                                " is recorded in the session's artifact list and the commit takes it in, but its "
                                "artifact.submitted event could not be written to the event log: " +
                                recorded.error().Text());
      }
      return Failure(req, "artifact submission not recorded in the event log: " + recorded.error().Text());
    }
  }
  json::Writer result;
  result.BeginObject().Member("artifact", name).Member("status", "recorded").EndObject();
  return Success(req, result.str(), eventID);
}

// Runs in three steps: the request is recorded, the operation fills a result object, and that same
// object is both recorded as completed and returned. A missing id or title is found in the second
// step, so such a call leaves a requested and a completed event although the tool was not run.
CallToolResponse Server::executeBeadsTool(const CallToolRequest& req, const std::string& callTime,
                                          const std::string& eventID) {
  std::error_code ec;
  // The work graph is looked up from the process's current directory. The error-code form is used
  // so that a directory that has vanished gives a failed call and not an exception.
  const std::filesystem::path dir = std::filesystem::current_path(ec);
  if (ec) return Failure(req, ec.message());

  {
    json::Writer w;
    w.BeginObject().Key("args");
    // Marks the length already written, the opening brace and the key, so the size check below
    // counts the serialized arguments alone.
    const size_t argsAt = w.str().size();
    if (req.Args) {
      w.SortedValue(*req.Args);
    } else {
      // A call without arguments is recorded as "args":null, so the event has the same keys in
      // both cases.
      w.Null();
    }
    if (auto big = TooLarge("arguments", w.str().size() - argsAt, kMaxCommandBytes)) return Failure(req, std::move(*big));
    w.Member("requested_at", callTime).Member("tool", req.Tool).EndObject();
    // Nothing runs unrecorded, as for exec: the work graph is changed only with its request in
    // the evidence.
    if (auto recorded = recordEvent("beads." + req.Tool + ".requested", w.str()); !recorded) {
      return Failure(req, req.Tool + " not run: its request could not be recorded: " + recorded.error().Text());
    }
  }

  // Each branch fills the result object's members other than "error" (keys in sorted order
  // around it) and the operation's error.
  std::optional<base::Error> failure;
  json::Writer w;
  w.BeginObject();
  // Writes the member only when there is a failure. Each branch must set failure first and call
  // this at the point where "error" falls in key order: after "bead", "beads", "claimed" or
  // "closed", and before "id", "output" or "raw".
  auto error = [&] {
    if (failure) w.Member("error", failure->Text());
  };
  const std::string id = StringArg(req, "id");
  // Showing, claiming and closing need an id. Without one the result object holds just the error,
  // and none of the branches that call the tool is entered.
  const bool needsID = req.Tool != "bd_ready" && req.Tool != "bd_create";
  if (needsID && id.empty()) {
    failure = base::Error("id is required", base::ErrorKind::kInvalid);
    error();
  } else if (req.Tool == "bd_ready") {
    std::string raw;
    auto beadsList = beads::Ready(ctx_, dir, StringListArg(req, "types"), &raw);
    w.Key("beads");
    if (beadsList) {
      w.BeginArray();
      for (const beads::Bead& b : *beadsList) json::to_json(w, b);
      w.EndArray();
    } else {
      failure = std::move(beadsList).error();
      // The key has already been written, so a failed query must still give it a value. Null also
      // keeps a failure apart from an empty list, which means that nothing is ready.
      w.Null();
    }
    error();
    w.Member("raw", raw);
  } else if (req.Tool == "bd_show") {
    std::string raw;
    auto bead = beads::Show(ctx_, dir, id, &raw);
    // On failure this default item is what gets written, so "bead" is present in the result in
    // either case and "error" tells the two apart.
    beads::Bead shown;
    if (bead) {
      shown = std::move(*bead);
    } else {
      failure = std::move(bead).error();
    }
    w.Key("bead");
    json::to_json(w, shown);
    error();
    w.Member("raw", raw);
  } else if (req.Tool == "bd_create") {
    const std::string title = StringArg(req, "title");
    if (title.empty()) {
      failure = base::Error("title is required", base::ErrorKind::kInvalid);
      error();
    } else {
      auto created = beads::Create(ctx_, dir, title, StringArg(req, "description"), StringArg(req, "type"));
      if (!created) failure = std::move(created).error();
      error();
      w.Member("output", created ? *created : std::string());
    }
  } else {
    // The last branch takes bd_claim and bd_close alike, since executeTool lets no other name
    // through. Another tool added there without its own branch here would close an item.
    const bool claim = req.Tool == "bd_claim";
    auto done = claim ? beads::Claim(ctx_, dir, id) : beads::Close(ctx_, dir, id);
    if (!done) failure = std::move(done).error();
    w.Key(claim ? "claimed" : "closed").Bool(done.has_value());
    error();
    w.Member("id", id);
  }
  w.EndObject();
  const std::string result = w.str();

  {
    json::Writer c;
    // The result is put in as JSON and not as a quoted string, so it must be a finished object by
    // now. "success" follows from failure, which each branch above sets when its operation fails.
    c.BeginObject().Key("result").Raw(result).Key("success").Bool(!failure).Member("tool", req.Tool).EndObject();
    (void)recordEvent("beads." + req.Tool + ".completed", c.str());
  }
  if (failure) return Failure(req, failure->Text(), result, eventID);
  return Success(req, result, eventID);
}

// ---- Recording ------------------------------------------------------------------------------

base::Result<void> Server::recordEvent(std::string_view eventType, std::string_view payload) {
  // A server without a recorder reports success, so the callers that refuse to run unrecorded work
  // go on as usual.
  if (recorder_ == nullptr) return {};
  if (auto big = TooLarge("event payload", payload.size(), kMaxRecordedPayloadBytes)) {
    return base::Fail(base::Error(std::move(*big), base::ErrorKind::kInvalid));
  }
  // The size check needs no lock. The mutex then lets one record at a time reach the recorder,
  // whichever tool call it comes from.
  std::lock_guard lk(recordMu_);
  return recorder_->RecordEvent(eventType, payload);
}

// Adds the approver and resources that are the same for each decision made here. It has no size
// check of its own; the input is a command that execTool has already bounded.
base::Result<void> Server::recordDecision(std::string_view id, std::string_view timestamp,
                                          std::string_view eventType, std::string_view action,
                                          std::string_view input, std::string_view reason, bool allowed) {
  if (recorder_ == nullptr) return {};
  std::lock_guard lk(recordMu_);
  return recorder_->RecordDecision(id, timestamp, eventType, action, input, reason, kApprover, allowed,
                                   kExecResources);
}

// The public way in for other parts of the program. Going through recordEvent gives their events
// the same size limit and the same lock as those of the tools.
base::Result<void> Server::RecordEvent(std::string_view eventType, std::string_view payload) {
  return recordEvent(eventType, payload);
}

// ---- The workspace's recorder ---------------------------------------------------------------

namespace {

// The submitted hash as digest text, when it is a SHA-256 digest ("sha256:" and 64 hexadecimal
// digits, or the digits alone, as sha256sum prints them); nullopt otherwise.
std::optional<std::string> SubmittedDigest(std::string_view hash) {
  // The prefix is matched as written and the digits are lowered afterwards: "sha256:AB…" and "ab…"
  // with the same 64 digits give one digest text. "SHA256:…" keeps its prefix, fails the
  // hexadecimal test and gives nullopt.
  if (hash.starts_with(vuz_core::kDigestPrefix)) hash.remove_prefix(vuz_core::kDigestPrefix.size());
  std::string hex = base::text::ToLower(hash);
  if (!base::crypto::IsSha256Hex(hex)) return std::nullopt;
  return std::string(vuz_core::kDigestPrefix) + hex;
}

}  // namespace

base::Result<bool> WorkspaceRecorder::RecordArtifact(std::string_view name, std::string_view artifactClass,
                                                     std::string_view hash, int64_t size) {
  // An artifact submitted here is talmo's record: a file of that name in the session's artifacts
  // directory holding exactly the submitted content counts at the gate and is taken in by the
  // commit, which refuses every file there that talmo did not record. Listed first, so a
  // submission the head refuses (a name the program wrote) is recorded nowhere.
  TALMO_TRY(vuz_core::CheckSubmittedArtifactName(name));
  if (const vuz_core::Workspace* ws = rec_.Workspace; ws != nullptr) {
    // The list (and the bundle held in memory) takes a line for every submission.
    auto head = vuz_core::ReadSessionHead(ws->SessionID());
    // The limit is tested before the new entry is added, so the count can reach
    // kMaxSubmittedArtifacts and the next submission is refused. A head without a submitted list
    // has nothing to count and passes.
    if (head && *head && (*head)->Submitted && (*head)->Submitted->Count >= kMaxSubmittedArtifacts) {
      return base::Fail(base::Error("artifact list full: session " + ws->SessionID() + " holds " +
                                        std::to_string((*head)->Submitted->Count) +
                                        " submitted artifacts, the most one session records; commit what it holds "
                                        "and go on in a new session",
                                    base::ErrorKind::kInvalid));
    }
    auto listed = vuz_core::RecordSubmittedArtifact(ws->SessionID(), name, SubmittedDigest(hash).value_or(""));
    if (!listed) return base::Fail(listed.error());
    TALMO_TRY(rec_.RecordArtifact(name, artifactClass, hash, size));
    // A hash that is no SHA-256 digest is checked but not listed.
    return *listed && SubmittedDigest(hash).has_value();
  }
  TALMO_TRY(rec_.RecordArtifact(name, artifactClass, hash, size));
  // Without a workspace there is no session list to enter, so the artifact is recorded but
  // reported as not listed.
  return false;
}

base::Result<void> WorkspaceRecorder::RecordDecision(std::string_view id, std::string_view timestamp,
                                                     std::string_view eventType, std::string_view action,
                                                     std::string_view input, std::string_view reason,
                                                     std::string_view approver, bool allowed,
                                                     std::string_view resources) {
  return rec_.RecordDecision(id, timestamp, eventType, action, input, reason, approver, allowed, resources);
}

base::Result<void> WorkspaceRecorder::RecordEvent(std::string_view eventType, std::string_view payload) {
  return rec_.RecordEvent(eventType, payload);
}

}  // namespace talmo::supervisor::evidence_server
