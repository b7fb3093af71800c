// What Git prints that the commit-proof coordinator reads: the commits `rev-list` finds for a
// session and their bodies (the scan for supervised commits no transaction records), and the
// ledger remote's `ls-remote` lines. A fake `git` first on PATH prints the input's parts. The
// input is split at NUL bytes: the `ls-remote` output, then commit bodies; each body is listed
// under its own object id, so it reads back as a real commit would.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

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
                          "  cat-file) cat \"$d/obj-$3\";;\n"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  talmo::fuzz::QuietLogs();
  const stdfs::path& d = Dir();
  const auto parts = talmo::fuzz::Split(talmo::fuzz::Text(data, size), '\0');
  if (parts.size() > 9) return 0;
  for (const auto& e : stdfs::directory_iterator(d)) {
    if (e.path().filename().string().starts_with("obj-")) stdfs::remove(e.path());
  }
  Write(d / "ls-remote", parts[0]);
  std::string listed;
  std::set<std::string> bodies;
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string raw = "commit " + std::to_string(parts[i].size());
    raw.push_back('\0');
    raw += parts[i];
    const auto digest = talmo::base::crypto::Sha1Sum(raw);
    const std::string oid = talmo::base::encoding::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    Write(d / ("obj-" + oid), parts[i]);
    listed += oid + "\n";
    bodies.insert(oid);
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
  auto found = np::UnrecordedSessionCommits(ctx, repo, "proj-1", "sess-1");
  if (found) {
    for (const std::string& oid : *found) {
      TALMO_FUZZ_CHECK(bodies.contains(oid), listed, oid);
    }
  }
  return 0;
}
