/*
 * Turns a list of scoped policies into the text given to the agent: a fixed preamble, then one
 * block per policy in the caller's order.
 */
#include "agentpolicy/agentpolicy.h"

namespace talmo::agentpolicy {

namespace {

// One paragraph that tells the agent how to use and cite the list that follows.
constexpr std::string_view kPreamble =
    "TALMO agent team policies. The policies govern every decision you make in this session, in "
    "addition to your own judgment. Global policies (Gx) apply to every TALMO project; project "
    "policies (Px) are specific to this repository and take precedence over a global policy if "
    "the two conflict. Before a consequential action \u2014 deleting or overwriting a file, "
    "writing new functionality, running a destructive or hard-to-reverse command \u2014 identify "
    "the policy that supports it and cite its reference in your reasoning (for example, \"per G5, "
    "reusing X instead of writing new code\"). If no policy covers the situation, stop and ask "
    "the user rather than guessing.\n";

}  // namespace

std::string Render(const std::vector<ScopedPolicy>& policies) {
  // Without policies the preamble would announce a list that does not follow, so the result is
  // empty.
  if (policies.empty()) return "";
  std::string out(kPreamble);
  for (const ScopedPolicy& p : policies) {
    // The preamble and each block end in a line break, so the leading one here puts an empty line
    // before each heading.
    out += "\n[" + p.Ref + "] " + p.Name + " \u2014 " + p.Summary + "\n" + p.Contract + "\n";
  }
  return out;
}

}  // namespace talmo::agentpolicy
