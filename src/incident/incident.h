// One agent incident as the incident notes keep it: which agent failed, how (its exit code and the
// error signature its output matched) and the output line that triggered it. Only the members the
// graph client's incident nodes read are here; the notes add theirs beside them.
#pragma once

#include <cstdint>
#include <string>

namespace talmo::incident {

struct Incident {
  std::string ID;
  std::string AgentName;
  std::string AgentType;
  int64_t ExitCode = 0;
  std::string ErrorSignature;  // "PY_TRACEBACK", "EXIT_NON_ZERO", ...
  std::string TriggerLine;
};

}  // namespace talmo::incident
