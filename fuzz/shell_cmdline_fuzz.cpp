// The shell console's command-line splitter: never fails, and words re-quoted by its own rules
// (a backslash before every character, words joined by one blank) split back into the same words.
#include <string>
#include <vector>

#include "base/text.h"
#include "fuzz_support.h"
#include "ui/screens/shell.h"

namespace {

// Every character of every word escaped; characters as the splitter walks them.
std::string Requote(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    for (size_t i = 0; i < w.size();) {
      size_t n = 0;
      (void)talmo::base::text::DecodeRune(std::string_view(w).substr(i), &n);
      if (n == 0) n = 1;
      out += '\\';
      out.append(w, i, n);
      i += n;
    }
  }
  return out;
}

std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += talmo::base::text::Quote(w) + " ";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line = talmo::fuzz::Text(data, size);
  const auto words = talmo::screens::SplitCommandLine(line);
  for (const auto& w : words) TALMO_FUZZ_CHECK(!w.empty(), line, Joined(words));
  const std::string requoted = Requote(words);
  const auto back = talmo::screens::SplitCommandLine(requoted);
  TALMO_FUZZ_CHECK(back == words, Joined(words), Joined(back));
  return 0;
}
