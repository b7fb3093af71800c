// The user's record of each project's active session, which the guards compare with the
// project's pointer.
#pragma once

#include "vuz_core/session_head.h"

namespace talmo::vuz_core {

// The nearest directory from `dir` up (`dir` made absolute and its links resolved first) for which
// the user's state records an active session; nullopt when none does.
std::optional<std::filesystem::path> NearestRecordedProject(const std::filesystem::path& dir);


// The session the user's state records as active for the project (nullopt: none).
base::Result<std::optional<std::string>> RecordedActiveSession(const std::filesystem::path& projectDir);
base::Result<void> RecordActiveSession(const std::filesystem::path& projectDir, std::string_view sessionID);
// Removes the record while it names `sessionID`.
base::Result<void> ClearRecordedActiveSession(const std::filesystem::path& projectDir, std::string_view sessionID);

}  // namespace talmo::vuz_core
