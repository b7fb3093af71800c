// Runs a fresh root command in-process, bound to the global store, with captured streams and the
// shared command logger captured, in a temporary HOME, XDG_CONFIG_HOME and working directory.
#pragma once

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "cmd/execute.h"
#include "cmd/root.h"
#include "cmd/state.h"
#include "cmd_test_env.h"
#include "globalconfig/store.h"

namespace talmo::cmd::testing {

class RootHarness {
 public:
  RootHarness() {
    std::filesystem::create_directories(home() / "work");
    env.Set("HOME", home().string());
    env.Set("XDG_CONFIG_HOME", (home() / "xdg").string());
    env.Chdir(home() / "work");
    env.Unset("TALMO_BEADS_AUTO_INSTALL");
    CommandLogger().SetOutput(log_.file());
  }
  ~RootHarness() {
    CommandLogger().SetOutput(stderr);
    CommandLogger().SetLevel(base::log::Level::kInfo);
    CommandLogger().SetFormat(base::log::Format::kText);
    globalconfig::Global().Reset();
  }

  // The arguments go through the tree as main would pass them (raw == given).
  int Run(std::vector<std::string> args) {
    globalconfig::Global().Reset();
    root = NewRootCommand();
    BindRootFlags(*root, globalconfig::Global());
    SetProcessArgs(args);
    root->SetArgs(std::move(args));
    root->SetOut(&out);
    root->SetErr(&err);
    return ExecuteCommand(*root);
  }

  std::filesystem::path home() const { return tmp_.path(); }
  std::filesystem::path work() const { return tmp_.path() / "work"; }
  void Write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string Log() { return log_.Text(); }

  EnvScope env;
  std::unique_ptr<cli::Command> root;
  std::ostringstream out, err;

 private:
  base::fs::TempDir tmp_{"talmo-cmd-test"};
  CapturedFile log_;
};

}  // namespace talmo::cmd::testing
