// Commit messages and `git commit` arguments as the user wrote them: the trailers added to and
// read from a message, and the walk over the arguments that gathers the message. The first byte
// picks the entry. A message given trailers reads back the same trailers, and adding them again
// changes nothing.
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.h"
#include "fuzz_support.h"
#include "gitcommit/commit_args.h"
#include "gitcommit/trailers.h"

namespace gc = talmo::gitcommit;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text = talmo::fuzz::Text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      // Project and session, then the message, after NUL bytes.
      auto parts = talmo::fuzz::Split(text, '\0');
      if (parts.size() < 3) break;
      std::string_view project = parts[0], session = parts[1];
      std::string_view message = text.substr(project.size() + session.size() + 2);
      auto with = gc::WithTrailers(message, project, session);
      if (!with) break;
      auto again = gc::WithTrailers(*with, project, session);
      auto trimmed = [](std::string_view s) {
        return s.find_first_of("\r\n") == std::string_view::npos && s == talmo::base::text::TrimSpace(s);
      };
      // Values that survive a line's trimming must read back as given.
      if (!trimmed(project) || !trimmed(session) || project.empty() || session.empty()) break;
      TALMO_FUZZ_CHECK(again.has_value() && *again == *with, *with, again ? *again : "");
      auto got = gc::ExtractTrailers(*with);
      TALMO_FUZZ_CHECK(got.has_value() && got->Project == project && got->Session == session, *with,
                       got ? got->Project + "|" + got->Session : "");
      break;
    }
    case 1: (void)gc::ExtractTrailers(text); break;
    default: {
      // Arguments between NUL bytes. A message file they name is taken from the scratch
      // directory (names with a slash are skipped), so nothing else on the machine is read.
      const auto& dir = talmo::fuzz::ScratchDir();
      std::vector<std::string> args;
      enum { kFlag, kMessage, kFile } next = kFlag;  // what the walk takes the word as
      for (auto a : talmo::fuzz::Split(text, '\0')) {
        if (a.find('/') != std::string_view::npos) return 0;
        std::string arg(a);
        if (next == kFile) {
          arg = (dir / arg).string();
        } else if (next == kFlag && arg.starts_with("--file=")) {
          arg = "--file=" + (dir / arg.substr(7)).string();
        }
        if (next != kFlag) {
          next = kFlag;
        } else if (a == "-F" || a == "--file") {
          next = kFile;
        } else if (a == "-m" || a == "--message") {
          next = kMessage;
        }
        args.push_back(std::move(arg));
      }
      (void)talmo::base::fs::WriteFileAtomic(dir / "m", "file paragraph\n");
      auto prepared = gc::PrepareCommitArgs(talmo::fuzz::ScratchDir(), "proj", "sess", args);
      if (prepared) {
        TALMO_FUZZ_CHECK(prepared->Args.size() >= 3 && prepared->Args[0] == "commit");
        auto message = talmo::base::fs::ReadFile(prepared->Args[2]);
        TALMO_FUZZ_CHECK(message.has_value());
        auto got = gc::ExtractTrailers(*message);
        TALMO_FUZZ_CHECK(got && got->Project == "proj" && got->Session == "sess", *message);
      }
      break;
    }
  }
  return 0;
}
