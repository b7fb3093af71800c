// Package archives others made (".pellix" files, repository downloads): the first byte picks a
// raw tar stream or compressed bytes (zstd or gzip, detected as when loading). Whatever the
// input, extraction creates only regular files and directories inside its destination.
#include <filesystem>
#include <string>

#include "fuzz_support.h"
#include "pellix/pellixfile/archive.h"
#include "pellix/pellixfile/compress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pellix::pellixfile;
  namespace stdfs = std::filesystem;
  talmo::fuzz::QuietLogs();
  if (size == 0) return 0;
  talmo::fuzz::ClearScratch();
  const stdfs::path dest = talmo::fuzz::ScratchDir() / "dest";
  stdfs::create_directories(dest);
  const std::string_view input = talmo::fuzz::Text(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    MemoryReader r(input);
    (void)untar(r, dest.string());
  } else {
    (void)unpackArchiveBytes(input, dest.string());
  }
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(talmo::fuzz::ScratchDir(), ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    const stdfs::path& p = it->path();
    auto st = stdfs::symlink_status(p, ec);
    TALMO_FUZZ_CHECK(stdfs::is_regular_file(st) || stdfs::is_directory(st), p.string());
    TALMO_FUZZ_CHECK(pathWithin(dest.string(), p.string()) || p == dest, p.string());
  }
  return 0;
}
