// ".gitignore" files others wrote, matched against paths: parsing keeps only non-empty patterns
// with no line break, matching never fails, and a file whose only rule is "!<pattern>" ignores
// nothing.
//
// Input: the file's text, a NUL byte, then paths separated by NUL bytes.
#include <string>

#include "fuzz_support.h"
#include "pellix/ignore/gitignore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pellix::ignore;
  talmo::fuzz::QuietLogs();
  const auto parts = talmo::fuzz::Split(talmo::fuzz::Text(data, size), '\0');
  const Gitignore ig = Parse(parts[0]);
  for (const Rule& r : ig.rules()) {
    TALMO_FUZZ_CHECK(!r.pattern.empty(), parts[0]);
    TALMO_FUZZ_CHECK(r.pattern.find('\n') == std::string::npos, r.pattern);
  }
  for (size_t i = 1; i < parts.size(); ++i) {
    for (bool dir : {false, true}) {
      const bool ignored = ig.Match(parts[i], dir);
      const MatchResult m = ig.Result(parts[i], dir);
      TALMO_FUZZ_CHECK(ignored == (m.matched && !m.negated), parts[i]);
      for (const Rule& r : ig.rules()) {
        Rule negated = r;
        negated.negate = true;
        TALMO_FUZZ_CHECK(!Gitignore({negated}).Match(parts[i], dir), r.pattern, parts[i]);
      }
    }
  }
  return 0;
}
