/*
 * Passes a Git read's output through, spelling out the command only on failure.
 */
#include "gitcommit/git_run.h"

#include "base/git.h"

namespace talmo::gitcommit {

base::Result<std::string> gitOutputContext(const base::Context& ctx, const std::filesystem::path& root,
                                           const std::vector<std::string>& args) {
  auto out = base::git::Read(ctx, root, args);
  if (!out) {
    std::string joined;
    for (const auto& a : args) {
      if (!joined.empty()) joined += ' ';
      joined += a;
    }
    // hookDir returns this error for rev-parse but takes a failed core.hooksPath lookup as unset.
    return base::Fail(base::Wrap("git " + joined, std::move(out).error()));
  }
  return std::move(out->out);
}

}  // namespace talmo::gitcommit
