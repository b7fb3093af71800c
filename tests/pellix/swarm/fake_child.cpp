// A stand-in for the harness in its swarm-agent mode, run by the swarm tests through the runner's
// command override: listens on its inbox, prints one JSON event per line and keeps a count of
// prompts in its session file, so a resumed child can show that it continued the session.
//
//   fake_child --swarm-agent SOCK --session FILE --cwd DIR [--model M] [--provider P] [TASK]
//
// Inbox lines: "user TEXT" runs a prompt turn answering "echo: TEXT"; "fail N" writes a line to
// standard error and exits with status N; "shutdown" ends cleanly; anything else is an error event.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/proc.h"
#include "pellix/swarm/event_log.h"
#include "pellix/swarm/inbox.h"

namespace base = talmo::base;
namespace json = base::json;
namespace swarm = pellix::swarm;

namespace {

std::unique_ptr<swarm::EventLog> mirror;
bool orphaned = false;

void Emit(const std::string& type, swarm::Fields fields) {
  swarm::Event e;
  e.Type = type;
  e.Time = swarm::NowZoned();
  e.Data = std::move(fields);
  if (!orphaned) {
    auto line = swarm::MarshalEvent(e);
    std::string text = *line + "\n";
    if (::write(1, text.data(), text.size()) == static_cast<ssize_t>(text.size())) return;
    orphaned = true;  // the parent is gone: go on in the log itself
  }
  if (mirror) (void)mirror->Append(e);
}

json::Value TextContent(const std::string& text) {
  json::Value block = json::Value::object();
  block["type"] = "text";
  block["text"] = text;
  json::Value list = json::Value::array();
  list.push_back(block);
  return list;
}

int prompts = 0;
std::string session;

void Turn(const std::string& text) {
  ++prompts;
  (void)base::fs::WriteFile(session, std::to_string(prompts), 0600);
  Emit("turn_start", {{"step", prompts}});
  Emit("user_message", {{"content", TextContent(text)}});
  Emit("tool_call", {{"id", "c1"}, {"name", "read"}, {"args", json::Value::object()}});
  Emit("turn_end", {{"stop", "end_turn"}});  // the model turn's end: no step
  Emit("assistant_message", {{"content", TextContent("echo: " + text + " #" + std::to_string(prompts))}});
  Emit("turn_end", {{"step", prompts}, {"error", ""}});
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::map<std::string, std::string> flags;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--") && i + 1 < argc) {
      flags[a] = argv[++i];
    } else {
      positional.push_back(a);
    }
  }
  session = flags["--session"];
  if (auto old = base::fs::ReadFile(session)) prompts = std::atoi(old->c_str());
  auto listener = swarm::Listen(flags["--swarm-agent"]);
  if (!listener) {
    std::fprintf(stderr, "listen: %s\n", listener.error().Text().c_str());
    return 3;
  }
  if (auto path = base::proc::Getenv("PELLIX_SWARM_EVENT_LOG")) {
    if (auto l = swarm::OpenEventLog(*path)) mirror = std::move(*l);
  }
  char cwd[4096] = {0};
  (void)!::getcwd(cwd, sizeof cwd);
  Emit("agent_ready", {{"cwd", std::string(cwd)},
                       {"model", flags["--model"]},
                       {"agent_id", base::proc::Getenv("PELLIX_SWARM_AGENT_ID").value_or("")},
                       {"rpc_token", base::proc::Getenv("PELLIXCORE_RPC_TOKEN").value_or("")},
                       {"args", static_cast<int>(positional.size())}});
  if (!positional.empty()) Turn(positional.back());
  for (;;) {
    auto line = (*listener)->Out().Receive();
    if (!line) {
      Emit("agent_stopped", {{"reason", "inbox-closed"}});
      return 0;
    }
    if (*line == "shutdown") {
      Emit("agent_stopped", {{"reason", "shutdown"}});
      return 0;
    }
    if (line->starts_with("user ")) {
      Turn(line->substr(5));
    } else if (line->starts_with("fail ")) {
      std::fprintf(stderr, "failing on request\n");
      std::fflush(stderr);
      return std::atoi(line->c_str() + 5);
    } else if (*line == "print") {
      std::printf("plain output line\n{\"no\":\"type\"}\n");
      std::fflush(stdout);
    } else {
      Emit("error", {{"message", "unknown supervisor message: " + line->substr(0, 200)}});
    }
  }
}
