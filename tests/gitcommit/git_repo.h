// A throw-away Git repository for the tests: its own HOME, no global or system configuration,
// a local identity, SHA-1 or SHA-256 objects.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/proc.h"
#include "base/text.h"
#include "support/scoped_env.h"

namespace talmo::gitcommit::gittest {

namespace fs = std::filesystem;

inline std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void WriteText(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(p, mode);
}
inline int Mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Output of one git run; its status and both streams, for the cases that expect a refusal.
struct GitRun {
  int status = -1;
  std::string out, err;
};

class GitRepoTest : public ::testing::Test {
 protected:
  // Environment every git child of the test inherits.
  void SetUp() override {
    env.Set("HOME", tmp.path().string());
    env.Set("GIT_CONFIG_GLOBAL", "/dev/null");
    env.Set("GIT_CONFIG_NOSYSTEM", "1");
    env.Set("TMPDIR", (tmp.path() / "tmp").string());
    env.Unset(std::string("TALMO_COMMIT_NONCE"));
    for (const char* v : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY"}) env.Unset(v);
    fs::create_directories(tmp.path() / "tmp");
  }

  // A new repository at `dir` (under the temporary directory) with the given object format.
  fs::path Init(const std::string& dirName = "repo", const std::string& format = "sha1") {
    const fs::path dir = tmp.path() / dirName;
    fs::create_directories(dir);
    Git(dir, {"init", "-q", "-b", "main", "--object-format=" + format});
    Git(dir, {"config", "user.name", "Test User"});
    Git(dir, {"config", "user.email", "test@example.com"});
    Git(dir, {"config", "commit.gpgsign", "false"});
    return dir;
  }

  GitRun Run(const fs::path& dir, const std::vector<std::string>& args,
             std::optional<std::vector<std::string>> extraEnv = std::nullopt) {
    base::proc::Command c;
    c.argv = {"git"};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.dir = dir;
    if (extraEnv) {
      std::vector<std::string> e = base::proc::Environ();
      e.insert(e.end(), extraEnv->begin(), extraEnv->end());
      c.env = std::move(e);
    }
    base::proc::Output partial;
    (void)base::proc::Run(base::Context::Background(), c, &partial);  // partial holds every outcome
    return GitRun{partial.exit_status, partial.out, partial.err};
  }

  // Runs git and expects success; returns standard output trimmed.
  std::string Git(const fs::path& dir, const std::vector<std::string>& args) {
    GitRun r = Run(dir, args);
    EXPECT_EQ(r.status, 0) << "git " << base::text::FormatList(args) << ": " << r.err;
    return std::string(base::text::TrimSpace(r.out));
  }

  base::fs::TempDir tmp{"talmo-gitcommit"};
  testsupport::ScopedEnv env;
};

}  // namespace talmo::gitcommit::gittest
