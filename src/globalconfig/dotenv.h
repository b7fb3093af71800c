// The ".env" file: KEY=VALUE lines read into the process environment at start-up, and the
// "dotenv"/"env" configuration-file format. Parsing is all-or-nothing: a malformed line fails the
// whole file with its line number, before anything is applied.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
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

// The names a .env file may set: only settings that choose how the program looks (bitmap
// output). A checked-out repository writes its .env, so it names no
// secret (tokens, passwords), no destination (server, gateway and service URLs, configuration
// keys), no gate (TALMO_ENABLE_DEMO) and no program to run; those stay the user's to set.
std::span<const std::string_view> DotEnvAllowedNames();

// Whether a .env file may set `key`: one of DotEnvAllowedNames().
bool DotEnvMaySet(std::string_view key);

// Loads KEY=VALUE lines of a dotenv file into the process environment. Only names DotEnvMaySet
// accepts are applied; the other TALMO_ names are reported through `left_out` (each once, in file
// order), and the rest are the project's own, passed over in silence.
// Variables already set (even to the empty string) keep their values. A missing or unreadable
// file is returned as the error.
base::Result<void> LoadDotEnv(const std::filesystem::path& path,
                              std::vector<std::string>* left_out = nullptr);

// The variable as the user's own environment has it: unset when only a .env file set it. What is
// written into the user's configuration file is read through this, so a value the working
// directory chose never outlives the command.
std::optional<std::string> UserEnv(std::string_view key);

}  // namespace talmo::globalconfig
