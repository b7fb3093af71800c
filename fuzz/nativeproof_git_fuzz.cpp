// What Git prints that the commit-proof coordinator reads: the commits `rev-list` finds for a
// session with their parents and messages (the scan for supervised commits no transaction
// records), and the ledger remote's `ls-remote` lines. A fake `git` first on PATH prints the
// input's parts. The input is split at NUL bytes: the `ls-remote` output, then commit bodies; each
// body is listed under its own object id, as `rev-list --format=%P%x00%B%x00` prints a real
// commit (parents from its "parent " header lines, message after the first empty line). The
// oracle for the scan is computed here from the bodies: exactly those whose message has one
// project and one session trailer naming this project and session, and at most one parent, in the
// order listed.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "fuzz_support.h"
#include "nativeproof/coordinator.h"

namespace np = talmo::nativeproof;
namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kRef = "refs/talmo/vuz/sess-1";

const stdfs::path& Dir() {
  static const stdfs::path dir = [] {
    const stdfs::path d = talmo::fuzz::ScratchDir() / "git";
    stdfs::create_directories(d / "bin");
    stdfs::create_directories(d / "repo");
    const stdfs::path git = d / "bin" / "git";
    std::ofstream(git) << "#!/bin/sh\n"
                          "while [ $# -gt 0 ]; do case \"$1\" in -c) shift 2;; -*) shift;; *) break;; esac; done\n"
                          "d='" << d.string() << "'\n"
                          "case \"$1\" in\n"
                          "  rev-list) cat \"$d/rev-list\";;\n"
                          "  rev-parse) echo sha1;;\n"
                          "  ls-remote) cat \"$d/ls-remote\";;\n"
                          "esac\n";
    stdfs::permissions(git, stdfs::perms::owner_all);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", ((d / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    return d;
  }();
  return dir;
}

void Write(const stdfs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// What `rev-list --format=%P%x00%B%x00` prints for the commit `oid` of `body`: one object id for
// each "parent " header line, whatever the line holds (Git prints the ids it parsed).
std::string Listed(const std::string& oid, std::string_view body) {
  const size_t split = body.find("\n\n");
  std::string parents;
  for (std::string_view line : talmo::fuzz::Split(body.substr(0, split), '\n')) {
    if (!line.starts_with("parent ")) continue;
    if (!parents.empty()) parents += ' ';
    parents += std::string(40, 'a');
  }
  const std::string_view message = split == std::string_view::npos ? std::string_view() : body.substr(split + 2);
  std::string out = "commit " + oid + "\n" + parents;
  out.push_back('\0');
  out += message;
  out.push_back('\0');
  return out + "\n";
}

// Whether a commit body belongs to the session's scan: its headers (before the first empty line)
// hold at most one "parent " line, and its message (after it) holds exactly one line of each
// trailer, "TALMO-Project:" and "TALMO-Session:" after leading white space, whose values are
// "proj-1" and "sess-1".
bool NamesTheSession(std::string_view body) {
  const size_t split = body.find("\n\n");
  const std::string_view headers = body.substr(0, split);
  const std::string_view message = split == std::string_view::npos ? std::string_view() : body.substr(split + 2);
  size_t parents = 0;
  for (std::string_view line : talmo::fuzz::Split(headers, '\n')) parents += line.starts_with("parent ") ? 1 : 0;
  std::vector<std::string_view> projects, sessions;
  for (std::string_view line : talmo::fuzz::Split(message, '\n')) {
    const std::string_view t = talmo::base::text::TrimSpace(line);
    constexpr std::string_view kProject = "TALMO-Project:", kSession = "TALMO-Session:";
    if (t.starts_with(kProject)) projects.push_back(talmo::base::text::TrimSpace(t.substr(kProject.size())));
    if (t.starts_with(kSession)) sessions.push_back(talmo::base::text::TrimSpace(t.substr(kSession.size())));
  }
  return parents <= 1 && projects.size() == 1 && sessions.size() == 1 && projects[0] == "proj-1" &&
         sessions[0] == "sess-1";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  talmo::fuzz::QuietLogs();
  const stdfs::path& d = Dir();
  const auto parts = talmo::fuzz::Split(talmo::fuzz::Text(data, size), '\0');
  if (parts.size() > 9) return 0;
  Write(d / "ls-remote", parts[0]);
  std::string listed;
  std::vector<std::string> want;
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string raw = "commit " + std::to_string(parts[i].size());
    raw.push_back('\0');
    raw += parts[i];
    const auto digest = talmo::base::crypto::Sha1Sum(raw);
    const std::string oid = talmo::base::encoding::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    listed += Listed(oid, parts[i]);
    if (NamesTheSession(parts[i])) want.push_back(oid);
  }
  Write(d / "rev-list", listed);

  const auto ctx = talmo::base::Context::Background();
  const std::string ledger = np::RemoteLedgerRef(ctx, d / "repo", std::string(kRef), "token", d / "askpass");
  if (!ledger.empty()) {
    TALMO_FUZZ_CHECK(parts[0].find(ledger) != std::string_view::npos, std::string(parts[0]), ledger);
    TALMO_FUZZ_CHECK(ledger.find_first_of(" \t\r\n") == std::string::npos, ledger);
  }

  talmo::proofstate::Repository repo;
  repo.Root = (d / "repo").string();
  // No transaction is recorded here, so every commit of the session is unrecorded.
  auto found = np::UnrecordedSessionCommits(ctx, repo, "proj-1", "sess-1");
  TALMO_FUZZ_CHECK(found.has_value(), listed, found ? "" : found.error().Text());
  std::string got, expected;
  for (const std::string& oid : *found) got += oid + "\n";
  for (const std::string& oid : want) expected += oid + "\n";
  TALMO_FUZZ_CHECK(got == expected, got, expected);
  return 0;
}
