// "SKILL.md" files others wrote, as the skill loader reads them: the body is always trimmed, a
// file without front matter is its own body and sets nothing, and names, descriptions and tool
// names hold a single line.
#include <string>

#include "base/text.h"
#include "fuzz_support.h"
#include "pellix/skills/skills.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pellix::skills;
  namespace text = talmo::base::text;
  talmo::fuzz::QuietLogs();
  const std::string_view input = talmo::fuzz::Text(data, size);

  SplitText split = SplitFrontmatter(input);
  Skill s = ParseSkill(input);
  TALMO_FUZZ_CHECK(text::TrimSpace(s.body) == s.body, s.body);
  if (!split.front_matter) {
    TALMO_FUZZ_CHECK(s.body == text::TrimSpace(input), s.body, input);
    TALMO_FUZZ_CHECK(s.name.empty() && s.description.empty() && s.allowed_tools.empty(), s.name);
  }
  TALMO_FUZZ_CHECK(s.name.find('\n') == std::string::npos, s.name);
  TALMO_FUZZ_CHECK(s.description.find('\n') == std::string::npos, s.description);
  for (const std::string& t : s.allowed_tools) TALMO_FUZZ_CHECK(t.find('\n') == std::string::npos, t);
  return 0;
}
