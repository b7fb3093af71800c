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

// The options no git_read may pass on, as Git (2.39, tried by hand) reads them after the
// subcommand: "-c", and each of these long options written in full, alone or with "=value".
// Nothing else that merely begins like one is that option: "--exec-path]" is no option of any
// subcommand, and Git rejects it.
constexpr std::array<std::string_view, 9> kRefused = {
    "--output",      "--exec-path",          "--ext-diff",          "--textconv", "--filters",
    "--open-files-in-pager", "--ignore-submodules", "--recurse-submodules", "--submodule"};

// The subcommands whose own option parser also takes a prefix of one of these, from the shortest
// it reads as that option (cat-file reads "--text" as --textconv). log, show, diff and blame take
// them only in full.
struct Abbreviated {
  std::string_view subcommand, option, shortest;
};
constexpr std::array<Abbreviated, 4> kAbbreviated = {{{"cat-file", "--textconv", "--t"},
                                                      {"cat-file", "--filters", "--fi"},
                                                      {"status", "--ignore-submodules", "--ignore-"},
                                                      {"ls-files", "--recurse-submodules", "--rec"}}};

bool MustRefuse(std::string_view subcommand, std::string_view arg) {
  if (arg == "-c") return true;
  const std::string_view name = arg.substr(0, arg.find('='));
  if (std::find(kRefused.begin(), kRefused.end(), name) != kRefused.end()) return true;
  return std::any_of(kAbbreviated.begin(), kAbbreviated.end(), [&](const Abbreviated& a) {
    return a.subcommand == subcommand && name.starts_with(a.shortest) && a.option.starts_with(name);
  });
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
    for (const std::string& a : args) TALMO_FUZZ_CHECK(!MustRefuse(sub, a), sub, a);
  }
  return 0;
}
