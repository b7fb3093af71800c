/*
 * Builds throwaway shell scripts that stand in for real programs and parses the log they write.
 * The constructor makes a temporary root holding bin, for the scripts, and calls.log beside it.
 * Add() generates a script whose first command appends one NUL-separated record to the log, and
 * Calls() decodes those records with the same layout, so the two must change together. The log
 * file is the only state shared between the running scripts and this object.
 */
#include "support/fake_exec.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace talmo::testsupport {

namespace fs = std::filesystem;

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // A quote cannot be escaped inside single quotes, so the word is closed, an escaped quote
    // added and the word reopened: a'b becomes 'a'\''b'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += "'";
  return out;
}

FakeExecDir::FakeExecDir() {
  fs::path base = fs::temp_directory_path();
  std::string tmpl = (base / "talmo-fakeexec-XXXXXX").string();
  // mkdtemp overwrites the XXXXXX in the buffer itself, so tmpl holds the real directory name
  // afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  fs::path root = tmpl;
  dir_ = root / "bin";
  fs::create_directory(dir_);
  log_ = root / "calls.log";
  std::ofstream(log_, std::ios::binary).flush();
}

FakeExecDir::~FakeExecDir() {
  std::error_code ec;
  fs::remove_all(dir_.parent_path(), ec);
}

void FakeExecDir::Add(const std::string& name, int exit_status, std::string stdout_text,
                      std::string stderr_text) {
  FakeProgram p;
  p.exit_status = exit_status;
  p.stdout_text = std::move(stdout_text);
  p.stderr_text = std::move(stderr_text);
  Add(name, p);
}

void FakeExecDir::Add(const std::string& name, const FakeProgram& program) {
  // Record layout (NUL-safe: arguments cannot hold NUL):
  // "<argc>\0<cwd>\0<name>\0<arg>\0...\n\0". One printf builtin call writes the whole record, so
  // concurrent fakes do not interleave within a record.
  std::ostringstream sh;
  // A fake git run in /tmp with the argument status logs 1, /tmp, git, status and a newline, each
  // followed by NUL.
  sh << "#!/bin/sh\n"
     << "printf '%s\\0' \"$#\" \"$PWD\" " << ShellQuote(name) << " \"$@\" " << ShellQuote("\n")
     << " >> " << ShellQuote(log_.string()) << "\n";
  if (!program.script.empty()) sh << program.script << "\n";
  if (!program.stdout_text.empty()) sh << "printf '%s' " << ShellQuote(program.stdout_text) << "\n";
  if (!program.stderr_text.empty())
    sh << "printf '%s' " << ShellQuote(program.stderr_text) << " >&2\n";
  sh << "exit " << program.exit_status << "\n";
  fs::path file = dir_ / name;
  fs::path tmp = dir_ / ("." + name + ".tmp");
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << sh.str();
  }
  ::chmod(tmp.c_str(), 0755);
  // The rename swaps in a finished, executable script in one step, so a concurrent lookup finds
  // the old fake or the new one, not a half-written file.
  fs::rename(tmp, file);
}

void FakeExecDir::Remove(const std::string& name) {
  std::error_code ec;
  fs::remove(dir_ / name, ec);
}

std::string FakeExecDir::PathValue(std::string_view rest) const {
  std::string v = dir_.string();
  if (!rest.empty()) {
    v += ":";
    v += rest;
  }
  return v;
}

std::vector<FakeCall> FakeExecDir::Calls() const {
  std::ifstream f(log_, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<FakeCall> calls;
  size_t pos = 0;
  auto next = [&](std::string* out) {
    size_t end = data.find('\0', pos);
    if (end == std::string::npos) return false;
    *out = data.substr(pos, end - pos);
    pos = end + 1;
    return true;
  };
  while (pos < data.size()) {
    std::string count_s;
    FakeCall call;
    if (!next(&count_s) || !next(&call.cwd) || !next(&call.name)) break;
    // The count decides where a record ends, because an argument may itself be a lone newline,
    // just like the end mark.
    int count = std::atoi(count_s.c_str());
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
      std::string a;
      ok = next(&a);
      call.args.push_back(std::move(a));
    }
    std::string end_mark;
    // A record cut short at the end of the log is dropped, and the complete ones before it are
    // still returned.
    if (!ok || !next(&end_mark)) break;
    calls.push_back(std::move(call));
  }
  return calls;
}

std::vector<FakeCall> FakeExecDir::Calls(std::string_view name) const {
  std::vector<FakeCall> out;
  for (auto& c : Calls())
    if (c.name == name) out.push_back(c);
  return out;
}

void FakeExecDir::ClearCalls() { std::ofstream(log_, std::ios::binary | std::ios::trunc).flush(); }

}  // namespace talmo::testsupport
