// A temporary directory of fake executables for tests that run programs found on PATH. Each fake
// is a small /bin/sh script that appends its argv to a shared call log, then prints scripted
// standard output/error and exits with a scripted status. Calls() reads the log back.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace talmo::testsupport {

// One recorded invocation: the fake's name and its arguments (argv[1..]) as given.
struct FakeCall {
  std::string name;
  std::vector<std::string> args;
  std::string cwd;  // working directory the fake was started in
};

// Scripted behaviour of one fake program.
struct FakeProgram {
  int exit_status = 0;
  std::string stdout_text;  // written verbatim
  std::string stderr_text;  // written verbatim
  // Extra /bin/sh commands run after the call is recorded and before the output is written
  // ("$@" holds the arguments). Empty for none.
  std::string script;
};

// Owns the directory (removed with its contents on destruction). Not thread-safe itself; the
// fakes may run concurrently (each record is one write to an O_APPEND log).
class FakeExecDir {
 public:
  FakeExecDir();
  ~FakeExecDir();
  FakeExecDir(const FakeExecDir&) = delete;
  FakeExecDir& operator=(const FakeExecDir&) = delete;

  // The directory holding the fakes (put it first on PATH).
  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& log_path() const { return log_; }

  // Creates or replaces the fake `name` (mode 0755).
  void Add(const std::string& name, const FakeProgram& program = {});
  void Add(const std::string& name, int exit_status, std::string stdout_text = "",
           std::string stderr_text = "");
  // Removes the fake `name` (so lookups fail again).
  void Remove(const std::string& name);

  // A PATH value: this directory, then `rest` (default "/usr/bin:/bin" so /bin/sh utilities
  // the caller relies on stay reachable). Pass an empty `rest` for only the fakes.
  std::string PathValue(std::string_view rest = "/usr/bin:/bin") const;

  // Every recorded call in order; Calls(name) only those of one fake.
  std::vector<FakeCall> Calls() const;
  std::vector<FakeCall> Calls(std::string_view name) const;
  // Forgets the recorded calls.
  void ClearCalls();

 private:
  std::filesystem::path dir_;
  std::filesystem::path log_;
};

// Quotes `s` for /bin/sh as one word ('...' with embedded quotes escaped).
std::string ShellQuote(std::string_view s);

}  // namespace talmo::testsupport
