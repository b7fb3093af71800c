/*
 * Runs one sub-agent as a child process and turns what it prints into log records and callbacks.
 * Run settles the paths, opens the event log, builds the command line and environment, then waits
 * for the child to end. Meanwhile both output streams pass through line splitters: a stdout line
 * that decodes as an event goes to the log, the sink and the turn-end callback, in that order,
 * while other text is shown and logged as a "stdout" or "stderr" event. For a child that started,
 * a final "agent_stopped" event records the outcome, which replay later uses to restore the
 * agent's state.
 */
#include "pellix/swarm/runner.h"

#include <algorithm>
#include <climits>
#include <filesystem>

#include "base/fs.h"
#include "base/proc.h"
#include "pellix/selfcmd/selfcmd.h"

namespace pellix::swarm {

namespace json = base::json;

namespace {

std::string StripLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Splits a stream into lines as they arrive; the last piece without a line feed is handed over
// by Flush when the stream ends.
class LineSplitter {
 public:
  explicit LineSplitter(std::function<void(std::string_view)> on_line) : on_line_(std::move(on_line)) {}
  // Joins the chunk to what was left over, then hands on whole lines with their line feed:
  // "ab\ncd" followed by "e\n" gives "ab\n" and "cde\n". The views point into pending_, so the
  // callback must not keep them after it returns.
  void Feed(std::string_view chunk) {
    pending_.append(chunk);
    size_t start = 0, nl;
    while ((nl = pending_.find('\n', start)) != std::string::npos) {
      on_line_(std::string_view(pending_).substr(start, nl + 1 - start));
      start = nl + 1;
    }
    pending_.erase(0, start);
  }
  void Flush() {
    // The rest has no line feed; clearing it afterwards makes a second Flush do nothing.
    if (!pending_.empty()) on_line_(pending_);
    pending_.clear();
  }

 private:
  std::function<void(std::string_view)> on_line_;
  std::string pending_;
};

// Puts a raw output line under "text", the key replayEventsIntoAgent reads back for "stdout" and
// "stderr" events.
Event TextEvent(const std::string& type, const std::string& text) {
  Event e;
  e.Time = NowZoned();
  e.Type = type;
  e.Data["text"] = text;
  return e;
}

// Each text block of a message's "content" list.
std::vector<std::string> TextBlocks(const Fields& f) {
  std::vector<std::string> out;
  auto it = f.find("content");
  if (it == f.end() || !it->second.is_array()) return out;
  for (const auto& block : it->second) {
    // A block of the wrong shape is skipped by itself, so the text blocks around it still get
    // through.
    if (!block.is_object()) continue;
    auto type = block.find("type");
    auto text = block.find("text");
    if (type == block.end() || !type->is_string() || type->get_ref<const std::string&>() != "text") continue;
    if (text == block.end() || !text->is_string() || text->get_ref<const std::string&>().empty()) continue;
    out.push_back(text->get<std::string>());
  }
  return out;
}

}  // namespace

int clampToInt(double v) {
  // The comparisons are negated so that NaN, which fails both, takes this branch and gives
  // INT_MIN. The cast below then sees only values strictly between the bounds: 2.9 becomes 2, and
  // 1e12 has already become INT_MAX.
  if (!(v > static_cast<double>(INT_MIN))) return INT_MIN;
  if (!(v < static_cast<double>(INT_MAX))) return INT_MAX;
  return static_cast<int>(v);
}

std::optional<std::string> textField(const Fields& f, const std::string& key) {
  auto it = f.find(key);
  if (it == f.end() || !it->second.is_string()) return std::nullopt;
  return it->second.get<std::string>();
}

std::vector<std::string> messageTextBlocks(const Fields& f) { return TextBlocks(f); }

std::vector<std::string> defaultChildArgs(const std::string& program, const Agent& a,
                                          const std::string& sessionPath,
                                          const std::string& inboxPath, const ChildInherit& from) {
  std::vector<std::string> rest = {"--swarm-agent", inboxPath, "--session", sessionPath, "--cwd", a.Dir};
  const std::string& model = a.Model.empty() ? from.Model : a.Model;
  const std::string& provider = a.Provider.empty() ? from.Provider : a.Provider;
  if (!model.empty()) rest.insert(rest.end(), {"--model", model});
  if (!provider.empty()) rest.insert(rest.end(), {"--provider", provider});
  rest.insert(rest.end(), from.Flags.begin(), from.Flags.end());
  // The task goes last, after the flags. A resumed agent gets none, because it goes on with its
  // earlier session file and would otherwise be given the same task again.
  if (!a.Resuming && !a.Task.empty()) rest.push_back(a.Task);
  std::vector<std::string> out = {program};
  auto args = selfcmd::Args(rest);
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::optional<Event> parseEventLine(std::string_view line) {
  // The cheap test on the first character spares ordinary output a decode. A nullopt from here on
  // tells the caller to treat the line as plain text.
  if (line.empty() || line.front() != '{') return std::nullopt;
  auto e = UnmarshalEvent(line);
  if (!e || e->Type.empty()) return std::nullopt;
  if (!e->Time) e->Time = NowZoned();
  return std::move(*e);
}

void applyEventToSink(const Event& e, Sink& sink) {
  const std::string& t = e.Type;
  if (t == "error") {
    if (auto m = textField(e.Data, "message"); m && !m->empty()) sink.Transcript("error: " + *m);
  } else if (t == "turn_start") {
    sink.Activity("thinking");
  } else if (t == "turn_end") {
    // A failed prompt is no idle child: the list says so, and its view carries the error once
    // (the prompt's own turn end, with "step"; the model turn's line before it has none).
    auto err = textField(e.Data, "error");
    // A missing and an empty "error" both count as success, so the early return leaves the agent
    // idle and the transcript untouched.
    if (!err || err->empty()) {
      sink.Activity(std::string(kActivityIdle));
      return;
    }
    sink.Activity(std::string(kActivityFailedPrefix) + truncate(*err, 60));
    if (auto step = e.Data.find("step"); step != e.Data.end() && step->second.is_number()) {
      sink.Transcript("error: " + *err);
    }
  } else if (t == "agent_ready" || t == "tool_result") {
    sink.Activity(std::string(kActivityIdle));
  } else if (t == "tool_call") {
    if (auto n = textField(e.Data, "name"); n && !n->empty()) sink.Activity("tool: " + truncate(*n, 60));
  } else if (t == "user_message") {
    for (const auto& text : TextBlocks(e.Data)) sink.Transcript("user: " + text);
  } else if (t == "assistant_message") {
    for (const auto& text : TextBlocks(e.Data)) sink.Transcript(text);
    sink.Activity(std::string(kActivityIdle));
  }
}

void notifyPromptTurnEnd(Agent& a, const Event& e) {
  if (e.Type != "turn_end") return;
  auto step = e.Data.find("step");
  if (step == e.Data.end() || !step->second.is_number()) return;
  // The step is read as a double and clamped, since the child may print a fraction or a huge
  // number. An absent error is passed on as "", the sign of a turn that went well.
  a.NotifyTurnEnd(clampToInt(step->second.get<double>()), textField(e.Data, "error").value_or(""));
}

base::Result<void> execRunner::Run(const base::Context& ctx, Sink& sink) {
  const std::string session = SessionPath.empty() ? agent->SessionPath : SessionPath;
  if (session.empty()) {
    return base::Fail(
        "swarm: agent missing session path (set SpawnRequest via Swarm.SpawnReq, or hand-build "
        "Agent with SessionPath populated)");
  }
  if (auto parent = std::filesystem::path(session).parent_path(); !parent.empty()) {
    if (auto r = base::fs::MkdirAll(parent, 0700); !r) return base::Fail(base::Wrap("session dir", r.error()));
  }
  if (agent->EventLogPath.empty()) return base::Fail("swarm: agent missing event log path");
  auto opened = OpenEventLog(agent->EventLogPath);
  if (!opened) return base::Fail(opened.error());
  std::unique_ptr<EventLog> log = std::move(*opened);
  // Declared after the log, so it is destroyed before it: the log is closed on each return below
  // while the object still exists.
  struct CloseLog {
    EventLog* l;
    ~CloseLog() { (void)l->Close(); }
  } close_log{log.get()};

  std::vector<std::string> argv = Command;
  // A command line set by the caller is used as it is, without the session, inbox, model or task
  // arguments of the default one.
  if (argv.empty()) {
    auto self = base::proc::Executable();
    if (!self) return base::Fail(base::Wrap("locate self", self.error()));
    argv = defaultChildArgs(self->string(), *agent, session, agent->InboxPath, Inherit);
  }

  base::proc::Command cmd;
  cmd.argv = argv;
  cmd.dir = agent->Dir;
  // This agent's own identity in place of any inherited one.
  std::vector<std::string> env = base::proc::ChildEnviron({"PELLIX_SWARM_AGENT_ID", "PELLIX_SWARM_EVENT_LOG"});
  std::erase_if(env, [&](const std::string& kv) {
    const std::string_view name = std::string_view(kv).substr(0, kv.find('='));
    return std::find(Inherit.EnvUnset.begin(), Inherit.EnvUnset.end(), name) != Inherit.EnvUnset.end();
  });
  // Added after the removals, so a name in both lists ends up set, with the value from
  // Inherit.Env.
  env.insert(env.end(), Inherit.Env.begin(), Inherit.Env.end());
  env.push_back("PELLIX_SWARM_AGENT_ID=" + agent->ID);
  env.push_back("PELLIX_SWARM_EVENT_LOG=" + agent->EventLogPath);
  cmd.env = std::move(env);
  cmd.keep_output = false;

  Agent& a = *agent;
  LineSplitter out_lines([&](std::string_view raw) {
    std::string line = StripLineEnd(raw);
    if (line.empty()) return;
    // An event reaches the log before anyone is told of it, and its raw JSON stays out of the
    // transcript. Other text is kept in both places, so a replay can show it again.
    if (auto ev = parseEventLine(line)) {
      (void)log->Append(*ev);
      applyEventToSink(*ev, sink);
      notifyPromptTurnEnd(a, *ev);
      return;
    }
    sink.Transcript(line);
    (void)log->Append(TextEvent("stdout", line));
  });
  // Stderr is not parsed, so a line that looks like an event here cannot change the activity or
  // end a turn.
  LineSplitter err_lines([&](std::string_view raw) {
    std::string line = StripLineEnd(raw);
    sink.Transcript("stderr: " + line);
    (void)log->Append(TextEvent("stderr", line));
  });
  // These callbacks hold references to locals of this frame, so the splitters, the log and the
  // sink must outlive the process run below.
  cmd.on_stdout = [&](std::string_view chunk) { out_lines.Feed(chunk); };
  cmd.on_stderr = [&](std::string_view chunk) { err_lines.Feed(chunk); };

  sink.Activity("starting");
  base::proc::Output partial;
  auto result = base::proc::Run(ctx, cmd, &partial);
  // Flushed before the outcome is recorded, so a last line without a line feed still lands ahead
  // of "agent_stopped" in the log.
  out_lines.Flush();
  err_lines.Flush();

  if (!result) {
    const base::Error& err = result.error();
    if (!partial.started) {
      // Never started: nothing to record; a start refused for cancellation still reads as one.
      if (ctx.Done()) return base::Fail(*ctx.Err());
      return base::Fail(err);
    }
    // Tested before the exit status: a child ended by cancellation also fails, and would otherwise
    // be recorded as a failed exit. Returning the context's error lets Swarm::run tell the two
    // apart.
    if (ctx.Done()) {
      Event stopped;
      stopped.Type = "agent_stopped";
      stopped.Data["reason"] = "cancelled";
      (void)log->Append(stopped);
      return base::Fail(*ctx.Err());
    }
    Event stopped;
    stopped.Type = "agent_stopped";
    stopped.Data["reason"] = "exit";
    // A failure that carries no exit status is stored as -1. Replay takes a code other than 0 as
    // failed, so this one reads back as "exit -1 (offline)".
    stopped.Data["code"] = err.Is(base::ErrorKind::kExitStatus) ? err.Find(base::ErrorKind::kExitStatus)->exit_status() : -1;
    stopped.Data["error"] = err.Text();
    (void)log->Append(stopped);
    return base::Fail(err);
  }
  Event stopped;
  stopped.Type = "agent_stopped";
  stopped.Data["reason"] = "exit";
  stopped.Data["code"] = 0;
  (void)log->Append(stopped);
  sink.Activity("done");
  return {};
}

}  // namespace pellix::swarm
