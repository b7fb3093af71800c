// An agent's output as the watchtower reads it: split into lines in whatever pieces the pipe
// delivers, each line matched against the failure signatures. The first byte of the input picks
// the piece size; the lines must not depend on it.
#include "fuzz_support.h"
#include "watchtower/line_scanner.h"
#include "watchtower/signatures.h"

namespace wt = talmo::watchtower;

namespace {

class Pieces : public talmo::runner::ByteStream {
 public:
  Pieces(std::string_view s, size_t piece) : s_(s), piece_(piece) {}
  talmo::base::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min({buf.size(), piece_, s_.size()});
    std::copy_n(s_.data(), n, buf.data());
    s_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view s_;
  size_t piece_;
};

std::vector<std::string> Lines(std::string_view s, size_t piece) {
  Pieces in(s, piece);
  wt::LineScanner scan(in);
  std::vector<std::string> out;
  std::string line;
  while (scan.Next(&line)) out.push_back(line);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const wt::SignatureSet sigs = wt::DefaultSignatures();
  const size_t piece = size_t{data[0]} + 1;
  const std::string_view input = talmo::fuzz::Text(data + 1, size - 1);
  const auto lines = Lines(input, piece);
  const auto whole = Lines(input, input.size() + 1);
  TALMO_FUZZ_CHECK(lines == whole, input);
  for (const auto& l : lines) {
    TALMO_FUZZ_CHECK(l.size() <= wt::LineScanner::kMaxLine && l.find('\n') == std::string::npos, l);
    (void)sigs.Match(l);
  }
  return 0;
}
