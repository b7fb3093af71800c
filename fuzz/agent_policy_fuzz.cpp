// Team policy files, found in any project's tree. The input is a file read without fault; it is
// also split at NUL bytes into the name, summary and contract a user gives to `policy add`, which
// takes them as a file can hold them: the file written for such a policy must read back as it.
#include "agentpolicy/policy_file.h"
#include "base/text.h"
#include "fuzz_support.h"

namespace ap = talmo::agentpolicy;
namespace text = talmo::base::text;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = talmo::fuzz::Text(data, size);
  const ap::Policy read = ap::parsePolicyMarkdown(input, "fuzz.md");
  (void)ap::slugify(read.Name);

  const auto parts = talmo::fuzz::Split(input, '\0');
  if (parts.size() != 3) return 0;
  const ap::Policy p{ap::frontMatterValue(parts[0]), ap::frontMatterValue(parts[1]),
                     std::string(text::TrimSpace(parts[2]))};
  if (p.Name.empty() || p.Contract.empty()) return 0;  // refused by `policy add`
  const std::string written = ap::formatPolicyMarkdown(p);
  const ap::Policy back = ap::parsePolicyMarkdown(written, "fuzz.md");
  TALMO_FUZZ_CHECK(back == p, written, ap::formatPolicyMarkdown(back));
  return 0;
}
