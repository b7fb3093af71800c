// Shell command lines a model wrote, as the sandbox reads them: the command words of a compound
// line, the allowlist's verdict and the leading cd target. A line the allowlist lets through has
// no substitution or redirection and names only allowed programs; no name is empty, "cd", or
// holds a separator.
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "pellix/tools/command_words.h"
#include "pellix/tools/sandbox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pellix::tools;
  talmo::fuzz::QuietLogs();
  const std::string_view line = talmo::fuzz::Text(data, size);

  for (const CommandWord& w : CommandWords(line)) {
    TALMO_FUZZ_CHECK(!w.name.empty() && w.name != "cd", w.name);
    TALMO_FUZZ_CHECK(w.name.find_first_of(";&| \t") == std::string::npos, w.name, line);
    TALMO_FUZZ_CHECK(w.word.ends_with(w.name) || w.word.ends_with("/"), w.word, w.name);
  }

  static const std::shared_ptr<Sandbox> sb = [] {
    auto s = NewSandbox("/");
    auto p = std::make_shared<PermissionSet>();
    p->bash.mode = "allowlist";
    p->bash.allow = {"git", "grep"};
    s->SetPermissions(p);
    return s;
  }();
  if (sb->CheckBashPermission(line)) {
    TALMO_FUZZ_CHECK(line.find_first_of("`\n\r<>") == std::string_view::npos, line);
    TALMO_FUZZ_CHECK(line.find("$(") == std::string_view::npos, line);
    for (const std::string& name : CommandNames(line)) {
      TALMO_FUZZ_CHECK(name == "git" || name == "grep", name, line);
    }
  }

  const std::string_view lead = LeadingSegment(line);
  TALMO_FUZZ_CHECK(line.find(lead) != std::string_view::npos, lead, line);
  if (auto target = CdTarget(lead)) TALMO_FUZZ_CHECK(target->size() < lead.size(), *target, lead);
  return 0;
}
