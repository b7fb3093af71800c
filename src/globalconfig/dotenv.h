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

// Whether a .env file may set `key`: only this program's own settings (names beginning with
// "TALMO_"), and of those not the ones that choose a program to run. A checked-out repository
// writes its .env; proxies, search paths, start-up scripts and the like stay the user's to set.
bool DotEnvMaySet(std::string_view key);

// Loads KEY=VALUE lines of a dotenv file into the process environment. Only names DotEnvMaySet
// accepts are applied; the others are reported through `left_out` (each once, in file order).
// Variables already set (even to the empty string) keep their values. A missing or unreadable
// file is returned as the error.
base::Result<void> LoadDotEnv(const std::filesystem::path& path,
                              std::vector<std::string>* left_out = nullptr);

// Where an environment variable's value came from: the .env file LoadDotEnv applied it from, or
// empty when the user's own environment set it (or it is not set). Lets a command refuse to send
// a credential to an address the working directory chose.
std::string DotEnvSource(std::string_view key);

}  // namespace talmo::globalconfig
