// The fake model server as a program, for scripts that drive the real coding CLIs outside the
// tests (scripts/record-cli-prompts.sh). It serves until SIGTERM or SIGINT, writes its port to
// --port-file once it listens, and appends every request (--log) and every tool result the CLI
// sent back (--reports) as one JSON object a line.
//
//   fake_model_server --port-file F [--log F] [--reports F] [--action shell|edit]
//                     [--command CMD] [--description TEXT] [--edit-path ABS] [--edit-content TEXT]
//                     [--edit-old TEXT] [--edit-patch TEXT]
//                     [--final-text TEXT] [--calls FILE]
//
// --calls: a JSON array of {"command": ..., "description": ...}, asked for one after another (the
// next once the CLI sent the last one's result back), each command's bytes exactly as written. A
// call {"tool": "read"|"write"|"edit", "path": ABS, "content": ..., "old": ...} asks for that file
// tool instead (claude and opencode).
//
// --edit-patch: codex's patch, its lines between "*** Begin Patch" and "*** End Patch", asked for
// as the edit (adds, updates, deletes and moves of several files; --edit-path is then not needed).
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/json.h"
#include "support/fake_model_server.h"

namespace {

using talmo::base::json::Marshal;
using talmo::base::json::Value;

int Usage(std::string_view why) {
  std::fprintf(stderr, "fake_model_server: %.*s\n", static_cast<int>(why.size()), why.data());
  return 2;
}

void Append(const std::string& path, const std::string& line) {
  if (path.empty()) return;
  std::ofstream f(path, std::ios::app | std::ios::binary);
  f << line << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  talmo::testsupport::ModelScript script;
  std::string port_file, log_file, reports_file;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return Usage(std::string(flag) + " needs a value");
    const std::string value = argv[++i];
    if (flag == "--port-file") port_file = value;
    else if (flag == "--log") log_file = value;
    else if (flag == "--reports") reports_file = value;
    else if (flag == "--command") script.command = value;
    else if (flag == "--description") script.description = value;
    else if (flag == "--edit-path") script.edit_path = value;
    else if (flag == "--edit-content") script.edit_content = value;
    else if (flag == "--edit-old") script.edit_old = value;
    else if (flag == "--edit-patch") script.edit_patch = value;
    else if (flag == "--final-text") script.final_text = value;
    else if (flag == "--calls") {
      auto text = talmo::base::fs::ReadFile(value);
      if (!text) return Usage("--calls: " + text.error().Text());
      auto calls = talmo::base::json::Parse(*text);
      if (!calls || !calls->is_array() || calls->empty()) return Usage("--calls: not a JSON array of calls");
      for (const auto& c : *calls) {
        const auto text = [&c](const char* key) {
          return c.is_object() && c.contains(key) && c[key].is_string() ? c[key].get<std::string>() : std::string();
        };
        const std::string tool = text("tool");
        if (!tool.empty() && tool != "read" && tool != "write" && tool != "edit") {
          return Usage("--calls: a call's \"tool\" is read, write or edit");
        }
        if (tool.empty() ? !c.is_object() || !c.contains("command") || !c["command"].is_string() : text("path").empty()) {
          return Usage("--calls: each call needs a \"command\" string, or a \"tool\" and its \"path\"");
        }
        script.calls.push_back({text("command"), text("description"), tool, text("path"), text("content"), text("old")});
      }
    }    else if (flag == "--action") {
      if (value == "shell") script.action = talmo::testsupport::ModelScript::Action::kShell;
      else if (value == "edit") script.action = talmo::testsupport::ModelScript::Action::kEdit;
      else return Usage("--action is shell or edit");
    } else {
      return Usage("unknown flag " + std::string(flag));
    }
  }
  if (port_file.empty()) return Usage("--port-file is required");
  if (script.action == talmo::testsupport::ModelScript::Action::kEdit && script.edit_path.empty() &&
      script.edit_patch.empty()) {
    return Usage("--action edit needs --edit-path or --edit-patch");
  }

  // Blocked before the server's threads start, so only the wait below takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto server = talmo::testsupport::FakeModelServer::Start(script);
  {
    // Written whole under another name and renamed, so a reader never sees half a number.
    const std::string tmp = port_file + ".tmp";
    std::ofstream(tmp) << server->port() << '\n';
    std::rename(tmp.c_str(), port_file.c_str());
  }

  size_t logged = 0;
  std::set<std::string> reported;
  for (;;) {
    const timespec tick{0, 100'000'000};
    const bool stopping = sigtimedwait(&stop, nullptr, &tick) > 0;
    const auto requests = server->Requests();
    for (; logged < requests.size(); ++logged) {
      const auto& r = requests[logged];
      Append(log_file, Marshal(Value{{"method", r.method}, {"target", r.target}, {"body", r.body}}));
    }
    for (const auto& t : server->ToolReports()) {
      if (!reported.insert(t.call_id).second) continue;
      Append(reports_file, Marshal(Value{{"call_id", t.call_id}, {"content", t.content}, {"is_error", t.is_error}}));
    }
    if (stopping) return 0;
  }
}
