// Helpers of the command-layer tests: scoped environment and working directory, a captured
// logger output, and a back-off sleeper that never waits.
#pragma once

#include <cstdio>
#include <string>

#include "core/sleeper.h"
#include "support/scoped_env.h"

namespace talmo::cmd::testing {

using EnvScope = testsupport::ScopedEnv;

// Back-off pauses pass at once.
class NoWait : public core::Sleeper {
 public:
  bool Sleep(const base::Context&, std::chrono::nanoseconds) override { return true; }
};

// Captures what a base::log::Logger writes (SetOutput(file())).
class CapturedFile {
 public:
  CapturedFile() : f_(std::tmpfile()) {}
  ~CapturedFile() { std::fclose(f_); }
  FILE* file() { return f_; }
  std::string Text() {
    std::fflush(f_);
    std::rewind(f_);
    std::string s;
    char buf[1024];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) s.append(buf, n);
    return s;
  }

 private:
  FILE* f_;
};

}  // namespace talmo::cmd::testing
