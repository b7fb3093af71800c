#include "supervisor/evidence_server/git_read.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace talmo::supervisor::evidence_server {

namespace {

constexpr std::array<std::string_view, 9> kReadCommands = {"log",      "show",     "diff",   "status", "blame",
                                                           "rev-parse", "ls-files", "ls-tree", "cat-file"};

// Long options refused for every subcommand: they write a file (--output), run programs named
// by the repository's configuration (--ext-diff, --textconv, --filters), point git at other
// programs (--exec-path) or start Git inside a submodule under the submodule's own configuration
// (the last three). Git accepts unambiguous abbreviations of long options, so a prefix of one of
// these is refused too.
constexpr std::array<std::string_view, 9> kRefusedLong = {
    "--output",  "--exec-path", "--ext-diff",          "--textconv",          "--filters",
    "--open-files-in-pager", "--ignore-submodules", "--recurse-submodules", "--submodule"};

// The options of the listing forms of branch and tag; those in kValued take their value as the
// next argument unless written with "=".
constexpr std::array<std::string_view, 24> kListOptions = {
    "--list",   "-l",        "-a",       "--all",     "-r",        "--remotes",   "-v",          "-vv",
    "--verbose", "--show-current", "--contains", "--no-contains", "--merged", "--no-merged", "--points-at",
    "--sort",   "--format",  "--color",  "--no-color", "--column", "--no-column", "-i",          "--ignore-case",
    "--omit-empty"};
constexpr std::array<std::string_view, 7> kValued = {"--contains", "--no-contains", "--merged", "--no-merged",
                                                     "--points-at", "--sort", "--format"};

template <size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

std::string_view OptionName(std::string_view arg) {
  const size_t eq = arg.find('=');
  return eq == std::string_view::npos ? arg : arg.substr(0, eq);
}

// Options of their own in the commands that take the diff and revision options, though also
// prefixes of a refused one. cat-file has neither and reads them as abbreviations of its
// --textconv and --filters, so elsewhere they are refused like any other prefix.
constexpr std::array<std::string_view, 2> kOwnOptions = {"--text", "--filter"};
constexpr std::array<std::string_view, 4> kOwnOptionCommands = {"log", "show", "diff", "blame"};

bool RefusedLong(std::string_view subcommand, std::string_view arg) {
  if (!arg.starts_with("--") || arg.size() <= 2) return false;
  const std::string_view name = OptionName(arg);
  if (name.size() <= 2 || (In(kOwnOptionCommands, subcommand) && In(kOwnOptions, name))) return false;
  for (std::string_view refused : kRefusedLong) {
    if (refused.starts_with(name)) return true;
  }
  return false;
}

// tag's "-n" and "-n<lines>".
bool TagLines(std::string_view arg) {
  if (!arg.starts_with("-n")) return false;
  return std::all_of(arg.begin() + 2, arg.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// branch and tag list when given no names, when asked to (--list, -l) or when filtering by
// commit; every option must be a listing option, and a name is allowed only as a list pattern
// or as the value of the option before it.
std::optional<std::string> RefuseListing(std::string_view subcommand, const std::vector<std::string>& args) {
  const bool listFlag = std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return a == "--list" || a == "-l";
  });
  bool valueNext = false;
  for (const std::string& arg : args) {
    if (valueNext) {
      valueNext = false;
      if (!arg.starts_with("-")) continue;
    }
    if (arg.starts_with("-")) {
      const std::string_view name = OptionName(arg);
      const bool ok = In(kListOptions, name) || (subcommand == "tag" && TagLines(arg));
      if (!ok) return "git_read allows only listing " + std::string(subcommand) + ": " + arg;
      if (In(kValued, name) && name.size() == arg.size()) valueNext = true;
      continue;
    }
    if (!listFlag) return "git_read allows only listing " + std::string(subcommand) + ": " + arg;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> refuseGitRead(std::string_view subcommand, const std::vector<std::string>& args) {
  const bool listing = subcommand == "branch" || subcommand == "tag";
  if (subcommand.starts_with("-") || (!listing && !In(kReadCommands, subcommand))) {
    return "git_read excludes write commands: " + std::string(subcommand);
  }
  for (const std::string& arg : args) {
    if (arg == "-c" || RefusedLong(subcommand, arg)) return "git_read refuses argument: " + arg;
  }
  if (listing) return RefuseListing(subcommand, args);
  return std::nullopt;
}

}  // namespace talmo::supervisor::evidence_server
