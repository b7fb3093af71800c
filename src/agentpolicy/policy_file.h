// The policy file form: optional front matter ("---", key: value lines, "---") followed by the
// Markdown contract. Reading is lenient (a file without front matter is all contract); writing
// produces exactly one form. Also the file-name slug of a policy name.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "agentpolicy/policy.h"

namespace talmo::agentpolicy {

// (front matter, body). Without a well-formed block the front matter is empty and the body is the
// whole content, unchanged.
std::pair<std::string, std::string> splitFrontmatter(std::string_view content);

// The policy in `content`; the name falls back to `file_name` without ".md".
Policy parsePolicyMarkdown(std::string_view content, std::string_view file_name);

// The file text written for a policy: front matter (summary line only when set), an empty line,
// the contract and one final line break. Name and summary are written as frontMatterValue gives
// them, so the file reads back as what it says.
std::string formatPolicyMarkdown(const Policy& p);

// `value` as a front-matter line reads it back: line breaks become blanks (a line break would end
// the line and could start another key or close the block), and surrounding white space and quote
// characters go, as often as the reader would strip them.
std::string frontMatterValue(std::string_view value);

// Lower-case ASCII letters and digits, every other run turned into one "-"; "policy" when empty.
std::string slugify(std::string_view name);

}  // namespace talmo::agentpolicy
