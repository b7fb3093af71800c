// A harness home and a project directory for one test, the command's streams captured, and Git
// with a fixed identity and no user configuration.
#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/proc.h"
#include "pellix/extcmd/ext_command.h"
#include "support/scoped_env.h"

namespace pellix::extcmd::testing {

namespace stdfs = std::filesystem;

// A test uses env as it stands: it points at this object's own streams, so the object has to stay
// in place while env is in use.
class ExtTestEnv {
 public:
  ExtTestEnv() : dir_("pellix-extcmd") {
    home_ = dir_.path() / "home";
    project_ = dir_.path() / "project";
    stdfs::create_directories(home_);
    stdfs::create_directories(project_);
    env.home = home_.string();
    env.cwd = project_.string();
    env.out = &out;
    env.err = &err;
    env.in = &in;
    // HOME is the temporary root, one level above env.home, so code that read HOME instead of
    // env.home would look in the wrong directory.
    vars_.Set("HOME", dir_.path().string());
    vars_.Set("GIT_CONFIG_NOSYSTEM", "1");
    vars_.Set("GIT_CONFIG_GLOBAL", "/dev/null");
    // Git reads no user.name or user.email here, so commits take both the author and the committer
    // from these variables.
    for (const char* v : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) vars_.Set(v, "Test");
    for (const char* v : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) vars_.Set(v, "test@example.invalid");
  }

  const stdfs::path& root() const { return dir_.path(); }
  stdfs::path Global(const std::string& name = "") const { return home_ / "extensions" / name; }
  stdfs::path Project(const std::string& name = "") const { return project_ / ".pellix" / "extensions" / name; }

  static void Write(const stdfs::path& p, std::string_view text) {
    stdfs::create_directories(p.parent_path());
    // A failed assertion returns from Write only; the calling test is marked failed but runs on.
    ASSERT_TRUE(talmo::base::fs::WriteFile(p, text).has_value());
  }
  // The marker keeps an unreadable file apart from an empty one.
  static std::string Read(const stdfs::path& p) { return talmo::base::fs::ReadFile(p).value_or("<missing>"); }

  // Runs git in `dir`; fails the test when git fails.
  static std::string Git(const stdfs::path& dir, std::vector<std::string> args) {
    talmo::base::proc::Command cmd;
    cmd.argv = {"git"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.dir = dir;
    cmd.combined_output = true;
    talmo::base::proc::Output partial;
    auto r = talmo::base::proc::Run(talmo::base::Context::Background(), cmd, &partial);
    // EXPECT is needed because ASSERT returns without a value, which a function returning a string
    // cannot do.
    EXPECT_TRUE(r.has_value()) << "git " << args[0] << ": " << partial.out;
    return r ? r->out : partial.out;
  }

  std::optional<talmo::base::Result<void>> Run(std::vector<std::string> words) {
    // Callers pass only what follows "ext".
    words.insert(words.begin(), "ext");
    return runExtCommandWith(words, "1.0.0", env);
  }
  void Clear() {
    // The streams collect output across runs until this empties them.
    out.str("");
    err.str("");
  }

  ExtEnv env;
  std::ostringstream out, err;
  std::istringstream in;

 private:
  talmo::base::fs::TempDir dir_;
  stdfs::path home_, project_;
  talmo::testsupport::ScopedEnv vars_;
};

}  // namespace pellix::extcmd::testing
