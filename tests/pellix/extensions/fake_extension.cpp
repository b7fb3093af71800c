// A stand-in extension for the frame tests, driven by files in its own directory (its working
// directory):
//
//   name.txt            the name it says hello with ("fake" when missing)
//   startup.jsonl       lines written right after the hello_ack (registrations, subscribe, ready)
//   reply-TYPE.jsonl    lines written for each incoming frame of that type; for "event_intercept"
//                       reply-event_intercept-EVENT.jsonl is tried first. "@ID@" becomes the
//                       frame's id, "@ARGS@" its "args" or "tool_args" (compact JSON) and "@ARGSQ@"
//                       the same as a JSON string.
//
// A file "exit-after-startup" (not empty) makes it close its input, write startup.jsonl and exit.
// A reply file holding the single word "stall" stops reading the input for good; "silent" sends
// nothing; "exit" ends the process. Every incoming line is appended to got.txt before it is
// answered, so once an answer arrives the test sees every line sent before.
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>

#include "base/fs.h"
#include "base/json.h"

namespace json = talmo::base::json;

namespace {

std::string ReadFile(const std::string& path) {
  auto r = talmo::base::fs::ReadFile(path);
  return r ? *r : "";
}

void Replace(std::string& s, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
}

}  // namespace

int main() {
  std::string name = ReadFile("name.txt");
  if (name.empty()) name = "fake";
  std::cout << R"({"type":"hello","name":")" << name << R"(","version":"1"})" << "\n" << std::flush;
  std::string line;
  if (!std::getline(std::cin, line)) return 1;
  std::ofstream("ack.txt") << line << "\n";
  if (!ReadFile("exit-after-startup").empty()) {
    // Input first, so the host's writes fail once it has seen the end of the output.
    ::close(0);
    std::cout << ReadFile("startup.jsonl") << std::flush;
    return 0;
  }
  std::cout << ReadFile("startup.jsonl") << std::flush;
  while (std::getline(std::cin, line)) {
    {
      std::ofstream got("got.txt", std::ios::app);
      got << line << "\n";
    }
    auto v = json::Parse(line);
    if (!v || !v->is_object()) continue;
    auto str = [&](const char* key) {
      const json::Value* m = json::FindMember(*v, key);
      return m && m->is_string() ? m->get<std::string>() : std::string();
    };
    std::string type = str("type");
    std::string reply;
    if (type == "event_intercept") reply = ReadFile("reply-event_intercept-" + str("event") + ".jsonl");
    if (reply.empty()) reply = ReadFile("reply-" + type + ".jsonl");
    if (reply.rfind("stall", 0) == 0) {
      for (;;) ::pause();
    }
    if (reply.rfind("exit", 0) == 0) return 0;
    if (reply.empty() || reply.rfind("silent", 0) == 0) continue;
    const json::Value* args = json::FindMember(*v, "args");
    if (!args) args = json::FindMember(*v, "tool_args");
    Replace(reply, "@ID@", str("id"));
    std::string args_text = args ? json::Marshal(*args) : "null";
    Replace(reply, "@ARGSQ@", json::Quote(args_text));
    Replace(reply, "@ARGS@", args_text);
    std::cout << reply << std::flush;
  }
  return 0;
}
