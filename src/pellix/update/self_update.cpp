/*
 * Replaces the running program with the newest release. runUpdateCommandWith picks the action from
 * the words; runUpdate then fetches the release, finds the asset's digest in checksums.txt,
 * downloads and hashes the archive, unpacks it in a temporary directory and hands the new program
 * to replaceBinary. Each step returns on failure, and the installed file is not touched before
 * that last call. UpdateEnv supplies the streams, home directory, endpoints and target, with the
 * process's own values used where the first, second or last is unset.
 */
#include "pellix/update/self_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/proc.h"
#include "base/text.h"
#include "pellix/cli/home.h"
#include "pellix/extcmd/update_pass.h"

namespace pellix::update {

namespace bfs = talmo::base::fs;
namespace proc = talmo::base::proc;
namespace stdfs = std::filesystem;

namespace {

std::ostream& Out(const UpdateEnv& env) { return env.out != nullptr ? *env.out : std::cout; }
std::ostream& Err(const UpdateEnv& env) { return env.err != nullptr ? *env.err : std::cerr; }
std::string Home(const UpdateEnv& env) { return env.home.empty() ? pellix::cli::PellixHome() : env.home; }

base::Error ErrnoErr(const std::string& context, int e) { return base::ErrnoError(context, e); }

// The download base of a release page: ".../releases/tag/v1" becomes ".../releases/download/v1".
std::string DownloadBase(std::string page) {
  // Callers add "/" and a file name, so a trailing slash here would give a double one. A page
  // without "/releases/tag/" is otherwise returned as it came.
  if (!page.empty() && page.back() == '/') page.pop_back();
  if (size_t at = page.find("/releases/tag/"); at != std::string::npos) {
    page.replace(at, std::string_view("/releases/tag/").size(), "/releases/download/");
  }
  return page;
}

void RunExtensionPass(const UpdateEnv& env) { pellix::extcmd::updateAllExtensions(Home(env), Out(env), Err(env)); }

}  // namespace

std::string UpdateHelpText() {
  return "pellix update — replace the current pellix binary with the latest release\n"
         "\n"
         "usage:\n"
         "  pellix update           download and install the newest release\n"
         "  pellix update --check   show what update is available; install nothing\n"
         "  pellix update --with-extensions\n"
         "                          install the newest release, then pull extension checkouts\n"
         "  pellix update --help    show this help\n"
         "\n"
         "notes:\n"
         "  * The binary must be writable by the current user. On a system-wide\n"
         "    install (e.g. /usr/local/bin/pellix owned by root) re-run with sudo.\n"
         "  * Development builds (version 0.0.0) are refused: they should not be\n"
         "    silently replaced with a release binary.\n"
         "  * Honours $GITHUB_TOKEN if set, so private-repo releases work.\n"
         "  * With --with-extensions, every extension under $PELLIX_HOME/extensions/\n"
         "    that is a Git checkout is then fast-forward pulled (no merge, no rebase);\n"
         "    dirty work trees are stashed and restored; extensions without a .git\n"
         "    directory, disabled extensions and failing pulls are skipped per extension\n"
         "    and never abort the update. No build step runs after pulling: authors\n"
         "    commit a working binary, or you rebuild and run /reload-ext.\n";
}

std::optional<base::Result<void>> runUpdateCommand(const std::vector<std::string>& words, std::string_view version) {
  return runUpdateCommandWith(words, version, UpdateEnv{});
}

std::optional<base::Result<void>> runUpdateCommandWith(const std::vector<std::string>& words,
                                                       std::string_view version, const UpdateEnv& env) {
  // No value means the words are not an update command and nothing was done; a value holds the
  // outcome of a command that was handled here.
  if (words.empty() || words[0] != "update") return std::nullopt;
  if (words.size() == 1) return runUpdate(version, env, false);
  // Only the first word after "update" is looked at; later words are ignored.
  const std::string& flag = words[1];
  if (flag == "-h" || flag == "help" || flag == "--help") {
    Err(env) << UpdateHelpText() << std::flush;
    return base::Result<void>{};
  }
  if (flag == "--check") return runUpdateCheck(version, env);
  if (flag == "--with-extensions") return runUpdate(version, env, true);
  // An unknown flag gets the same help text as --help, but the command then fails with the flag's
  // name.
  Err(env) << UpdateHelpText() << std::flush;
  return base::Result<void>(base::Fail("unknown update flag: " + flag));
}

base::Result<void> runUpdateCheck(std::string_view version, const UpdateEnv& env) {
  std::ostream& out = Out(env);
  // A development build is a plain notice and a success here, whereas runUpdate makes it an error.
  if (isDevVersion(version)) {
    out << "pellix: dev build (version 0.0.0) — `pellix update` is disabled\n" << std::flush;
    return {};
  }
  const auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  auto rel = fetchLatestRelease(ctx, env.endpoints);
  ctx.Cancel();
  if (!rel) return base::Fail(base::Wrap("query latest release", std::move(rel).error()));
  const std::string latest = stripV(rel->Tag);
  // Build details are cut before the comparison and the message. A leading "v" may remain in the
  // text, and versionLess skips it when comparing.
  const std::string current = versionOnly(version);
  if (versionLess(current, latest)) {
    out << fmt::format("pellix {} -> {} available\n  release: {}\n  run 'pellix update' to install\n", current,
                       latest, rel->URL);
  } else {
    out << fmt::format("pellix {} is up to date (latest: {})\n", current, latest);
  }
  out << std::flush;
  return {};
}

base::Result<void> runUpdate(std::string_view version, const UpdateEnv& env, bool with_extensions) {
  std::ostream& out = Out(env);
  if (isDevVersion(version)) {
    return base::Fail("dev build (version 0.0.0): `pellix update` is disabled. Build a release tag or download from " +
                      env.endpoints.releases_page);
  }
  const std::string current = versionOnly(version);
  const auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(120));
  // Cancels the context on every way out of runUpdate, including the early error returns. It holds
  // a reference, so it must be declared after ctx to be destroyed before it.
  struct CancelAtEnd {
    const base::Context& c;
    ~CancelAtEnd() { c.Cancel(); }
  } cancel_at_end{ctx};

  out << "pellix update: querying latest release...\n" << std::flush;
  auto rel = fetchLatestRelease(ctx, env.endpoints);
  if (!rel) return base::Fail(base::Wrap("query latest release", std::move(rel).error()));
  const std::string latest = stripV(rel->Tag);
  // Equal versions and a release older than this program both end here, so an update does not go
  // backwards. The extension pass still runs if it was asked for.
  if (!versionLess(current, latest)) {
    out << fmt::format("pellix {} is already up to date.\n", current) << std::flush;
    if (with_extensions) RunExtensionPass(env);
    return {};
  }
  out << fmt::format("pellix update: {} -> {}\n", current, latest);
  out << fmt::format("pellix update: release page {}\n", rel->URL);
  auto asset = releaseAssetName(latest);
  if (!asset) return base::Fail(std::move(asset).error());
  out << fmt::format("pellix update: target asset {}\n", asset->name) << std::flush;

  // The asset name uses the version without "v" while the page keeps the tag as given. Tag
  // "v1.4.0" on 64-bit x86 Linux leads to
  // ".../releases/download/v1.4.0/pellix_1.4.0_linux_amd64.tar.gz".
  const std::string base_url = DownloadBase(rel->URL);
  const std::string asset_url = base_url + "/" + asset->name;
  const std::string sums_url = base_url + "/checksums.txt";

  bfs::TempDir tmp("pellix-update");
  // An empty path is how the temporary directory reports that it could not be created; errno is
  // read at once, before another call can change it.
  if (tmp.path().empty()) return base::Fail(ErrnoErr("create temp dir", errno));
  const std::string sums_path = (tmp.path() / "checksums.txt").string();
  const std::string archive_path = (tmp.path() / asset->name).string();

  out << "pellix update: downloading checksums.txt...\n" << std::flush;
  if (auto r = downloadFile(ctx, sums_url, sums_path); !r) {
    return base::Fail(base::Wrap("download checksums", std::move(r).error()));
  }
  // Looked up before the archive is fetched, so a release that does not list this asset fails
  // without the larger download.
  auto want = lookupChecksum(sums_path, asset->name);
  if (!want) return base::Fail(std::move(want).error());

  out << "pellix update: downloading archive...\n" << std::flush;
  if (auto r = downloadFile(ctx, asset_url, archive_path); !r) {
    return base::Fail(base::Wrap("download archive", std::move(r).error()));
  }
  out << "pellix update: verifying checksum...\n" << std::flush;
  auto got = sha256File(archive_path);
  if (!got) return base::Fail(base::Wrap("hash archive", std::move(got).error()));
  // Both digests are lowered because hex digits may be listed in either case. This test has to
  // come before extractArchive, so that tar is not run on an archive whose digest differs.
  if (talmo::base::text::ToLower(*got) != talmo::base::text::ToLower(*want)) {
    return base::Fail(fmt::format("checksum mismatch for {}: got {}, want {}", asset->name, *got, *want));
  }

  out << "pellix update: extracting...\n" << std::flush;
  const stdfs::path extracted = tmp.path() / "extracted";
  // tar's -C option needs an existing directory, so it is made before the extraction.
  if (::mkdir(extracted.c_str(), 0755) != 0) return base::Fail(ErrnoErr("mkdir extract", errno));
  if (auto r = extractArchive(archive_path, asset->kind, extracted.string()); !r) {
    return base::Fail(base::Wrap("extract archive", std::move(r).error()));
  }
  // The program must sit at the top level of the archive, not in a subdirectory. A missing file
  // also fails the type test below, which is why `ec` is not examined.
  const stdfs::path fresh = extracted / releaseExecutableName();
  std::error_code ec;
  // A link in the archive could name any file on this machine; only a plain file is installed.
  if (stdfs::symlink_status(fresh, ec).type() != stdfs::file_type::regular) {
    return base::Fail(fmt::format("extracted archive does not contain a pellix binary at {}", fresh.string()));
  }

  std::string target = env.executable;
  // A path given in env.executable takes precedence; otherwise the file of the running process is
  // replaced.
  if (target.empty()) {
    auto self = proc::Executable();
    if (!self) return base::Fail(base::Wrap("resolve current binary path", std::move(self).error()));
    target = self->string();
  }
  // Follows links to the real file. Without this, the rename in replaceBinary would replace a
  // symbolic link with a plain file and leave the program it pointed to unchanged. If the path
  // cannot be resolved, it is used as it is.
  if (auto resolved = stdfs::canonical(target, ec); !ec) target = resolved.string();
  out << fmt::format("pellix update: replacing {}\n", target) << std::flush;
  if (auto r = replaceBinary(target, fresh.string()); !r) {
    return base::Fail(base::Wrap("replace binary", std::move(r).error()));
  }
  out << fmt::format("pellix update: installed {}\n", latest) << std::flush;
  // Reached only after a successful install: failures above return first, so the extensions are
  // then left alone.
  if (with_extensions) {
    RunExtensionPass(env);
  } else {
    out << "pellix update: extensions left as they are; `pellix update --with-extensions` pulls their checkouts\n"
        << std::flush;
  }
  return {};
}

std::string releaseExecutableName() { return "pellix"; }

// The system and processor are fixed when the program is built, not looked up at run time. The
// version must come without its "v" because it goes into the name unchanged, and the kind must be
// one that extractArchive knows.
base::Result<AssetName> releaseAssetName(std::string_view version) {
#if defined(__linux__)
  const char* os = "linux";
#elif defined(__APPLE__)
  const char* os = "darwin";
#else
  return base::Fail("no release asset for this operating system");
#endif
#if defined(__x86_64__)
  const char* arch = "amd64";
#elif defined(__aarch64__)
  const char* arch = "arm64";
#else
  return base::Fail("no release asset for this architecture");
#endif
  return AssetName{fmt::format("pellix_{}_{}_{}.tar.gz", version, os, arch), "tar.gz"};
}

// Streams the body to `dest` chunk by chunk, so the archive is not held in memory here. The file
// is opened by the first chunk, and releaseGet passes on chunks of a 200 reply only, so an error
// status leaves no file behind. A transfer that breaks off midway can leave a partial one.
base::Result<void> downloadFile(const base::Context& ctx, const std::string& address, const std::string& dest) {
  talmo::base::Fd fd;
  auto sink = [&](std::string_view chunk) -> base::Result<void> {
    if (fd.get() < 0) {
      // O_TRUNC discards earlier content, and O_NOFOLLOW makes the open fail if the last part of
      // `dest` is a symbolic link.
      fd = talmo::base::Fd(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
      if (fd.get() < 0) return base::Fail(ErrnoErr("open " + dest, errno));
    }
    return bfs::WriteAll(fd.get(), chunk, dest);
  };
  // Ninety seconds is this request's own limit; the context passed in also bounds it, and
  // runUpdate shares one of 120 seconds among its requests.
  auto resp = releaseGet(ctx, address, std::chrono::seconds(90), false, sink);
  if (!resp) return base::Fail(std::move(resp).error());
  if (resp->status != 200) return base::Fail(fmt::format("GET {}: HTTP {}", address, resp->status));
  // An empty body never reached the sink: the file still has to exist.
  if (fd.get() < 0) {
    if (auto r = sink(""); !r) return r;
  }
  return {};
}

// Keeps two failures apart: a list that ListedSha256 reports an error for, and a list that has no
// entry for the asset. Only a found digest is returned.
base::Result<std::string> lookupChecksumText(std::string_view list, std::string_view asset) {
  auto listed = talmo::base::crypto::ListedSha256(list, asset, /*bareLine=*/false);
  if (!listed) return base::Fail(std::move(listed).error());
  if (!*listed) return base::Fail(fmt::format("checksum for {} not listed in checksums.txt", asset));
  return std::move(**listed);
}

base::Result<std::string> lookupChecksum(const std::string& path, std::string_view asset) {
  auto data = bfs::ReadFile(path, bfs::kConfigFileLimit);
  if (!data) return base::Fail(base::Wrap("read checksums", std::move(data).error()));
  return lookupChecksumText(*data, asset);
}

// Hashes the file in pieces of up to 64 KiB, so memory use does not grow with the archive. The
// result is hex text, ready to compare with the listed digest.
base::Result<std::string> sha256File(const std::string& path) {
  talmo::base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return base::Fail(ErrnoErr("open " + path, errno));
  talmo::base::crypto::Sha256 h;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal may interrupt the read before any data arrives; nothing has been hashed from that
      // call, so it is simply repeated.
      if (errno == EINTR) continue;
      return base::Fail(ErrnoErr("read " + path, errno));
    }
    h.Update(std::string_view(buf, static_cast<size_t>(n)));
  }
  const auto d = h.Final();
  return talmo::base::encoding::HexEncode(std::span<const uint8_t>(d.data(), d.size()));
}

// Inside PowerShell single quotes only the quote itself is special, and doubling it stands for
// one: it's becomes 'it''s'. Dollar signs and blanks therefore stay literal in the command.
std::string powershellLiteral(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

base::Result<void> extractArchive(const std::string& archive, std::string_view kind, const std::string& dest) {
  proc::Command cmd;
  // Joins the tool's error output to its normal output, so the failure message below can quote
  // what it printed.
  cmd.combined_output = true;
  if (kind == "zip") {
    cmd.argv = {"powershell", "-NoProfile", "-Command",
                "Expand-Archive -LiteralPath " + powershellLiteral(archive) + " -DestinationPath " +
                    powershellLiteral(dest) + " -Force"};
  } else if (kind == "tar.gz") {
    // Each argument is passed separately with no shell between, so blanks or quotes in the paths
    // need no escaping.
    cmd.argv = {"tar", "-xzf", archive, "-C", dest};
  } else {
    return base::Fail(fmt::format("unknown archive format: {}", kind));
  }
  proc::Output partial;
  // `partial` is passed in separately because the output is needed for the message when Run
  // returns an error instead of a result.
  auto r = proc::Run(base::Context::Background(), cmd, &partial);
  if (r) return {};
  const std::string what = kind == "zip" ? "powershell Expand-Archive" : "tar";
  return base::Fail(fmt::format("{}: {}: {}", what, r.error().Text(), partial.out));
}

// Expects `current` to be resolved already, as runUpdate does. Everything that can fail without
// changing the directory, the stat and the read of the new program, comes first.
base::Result<void> replaceBinary(const std::string& current, const std::string& fresh) {
  struct stat st {};
  if (::stat(current.c_str(), &st) != 0) return base::Fail(ErrnoErr("stat current binary", errno));
  auto data = bfs::ReadFile(fresh);
  if (!data) return base::Fail(base::Wrap("stage new binary", std::move(data).error()));

  // The old binary stays reachable as ".old" through a second link, and the new one takes the
  // target's name in one rename: a crash at any point leaves a whole program at the target.
  const std::string backup = current + ".old";
  ::unlink(backup.c_str());
  // link fails if the name exists, hence the unlink before it, whose own failure is ignored
  // because there is often no earlier backup. Both names are in one directory, since a hard link
  // cannot cross file systems.
  if (::link(current.c_str(), backup.c_str()) != 0) return base::Fail(ErrnoErr("keep current as .old", errno));
  // The new file takes over the old one's permission bits, such as 0755, whatever the archive gave
  // it; the 0777 mask drops set-user-ID and similar bits. Writing into the file in place would
  // fail on Linux while the program is running.
  if (auto w = bfs::WriteFileAtomic(current, *data, static_cast<int>(st.st_mode & 0777)); !w) {
    ::unlink(backup.c_str());
    return base::Fail(base::Wrap("install new binary", std::move(w).error()));
  }
  return {};
}

}  // namespace pellix::update
