#pragma once

// Recognisers and helpers of tool result bodies: which kind of text a tool returned (numbered
// listing, edit diff, file content) and the plain wrapped form.

#include <string>
#include <string_view>
#include <vector>

#include "pellix/tui/theme.h"

namespace pellix::tui {

struct hunkStart {
  int old_start = 0;
  int new_start = 0;
  bool ok = false;
};

hunkStart parseHunkHeader(std::string_view line);
bool looksLikeNumberedFile(std::string_view text);
bool looksLikeUnifiedDiff(std::string_view text);
bool looksLikeFileContent(std::string_view text);
// Does the line start with optional white space, decimal digits and a TAB?
bool numberedLinePrefix(std::string_view line);
// The result text of a running turn's call, cleaned of terminal controls, as wrapped body rows.
std::vector<std::string> toolResultBlock(const Theme& t, std::string_view text, int width,
                                         int color);

}  // namespace pellix::tui
