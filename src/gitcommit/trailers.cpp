/*
 * Finds, checks and rewrites the trailer lines of a commit message. Both entry points cut the
 * message into classified lines, which are views into the caller's text, and then collect at most
 * one value of each kind. Writing drops the old trailer lines wherever they stand and appends a
 * fresh pair, while reading only copies the values out.
 */
#include "gitcommit/trailers.h"

#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "base/text.h"

namespace talmo::gitcommit {
namespace {

using base::Fail;
using base::Result;

enum class TrailerKind { kNone, kProject, kSession };

struct Line {
  std::string_view text;
  TrailerKind kind = TrailerKind::kNone;
  std::string_view value;
};

// The colon must touch the name: "TALMO-Project : p1" stays ordinary text, while "  TALMO-Project:
// p1 " is a project trailer with the value "p1".
Line classify(std::string_view text) {
  Line line{text};
  const std::string_view trimmed = base::text::TrimSpace(text);
  for (auto [kind, name] : {std::pair{TrailerKind::kProject, kProjectTrailer},
                            std::pair{TrailerKind::kSession, kSessionTrailer}}) {
    if (trimmed.starts_with(name) && trimmed.substr(name.size()).starts_with(':')) {
      line.kind = kind;
      line.value = base::text::TrimSpace(trimmed.substr(name.size() + 1));
    }
  }
  return line;
}

// A text with n line breaks gives n + 1 lines, so an empty message still gives one empty line.
std::vector<Line> splitLines(std::string_view message) {
  std::vector<Line> lines;
  for (;;) {
    const size_t nl = message.find('\n');
    lines.push_back(classify(message.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    message.remove_prefix(nl + 1);
  }
  return lines;
}

std::string_view trimTrailingNewlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

struct Found {
  // An empty optional means no such line was seen; a set but empty view means the trailer is there
  // without a value.
  std::optional<std::string_view> project, session;
};

// The trailer values of `lines`, or "duplicate TALMO trailers" when one kind appears twice.
Result<Found> findTrailers(const std::vector<Line>& lines) {
  Found found;
  for (const Line& line : lines) {
    std::optional<std::string_view>* slot = line.kind == TrailerKind::kProject   ? &found.project
                                            : line.kind == TrailerKind::kSession ? &found.session
                                                                                 : nullptr;
    if (slot == nullptr) continue;
    if (slot->has_value()) return Fail(base::Error("duplicate TALMO trailers", base::ErrorKind::kInvalid));
    *slot = line.value;
  }
  return found;
}

}  // namespace

Result<std::string> WithTrailers(std::string_view message, std::string_view project, std::string_view session) {
  const std::vector<Line> lines = splitLines(trimTrailingNewlines(message));
  auto found = findTrailers(lines);
  if (!found) return Fail(std::move(found).error());
  for (auto [have, want, name] : {std::tuple{found->project, project, kProjectTrailer},
                                  std::tuple{found->session, session, kSessionTrailer}}) {
    if (have && *have != want) {
      return Fail(base::Error("conflicting " + std::string(name) + " trailer", base::ErrorKind::kInvalid));
    }
  }
  std::string out;
  // Testing out.empty() instead would lose an empty first line of the message.
  bool first = true;
  for (const Line& line : lines) {
    if (line.kind != TrailerKind::kNone) continue;
    if (!first) out += '\n';
    out += line.text;
    first = false;
  }
  // Dropping trailers leaves the empty line that stood before them. "fix\n\nTALMO-Project: p" has
  // become "fix\n" here and is cut to "fix", so exactly one empty line precedes the new pair.
  out.resize(trimTrailingNewlines(out).size());
  out += "\n\n";
  out.append(kProjectTrailer).append(": ").append(project).append("\n");
  out.append(kSessionTrailer).append(": ").append(session).append("\n");
  return out;
}

Result<Trailers> ExtractTrailers(std::string_view message) {
  auto found = findTrailers(splitLines(message));
  if (!found) return Fail(std::move(found).error());
  return Trailers{std::string(found->project.value_or("")), std::string(found->session.value_or(""))};
}

}  // namespace talmo::gitcommit
