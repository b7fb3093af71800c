#include "gitcommit/git_run.h"

#include "base/proc.h"

namespace talmo::gitcommit {

base::Result<std::string> gitOutputContext(const base::Context& ctx, const std::filesystem::path& root,
                                           const std::vector<std::string>& args) {
  base::proc::Command cmd;
  cmd.argv.reserve(args.size() + 1);
  cmd.argv.push_back("git");
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.dir = root;
  auto out = base::proc::Run(ctx, cmd);
  if (!out) {
    std::string joined;
    for (const auto& a : args) {
      if (!joined.empty()) joined += ' ';
      joined += a;
    }
    return base::Fail(base::Wrap("git " + joined, std::move(out).error()));
  }
  return std::move(out->out);
}

}  // namespace talmo::gitcommit
