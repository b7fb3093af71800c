// Session files and portable ".pellixsession" files others wrote: reopening, describing, usage
// totals, export, import and forks of a file with arbitrary lines, and chat-database locators.
// The first byte picks the entry. Exporting an export gives the same bytes; a locator that
// parses is rebuilt from its parts.
#include <filesystem>
#include <string>

#include "base/encoding.h"
#include "base/fs.h"
#include "fuzz_support.h"
#include "pellix/session/catalogue.h"
#include "pellix/session/internal.h"
#include "pellix/session/portable.h"

namespace {

namespace session = pellix::session;
namespace stdfs = std::filesystem;

// Modes 0 to 3 arrive here. Each call clears the scratch directory before writing the input, so
// files from an earlier input cannot change what this one does, even if that run ended before the
// removal at the bottom.
void Sessions(std::string_view text, int mode) {
  const stdfs::path dir = talmo::fuzz::ScratchDir() / "s";
  std::error_code ec;
  stdfs::remove_all(dir, ec);
  stdfs::create_directories(dir, ec);
  const std::string src = (dir / "in.jsonl").string();
  if (!talmo::base::fs::WriteFile(src, text, 0600)) return;
  const std::string root = (dir / "root").string();
  switch (mode) {
    case 0: {
      auto o = session::OpenSession(src);
      (void)session::DescribeSession(src);
      (void)session::SessionUsageDetail(src);
      (void)session::ReadSessionMeta(src);
      break;
    }
    // An input that cannot be exported ends the case without a verdict. Once the first export
    // succeeds, the second must succeed too. They go to separate directories, so both files still
    // exist when their bytes are compared.
    case 1: {
      auto once = session::ExportSession(src, (dir / "a").string());
      if (!once) break;
      auto twice = session::ExportSession(*once, (dir / "b").string());
      TALMO_FUZZ_CHECK(twice.has_value(), *once);
      auto first = talmo::base::fs::ReadFile(*once);
      auto second = talmo::base::fs::ReadFile(*twice);
      TALMO_FUZZ_CHECK(first && second && *first == *second, first.value_or(""), second.value_or(""));
      break;
    }
    case 2: {
      auto imported = session::ImportSession(src, root, "/w", "v");
      // The result is dropped: a refusal to open the imported file is accepted, and only a fault
      // counts.
      if (imported) (void)session::OpenSession(*imported);
      break;
    }
    default: {
      // The input's length also picks the last argument, from 0 to 6: 16 bytes give 2.
      auto fork = session::BranchSession(src, root, "/w", "v", static_cast<int64_t>(text.size() % 7));
      if (fork) (void)session::OpenSession(*fork);
      (void)session::BuildSessionTree(root, "/w");
      break;
    }
  }
  stdfs::remove_all(dir, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte there is no entry to pick, and size - 1 would wrap around.
  if (size == 0) return 0;
  talmo::fuzz::QuietLogs();
  const std::string_view text = talmo::fuzz::Text(data + 1, size - 1);
  // Remainders 4 and 5 are handled here and the rest go to Sessions: a first byte of 10 tests a
  // locator, 9 a fork.
  switch (data[0] % 6) {
    case 4: {
      auto loc = session::ParseDatabaseLocator(text);
      if (loc) {
        // The URL-safe base64 alphabet has no colon, so a colon inside the path cannot be taken
        // for the separator before the chat id.
        const std::string again = "chatdb:" +
                                  talmo::base::encoding::Base64Encode(loc->db_path,
                                                                      talmo::base::encoding::kRawURLBase64) +
                                  ":" + loc->chat_id;
        auto back = session::ParseDatabaseLocator(again);
        TALMO_FUZZ_CHECK(back && back->db_path == loc->db_path && back->chat_id == loc->chat_id, text, again);
      }
      break;
    }
    case 5: {
      std::string slug = session::Slugify(text, 40);
      // A slug of exactly 40 bytes passes, and so does an empty one.
      TALMO_FUZZ_CHECK(slug.size() < 40 + 1 && !slug.starts_with("-") && !slug.ends_with("-") &&
                           slug.find("--") == std::string::npos &&
                           slug.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string::npos,
                       text, slug);
      break;
    }
    default:
      Sessions(text, data[0] % 6);
  }
  return 0;
}
