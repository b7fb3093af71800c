/*
 * Turns the flags of the `register` command into one agent record and stores it in the registry
 * file. The handler parses the mounts, fills the record and has it validated before it works out
 * the registry path, so bad input is refused before a store is opened. The path comes from a
 * single shared string that the flag parser writes into and the handlers read later. An empty path
 * means the registry's own default.
 */
#include <algorithm>
#include <cctype>

#include "base/text.h"
#include "cmd/agents.h"
#include "registry/store.h"

namespace talmo::cmd {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

// A function static is built on the first call, so it is ready whichever command is constructed
// first. The `run` command binds its own --registry-file flag to this same string.
std::string& RegistryFileSetting() {
  static std::string value;
  return value;
}

// Each value is host=container, split at the first "="; a later value for a host path wins.
base::Result<std::map<std::string, std::string>> parseMounts(const std::vector<std::string>& values) {
  std::map<std::string, std::string> out;
  for (const auto& v : values) {
    size_t eq = v.find('=');
    // Both sides must be non-empty: "x", "=x" and "x=" are refused, and one bad value fails the
    // whole list. "/a=/b=c" passes, with host "/a" and container "/b=c".
    if (eq == std::string::npos || eq == 0 || eq + 1 == v.size()) {
      return base::Fail("invalid mount " + base::text::Quote(v) + "; expected host=container", base::ErrorKind::kInvalid);
    }
    out[v.substr(0, eq)] = v.substr(eq + 1);
  }
  return out;
}

// Type is compared exactly, so the caller must have lower-cased it. Only the presence of the
// fields the type needs is tested, not their contents.
base::Result<void> validateAgentRecord(const registry::AgentRecord& r) {
  if (r.Type == "local") {
    if (r.Path.empty()) return base::Fail("local agents require --path", base::ErrorKind::kInvalid);
  } else if (r.Type == "docker") {
    if (r.Image.empty()) return base::Fail("docker agents require --image", base::ErrorKind::kInvalid);
  } else if (r.Type == "ssh") {
    if (r.Host.empty() || r.User.empty() || r.KeyPath.empty() || r.RemoteCmd.empty()) {
      return base::Fail("ssh agents require --host, --user, --key-path, and --remote-cmd", base::ErrorKind::kInvalid);
    }
  } else {
    return base::Fail("unsupported agent type " + base::text::Quote(r.Type), base::ErrorKind::kInvalid);
  }
  return {};
}

namespace {

const std::vector<std::string>& listFlag(const cli::Command& cmd, std::string_view name) {
  // Static because the function returns a reference, which must stay valid after the call when the
  // flag is missing.
  static const std::vector<std::string> kNone;
  auto* f = cmd.LookupFlag(name);
  return f ? f->list_value() : kNone;
}

int intFlag(const cli::Command& cmd, std::string_view name) {
  auto* f = cmd.LookupFlag(name);
  return f ? static_cast<int>(f->int_value()) : 0;
}

base::Result<void> runRegisterAgent(cli::Command& cmd, const std::vector<std::string>& args) {
  std::string type = lower(cmd.GetString("type"));
  auto mounts = parseMounts(listFlag(cmd, "mount"));
  if (!mounts) return std::unexpected(mounts.error());

  registry::AgentRecord r;
  // Indexing is in range because the command is built with ExactArgs(1).
  r.Name = args[0];
  r.Description = cmd.GetString("description");
  r.Type = type;
  r.Path = cmd.GetString("path");
  r.Args = listFlag(cmd, "arg");
  r.Env = listFlag(cmd, "env");
  r.Image = cmd.GetString("image");
  r.Mounts = std::move(*mounts);
  r.Host = cmd.GetString("host");
  r.Port = intFlag(cmd, "port");
  r.User = cmd.GetString("user");
  r.KeyPath = cmd.GetString("key-path");
  r.RemoteCmd = cmd.GetString("remote-cmd");
  r.Tags = listFlag(cmd, "tag");
  TALMO_TRY(validateAgentRecord(r));

  std::string path = RegistryFileSetting();
  if (path.empty()) {
    auto def = registry::DefaultPath();
    if (!def) return std::unexpected(def.error());
    path = *def;
  }
  registry::Store store(path);
  TALMO_TRY(store.Upsert(r));
  cmd.Out() << "Registered agent " << base::text::Quote(r.Name) << " in " << store.Path() << "\n";
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewRegisterCommand() {
  auto c = std::make_unique<cli::Command>("register [name]", "Register or update an agent in the VUVAZODI registry");
  c->args = cli::ExactArgs(1);
  cli::FlagSet& f = c->Flags();
  f.String(&RegistryFileSetting(), "registry-file", "", "Path to the agent registry file");
  // A null target means the value has no variable outside the flag. The handler looks it up by
  // name, so a name changed here must also change in runRegisterAgent.
  f.String(nullptr, "description", "", "Agent description");
  f.String(nullptr, "type", "local", "Runner type: local, docker, ssh");
  f.String(nullptr, "path", "", "Local executable path");
  f.StringList(nullptr, "arg", {}, "Agent arguments");
  f.StringList(nullptr, "env", {}, "Environment variables (KEY=VALUE)");
  f.String(nullptr, "image", "", "Docker image");
  f.StringList(nullptr, "mount", {}, "Docker mounts in host=container form");
  f.String(nullptr, "host", "", "SSH host");
  // The default applies whatever the type, so local and docker records carry port 22 too.
  f.Int(nullptr, "port", 22, "SSH port");
  f.String(nullptr, "user", "", "SSH user");
  f.String(nullptr, "key-path", "", "SSH private key path");
  f.String(nullptr, "remote-cmd", "", "SSH remote command");
  f.StringList(nullptr, "tag", {}, "Registry tags");
  c->handler = runRegisterAgent;
  return c;
}

}  // namespace talmo::cmd
