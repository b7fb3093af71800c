// Whole-file reads and writes for the pod module, with failures worded like Go's *PathError
// ("open /home/rerori/x: no such file or directory"). The runtime decides which paths exist.
#pragma once

#include <string>
#include <string_view>

#include "internal/common.h"

namespace talmo::rerori {

// The file's bytes. On failure `*err`, when given, receives the errno value.
Result<std::string> ReadFile(const std::string& path, int* err = nullptr);
// Creates or truncates the file (mode 0644 where the runtime has modes) and writes `data`.
Result<void> WriteFile(const std::string& path, std::string_view data);
bool IsDir(const std::string& path);

}  // namespace talmo::rerori
