// Replays saved fuzz inputs through a target's entry point without libFuzzer, so the test build
// (g++, ASan + UBSan) checks every target's corpus on each run:
//
//   fuzz_replay_<name> DIR_OR_FILE...
//
// Files are fed in name order, one call each; a fault aborts with the sanitizer's report, and the
// name of the input being replayed is printed first so the failing file is known.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace stdfs = std::filesystem;

void Collect(const stdfs::path& p, std::vector<stdfs::path>* out) {
  std::error_code ec;
  if (stdfs::is_directory(p, ec)) {
    for (const auto& e : stdfs::recursive_directory_iterator(p, ec)) {
      if (e.is_regular_file(ec)) out->push_back(e.path());
    }
  } else if (stdfs::is_regular_file(p, ec)) {
    out->push_back(p);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<stdfs::path> inputs;
  for (int i = 1; i < argc; ++i) Collect(argv[i], &inputs);
  std::sort(inputs.begin(), inputs.end());
  for (const stdfs::path& p : inputs) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "replay: cannot read %s\n", p.c_str());
      return 1;
    }
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::fprintf(stderr, "replay: %s\n", p.c_str());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("replay: %zu inputs, no faults\n", inputs.size());
  return 0;
}
