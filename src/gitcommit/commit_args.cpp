#include "gitcommit/commit_args.h"

#include <array>
#include <algorithm>
#include <system_error>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/proc.h"
#include "gitcommit/trailers.h"

namespace talmo::gitcommit {
namespace {

using base::Fail;
using base::Result;

constexpr std::array<std::string_view, 6> kUnsupportedModes = {
    "-C", "-c", "--reuse-message", "--reedit-message", "--fixup", "--squash"};

// Go's os.TempDir: $TMPDIR when set, else /tmp.
std::filesystem::path tempDir() {
  auto dir = base::proc::Getenv("TMPDIR");
  return dir && !dir->empty() ? std::filesystem::path(*dir) : std::filesystem::path("/tmp");
}

Result<std::filesystem::path> writeMessageFile(std::string_view message) {
  auto suffix = base::crypto::RandomBytes(12);
  if (!suffix) return Fail(std::move(suffix).error());
  const std::filesystem::path path = tempDir() / ("talmo-commit-message-" + base::encoding::HexEncode(*suffix));
  // The name is unguessable and a link in its place is refused, so the message lands in a
  // file only this user can read.
  if (auto w = base::fs::WriteFileNoFollow(path, message, 0600); !w) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return Fail(std::move(w).error());
  }
  return path;
}

}  // namespace

Result<CommitArgs> PrepareCommitArgs(const std::filesystem::path& root, std::string_view project,
                                     std::string_view session, const std::vector<std::string>& userArgs) {
  if (project.empty() || session.empty()) {
    return Fail(base::Error("project and session trailers are required", base::ErrorKind::kInvalid));
  }
  std::vector<std::string> paragraphs;
  std::vector<std::string> passThrough;
  auto readParagraph = [&](const std::string& path) -> Result<void> {
    auto content = base::fs::ReadFile(path);
    if (!content) return Fail(std::move(content).error());
    paragraphs.push_back(std::move(*content));
    return {};
  };
  for (size_t i = 0; i < userArgs.size(); ++i) {
    const std::string& arg = userArgs[i];
    if (arg == "-m" || arg == "--message" || arg == "-F" || arg == "--file") {
      if (i + 1 >= userArgs.size()) return Fail(base::Error(arg + " requires a value", base::ErrorKind::kInvalid));
      const std::string& value = userArgs[++i];
      if (arg == "-m" || arg == "--message") {
        paragraphs.push_back(value);
      } else {
        TALMO_TRY(readParagraph(value));
      }
    } else if (arg.starts_with("--message=")) {
      paragraphs.push_back(arg.substr(std::string_view("--message=").size()));
    } else if (arg.starts_with("--file=")) {
      TALMO_TRY(readParagraph(arg.substr(std::string_view("--file=").size())));
    } else if (std::find(kUnsupportedModes.begin(), kUnsupportedModes.end(), arg) != kUnsupportedModes.end()) {
      return Fail(base::Error("git commit mode " + arg + " is unsupported by native proof v1",
                              base::ErrorKind::kUnsupported));
    } else {
      passThrough.push_back(arg);
    }
  }
  if (paragraphs.empty()) {
    return Fail(base::Error("native commit requires -m/--message or -F/--file; interactive editors are not supported",
                            base::ErrorKind::kInvalid));
  }
  std::string joined;
  for (size_t i = 0; i < paragraphs.size(); ++i) {
    if (i > 0) joined += "\n\n";
    joined += paragraphs[i];
  }
  auto message = WithTrailers(joined, project, session);
  if (!message) return Fail(std::move(message).error());
  auto path = writeMessageFile(*message);
  if (!path) return Fail(std::move(path).error());

  CommitArgs out;
  out.Args = {"commit", "--file", path->string()};
  out.Args.insert(out.Args.end(), passThrough.begin(), passThrough.end());
  out.RemoveFile = Cleanup([p = *path] {
    std::error_code ec;
    std::filesystem::remove(p, ec);
  });
  return out;
}

}  // namespace talmo::gitcommit
