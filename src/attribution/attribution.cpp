/*
 * Finds out which lines of a file came from supervised sessions. Blame runs git blame,
 * parseBlamePorcelain turns the output into numbered lines with commit and author, and bindingFor
 * then supplies the session, project and proof fields for each commit. Why runs the same path for
 * the whole file and describes one line of the result. Summary counts a line as an agent line when
 * its session id is set, so it is meaningful only after those fields are filled.
 */
#include "attribution/attribution.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "base/git.h"
#include "base/proc.h"
#include "base/sync.h"
#include "base/term_sanitize.h"
#include "base/text.h"
#include "gitcommit/capture.h"

namespace talmo::attribution {
namespace {

using base::Fail;
using base::Result;

constexpr std::string_view kProjectPrefix = "TALMO-Project: ";
constexpr std::string_view kSessionPrefix = "TALMO-Session: ";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The first white-space separated field of `line` and how many fields it has (counting to three).
std::pair<std::string_view, int> firstField(std::string_view line) {
  std::string_view first;
  int count = 0;
  size_t i = 0;
  // Counting stops at three because the caller just needs to tell a header with at least three
  // fields from shorter lines.
  while (i < line.size() && count < 3) {
    while (i < line.size() && isSpace(line[i])) ++i;
    if (i == line.size()) break;
    const size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    if (count == 0) first = line.substr(start, i - start);
    ++count;
  }
  return {first, count};
}

// A commit's binding, as the commit's message and the proof API give it.
struct commitBinding {
  std::string ProjectID;
  std::string SessionID;
  std::string ProofStatus;
  bool ProofFinal = false;
};

// Reads the trailers from the commit message first, since the proof lookup needs the project id
// found there. A failed message read or digest leaves the fields concerned empty instead of
// failing the blame.
commitBinding bindingFor(const std::filesystem::path& dir, const std::string& commit, const ProofResolver& resolver) {
  commitBinding b;
  auto out = base::git::Read(base::Context::Background(), dir, {"show", "-s", "--format=%B", "--end-of-options", commit});
  if (out) {
    for (std::string_view rest = out->out;;) {
      const size_t nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      const auto value = [&](std::string_view prefix) {
        return std::string(base::text::TrimSpace(line.substr(prefix.size())));
      };
      // Each message line is tested, not just the last paragraph, and a later match overwrites an
      // earlier one. The prefix must start the line and match in case.
      if (line.starts_with(kProjectPrefix)) b.ProjectID = value(kProjectPrefix);
      if (line.starts_with(kSessionPrefix)) b.SessionID = value(kSessionPrefix);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  if (resolver && !b.ProjectID.empty()) {
    auto digest = gitcommit::RawDigestForOID(base::Context::Background(), dir, commit);
    if (digest) {
      ProofState p = resolver(b.ProjectID, *digest);
      // An empty status means unknown, so the final flag is not taken over either.
      if (!p.Status.empty()) {
        b.ProofStatus = std::move(p.Status);
        b.ProofFinal = p.Final;
      }
    }
  }
  return b;
}

}  // namespace

BlameResult parseBlamePorcelain(std::string_view output, std::string_view file) {
  BlameResult r;
  r.File = std::string(file);
  std::string commit, author;
  int64_t count = 0;
  for (std::string_view rest = output;;) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    // Porcelain output puts a tab before the source text, so a source line that looks like a
    // header cannot be mistaken for one.
    if (!line.starts_with('\t')) {
      auto [first, fields] = firstField(line);
      // Object ids have 40 hex digits with SHA-1 and 64 with SHA-256. Length and field count tell
      // the "<id> <original line> <final line>" header from the others; the digits themselves are
      // not checked.
      if (fields >= 3 && (first.size() == 40 || first.size() == 64)) {
        commit = std::string(first);
      } else if (line.starts_with("author ")) {
        author = std::string(line.substr(7));
      }
    } else {
      r.Lines.push_back(LineAttribution{.Line = ++count, .Commit = commit, .Author = author});
      // With --line-porcelain the author is repeated for each line, so clearing it keeps a block
      // without an author header from inheriting the previous one.
      author.clear();
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return r;
}

std::string BlameResult::Summary() const {
  // This return also keeps the percentage below from dividing by zero. With 3 lines of which 1 has
  // a session, the result reads "3 lines, 1 agent (33.3%), 2 human".
  if (Lines.empty()) return File + ": no lines";
  const size_t agent = static_cast<size_t>(
      std::count_if(Lines.begin(), Lines.end(), [](const LineAttribution& l) { return !l.SessionID.empty(); }));
  char pct[32];
  std::snprintf(pct, sizeof pct, "%.1f", static_cast<double>(agent) * 100 / static_cast<double>(Lines.size()));
  return File + ": " + std::to_string(Lines.size()) + " lines, " + std::to_string(agent) + " agent (" + pct +
         "%), " + std::to_string(Lines.size() - agent) + " human";
}

void BlameResult::SortLines() {
  std::sort(Lines.begin(), Lines.end(),
            [](const LineAttribution& a, const LineAttribution& b) { return a.Line < b.Line; });
}

Result<BlameResult> Blame(const std::filesystem::path& dir, std::string_view file, const ProofResolver& resolver) {
  // "--" keeps a file name that begins with "-" from being read as an option.
  auto blame = base::git::ReadCommand(base::Context::Background(), dir,
                                      {"blame", "--line-porcelain", "--", std::string(file)});
  if (!blame) return Fail(base::Wrap("git blame", std::move(blame).error()));
  blame->combined_output = true;
  base::proc::Output partial;
  auto out = base::proc::Run(base::Context::Background(), *blame, &partial);
  if (!out) {
    return Fail(base::Wrap("git blame", std::move(out).error()).Text() + " (" +
                std::string(base::text::TrimSpace(partial.out)) + ")");
  }
  BlameResult r = parseBlamePorcelain(out->out, file);
  // Keyed by commit id, so 500 lines from 3 commits cost 3 bindingFor calls. Empty bindings are
  // stored too, which means a failed lookup is not tried again for the next line of that commit.
  std::map<std::string, commitBinding> cache;
  for (LineAttribution& line : r.Lines) {
    // The commit is empty when no header with an object id came before the line; there is nothing
    // to look up then.
    if (line.Commit.empty()) continue;
    auto it = cache.find(line.Commit);
    if (it == cache.end()) it = cache.emplace(line.Commit, bindingFor(dir, line.Commit, resolver)).first;
    line.ProjectID = it->second.ProjectID;
    line.SessionID = it->second.SessionID;
    line.ProofStatus = it->second.ProofStatus;
    line.ProofFinal = it->second.ProofFinal;
  }
  return r;
}

Result<std::string> Why(const std::filesystem::path& dir, std::string_view file, int64_t number,
                        const ProofResolver& resolver) {
  auto r = Blame(dir, file, resolver);
  if (!r) return Fail(std::move(r).error());
  auto it = std::find_if(r->Lines.begin(), r->Lines.end(), [&](const LineAttribution& l) { return l.Line == number; });
  // Line numbers start at 1, so zero, a negative number or one past the end of the file ends up
  // here.
  if (it == r->Lines.end()) {
    return Fail("line " + std::to_string(number) + " not found in " + std::string(file));
  }
  // The author and the trailers are whatever the commit says, the status what the server says.
  const auto shown = [](std::string_view s) { return base::term::StripTerminalControls(s, false); };
  std::string text = std::string(file) + ":" + std::to_string(number) + "\n";
  text += "  author: " + shown(it->Author) + "\n";
  text += "  commit: " + it->Commit + "\n";
  if (!it->SessionID.empty()) text += "  TALMO session: " + shown(it->SessionID) + "\n";
  if (!it->ProjectID.empty()) text += "  TALMO project: " + shown(it->ProjectID) + "\n";
  if (!it->ProofStatus.empty()) {
    text += "  proof status: " + shown(it->ProofStatus);
    if (it->ProofFinal) text += " (final ZADODUREDE receipt)";
    text += "\n";
  }
  // This depends on the session alone: a commit with just a project trailer shows its project and
  // this note as well.
  if (it->SessionID.empty()) {
    text += "  (no TALMO session trailer found \u2014 this line was not committed via talmo git commit)\n";
  }
  return text;
}

}  // namespace talmo::attribution
