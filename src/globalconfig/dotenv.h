// The ".env" file: KEY=VALUE lines read into the process environment at start-up, and the
// "dotenv"/"env" configuration-file format. Parsing is all-or-nothing: a malformed line fails the
// whole file with its line number, before anything is applied.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace talmo::globalconfig {

// Parses a dotenv file's text into ordered pairs (also the "dotenv"/"env" configuration format).
// Lines: KEY=VALUE or KEY: VALUE, optional "export " prefix, "#" comments, blank lines skipped.
// Values in single quotes are literal; in double quotes \n \" \\ are unescaped and line breaks
// may occur; unquoted values are trimmed and end at a " #" comment.
base::Result<std::vector<std::pair<std::string, std::string>>> ParseDotEnv(std::string_view text);

// Loads KEY=VALUE lines of a dotenv file into the process environment; variables already set
// (even to the empty string) keep their values; dynamic-loader variables (LD_*) are never set and
// are reported through `skipped`. A missing or unreadable file is returned as the error.
base::Result<void> LoadDotEnv(const std::filesystem::path& path,
                              std::vector<std::string>* skipped = nullptr);

}  // namespace talmo::globalconfig
