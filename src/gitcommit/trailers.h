// The two trailers a supervised commit message ends with: "TALMO-Project: <project id>" and
// "TALMO-Session: <VUZ session id>", after one empty line. A line counts as a trailer when its
// text, trimmed, begins "TALMO-Project:" or "TALMO-Session:" (exact case); its value is the
// rest, trimmed.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace talmo::gitcommit {

inline constexpr std::string_view kProjectTrailer = "TALMO-Project";
inline constexpr std::string_view kSessionTrailer = "TALMO-Session";

// `message` with every trailer line removed and exactly the two trailers appended. Fails with
// "duplicate TALMO trailers" on two lines of one kind and with "conflicting <name> trailer" when
// a present trailer names another project or session.
base::Result<std::string> WithTrailers(std::string_view message, std::string_view project,
                                       std::string_view session);

struct Trailers {
  std::string Project;  // empty when the message has no project trailer
  std::string Session;  // empty when the message has no session trailer
};

// The two trailer values of a commit message; fails with "duplicate TALMO trailers".
base::Result<Trailers> ExtractTrailers(std::string_view message);

}  // namespace talmo::gitcommit
