// Bodies agents send to the evidence tool server's /tools/call: a body either reads as a request
// whose arguments read back consistently, or is refused; and the git_read allow-list never lets
// through a subcommand or argument it must refuse.
#include <algorithm>
#include <array>

#include "fuzz_support.h"
#include "supervisor/evidence_server/git_read.h"
#include "supervisor/evidence_server/records.h"

namespace es = talmo::supervisor::evidence_server;

namespace {

// Options no git_read may pass on: "-c", and each refused long option written in full or
// abbreviated (Git takes any unambiguous prefix of a long option), with or without "=value".
// "--text" and "--filter" are options of their own that Git takes as written, not abbreviations.
bool MustRefuse(std::string_view arg) {
  if (arg == "-c") return true;
  static constexpr std::array<std::string_view, 9> kRefused = {
      "--output",      "--exec-path",          "--ext-diff",          "--textconv", "--filters",
      "--open-files-in-pager", "--ignore-submodules", "--recurse-submodules", "--submodule"};
  const std::string_view name = arg.substr(0, arg.find('='));
  if (!name.starts_with("--") || name.size() <= 2 || name == "--text" || name == "--filter") return false;
  return std::any_of(kRefused.begin(), kRefused.end(), [&](std::string_view r) { return r.starts_with(name); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto req = es::DecodeCallToolRequest(talmo::fuzz::Text(data, size));
  if (!req) return 0;
  TALMO_FUZZ_CHECK(!req->Args || req->Args->is_object(), req->Tool);
  for (const char* name : {"command", "plan", "name", "class", "hash", "id", "title", "subcommand"}) {
    (void)es::StringArg(*req, name);
  }
  (void)es::IntArg(*req, "size");
  (void)es::StringListArg(*req, "types");

  const std::string sub = es::StringArg(*req, "subcommand");
  const std::vector<std::string> args = es::StringListArg(*req, "args");
  if (!es::refuseGitRead(sub, args)) {
    static constexpr std::array<std::string_view, 11> kAllowed = {
        "log", "show", "diff", "status", "blame", "rev-parse", "ls-files", "ls-tree", "cat-file", "branch", "tag"};
    TALMO_FUZZ_CHECK(std::find(kAllowed.begin(), kAllowed.end(), sub) != kAllowed.end(), sub);
    for (const std::string& a : args) TALMO_FUZZ_CHECK(!MustRefuse(a), a);
  }
  return 0;
}
