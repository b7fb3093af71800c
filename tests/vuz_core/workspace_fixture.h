// A project directory for session workspace tests: a temporary directory with a fixed pair of
// files, optionally a Git repository, and a fake clock at a fixed start time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/fs.h"
#include "base/proc.h"
#include "base/time.h"
#include "vuz_core/workspace.h"

namespace talmo::vuz_core::testing {

namespace stdfs = std::filesystem;

// 2025-03-14T09:15:02.123456789Z
inline base::SysTime StartTime() {
  return base::SysTime(std::chrono::nanoseconds(1741943702123456789LL));
}
inline constexpr const char* kStartText = "2025-03-14T09:15:02Z";
// "session_" + the start time + "_" + the first four bytes of SHA-256("1741943702123456789").
inline constexpr const char* kSessionID = "session_20250314T091502Z_cd05e44a";

inline void Write(const stdfs::path& p, std::string_view content) {
  stdfs::create_directories(p.parent_path());
  ASSERT_TRUE(base::fs::WriteFile(p, content).has_value()) << p;
}

inline std::string Read(const stdfs::path& p) {
  auto r = base::fs::ReadFile(p);
  return r ? *r : std::string("<unreadable: ") + r.error().Text() + ">";
}

// Runs git in `dir`; the test fails when it does.
inline std::string Git(const stdfs::path& dir, std::vector<std::string> args) {
  base::proc::Command cmd;
  cmd.argv = {"git"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.dir = dir;
  auto out = base::proc::Run(base::Context::Background(), cmd);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().Text());
  return out ? out->out : "";
}

class ProjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = stdfs::canonical(tmp_.path()) / "project";
    Write(root_ / "a.txt", "hello\n");
    Write(root_ / "sub" / "b.txt", "");
  }

  void InitGit() {
    Git(root_, {"init", "-q"});
    Git(root_, {"config", "user.name", "Test"});
    Git(root_, {"config", "user.email", "test@example.com"});
  }

  std::unique_ptr<Workspace> Start(Policy* policy = nullptr) {
    auto ws = StartSession(root_, "vuz-1", "user-1", "proj-1", policy, clock_);
    EXPECT_TRUE(ws.has_value()) << (ws ? "" : ws.error().Text());
    return ws ? std::move(*ws) : nullptr;
  }

  std::unique_ptr<Workspace> Load(std::string_view id) {
    auto ws = LoadSession(SessionsRoot(root_), id, clock_);
    EXPECT_TRUE(ws.has_value()) << (ws ? "" : ws.error().Text());
    return ws ? std::move(*ws) : nullptr;
  }

  base::fs::TempDir tmp_;
  stdfs::path root_;
  base::FakeClock clock_{StartTime()};
};

}  // namespace talmo::vuz_core::testing
