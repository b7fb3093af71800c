/*
 * Rewrites a user's commit arguments so that the message carries the project and session trailers.
 * One pass splits them into message paragraphs and arguments passed through; the paragraphs are
 * joined, given trailers and written to a scratch file, which Git is told to read by --file. The
 * caller must keep the returned RemoveFile until Git has read that file, since running or
 * destroying it removes the file.
 */
#include "gitcommit/commit_args.h"

#include <algorithm>
#include <array>
#include <memory>

#include "base/fs.h"
#include "gitcommit/scratch.h"
#include "gitcommit/trailers.h"

namespace talmo::gitcommit {
namespace {

using base::Fail;
using base::Result;

// These modes build on another commit's message, whereas the message here must come from -m or -F
// text.
constexpr std::array<std::string_view, 6> kUnsupportedModes = {
    "-C", "-c", "--reuse-message", "--reedit-message", "--fixup", "--squash"};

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
  // Order is kept within both lists. For -m a --signoff -m b, the paragraphs are a and b,
  // --signoff passes through, and the joined message is a, an empty line, b.
  for (size_t i = 0; i < userArgs.size(); ++i) {
    const std::string& arg = userArgs[i];
    if (arg == "-m" || arg == "--message" || arg == "-F" || arg == "--file") {
      if (i + 1 >= userArgs.size()) return Fail(base::Error(arg + " requires a value", base::ErrorKind::kInvalid));
      // Advancing i consumes the value, so a message that itself looks like an option is still
      // taken as text.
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
  // Done before the scratch file exists, so a refused message leaves nothing to remove.
  auto message = WithTrailers(joined, project, session);
  if (!message) return Fail(std::move(message).error());
  // In the user's private scratch directory, outside the repository: a run killed before its
  // clean-up leaves the file to the next run's sweep, never to the shared temporary directory.
  auto file = MakeScratch(root, kCommitMessagePrefix, /*directory=*/false, *message);
  if (!file) return Fail(std::move(file).error());

  CommitArgs out;
  // The message option goes ahead of the user's arguments, because after a "--" among them Git
  // would read it as a path.
  out.Args = {"commit", "--file", file->path().string()};
  out.Args.insert(out.Args.end(), passThrough.begin(), passThrough.end());
  // std::function needs a callable it can copy, so the entry is moved into a shared_ptr, which
  // also keeps it alive after this function returns.
  out.RemoveFile = Cleanup([f = std::make_shared<ScratchEntry>(std::move(*file))] { f->Remove(); });
  return out;
}

}  // namespace talmo::gitcommit
