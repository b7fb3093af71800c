// The one-line argument summary in a tool call's header: the file path for file tools (with the
// line range for reads), the command for the shell tool, else the arguments as compact JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"

namespace pellix::tui {

std::string ShortArgs(std::string_view tool_name, std::string_view raw_args);

// PELLIX_TOOL_ARG_WIDTH when it is an integer 20..500, else 60; read on every call.
int toolArgWidth();

// An integer, a float truncated toward zero, or a decimal string; else (0, false).
std::pair<int64_t, bool> toInt(const talmo::base::json::Value* v);

// The label cleaned of terminal controls, every run of white space as one blank, none at
// either end. Every tool header draws its label through this.
std::string oneLineToolLabel(std::string_view s);

}  // namespace pellix::tui
