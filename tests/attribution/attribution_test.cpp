// Line attribution over real throw-away repositories: the porcelain parser, the trailer rule, the
// per-commit cache, the summary, the JSON form and the prose of one line.
#include "attribution/attribution.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "base/json_mapping.h"
#include "base/proc.h"
#include "base/text.h"
#include "support/scoped_env.h"

namespace talmo::attribution {
namespace {

namespace fs = std::filesystem;

// Object names of the two lengths git uses, 40 hex digits for SHA-1 and 64 for SHA-256; the parser
// has to accept both as a commit.
const std::string kA(40, 'a');
const std::string kB(64, 'b');

TEST(ParseBlamePorcelain, NumbersContentLinesAndKeepsEachBlocksCommit) {
  const std::string out = kA + " 1 1 2\n"
                          "author Ann Lee\n"
                          "author-mail <ann@example.com>\n"
                          "summary first\n"
                          "filename a.txt\n"
                          "\t" + std::string(40, 'c') + " looks like a header\n" +  // content, not a header
                          kA + " 2 2\n"
                          "filename a.txt\n"
                          "\tsecond line\n" +  // the author was cleared by the line before
                          kB + " 7 3 1\n"
                          "author  Spaced \n"
                          "short 1 2\n"  // three fields but not a commit
                          "\t\n";
  // File comes from this argument, not from the filename lines in the output.
  const BlameResult r = parseBlamePorcelain(out, "dir/a.txt");
  EXPECT_EQ(r.File, "dir/a.txt");
  ASSERT_EQ(r.Lines.size(), 3u);
  EXPECT_EQ(r.Lines[0], (LineAttribution{.Line = 1, .Commit = kA, .Author = "Ann Lee"}));
  EXPECT_EQ(r.Lines[1], (LineAttribution{.Line = 2, .Commit = kA, .Author = ""}));
  EXPECT_EQ(r.Lines[2], (LineAttribution{.Line = 3, .Commit = kB, .Author = " Spaced "}));
  EXPECT_TRUE(parseBlamePorcelain("", "e.txt").Lines.empty());
}

TEST(BlameResult, SummaryJSONAndSort) {
  BlameResult empty{"e.txt", {}};
  EXPECT_EQ(empty.Summary(), "e.txt: no lines");
  EXPECT_EQ(*base::json::Encode(empty, "  "), "{\n  \"file\": \"e.txt\",\n  \"lines\": null\n}");

  // A session alone makes a line an agent's: the third entry has no project but still counts,
  // which gives 2 of 3, or 66.7%. The entries are out of order so that SortLines has work to do.
  BlameResult r{"f", {{.Line = 3, .Commit = kA, .Author = "A", .SessionID = "s", .ProjectID = "p",
                       .ProofStatus = "certified", .ProofFinal = true},
                      {.Line = 1, .Commit = kA, .Author = "B"},
                      {.Line = 2, .Commit = kA, .Author = "C", .SessionID = "s"}}};
  EXPECT_EQ(r.Summary(), "f: 3 lines, 2 agent (66.7%), 1 human");
  r.SortLines();
  EXPECT_EQ(r.Lines[0].Line, 1);
  EXPECT_EQ(r.Lines[2].Line, 3);
  EXPECT_EQ(*base::json::Encode(r.Lines[2]),
            R"({"line":3,"commit":")" + kA +
                R"(","author":"A","session_id":"s","project_id":"p","proof_status":"certified","proof_final":true})");
  EXPECT_EQ(*base::json::Encode(r.Lines[0]), R"({"line":1,"commit":")" + kA + R"(","author":"B"})");
}

// Gives each test a new repository in a temporary directory, with git cut off from the settings of
// the machine it runs on. Blame and Why then run against commits made here.
class BlameRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These come before the first git command, since a user or system configuration could
    // otherwise change how the repository is made and how commits are written.
    env.Set("HOME", tmp.path().string());
    env.Set("GIT_CONFIG_GLOBAL", "/dev/null");
    env.Set("GIT_CONFIG_NOSYSTEM", "1");
    Git({"init", "-q", "-b", "main"});
    Git({"config", "user.name", "Dev One"});
    Git({"config", "user.email", "dev@example.invalid"});
  }
  // A failed command is recorded as a test failure and gives an empty string, so the test goes on
  // with that value.
  std::string Git(std::vector<std::string> args) {
    base::proc::Command c;
    c.argv = {"git"};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.dir = tmp.path();
    auto r = base::proc::Run(base::Context::Background(), c);
    EXPECT_TRUE(r.has_value()) << base::text::FormatList(args);
    return r ? std::string(base::text::TrimSpace(r->out)) : "";
  }
  std::string Commit(const std::string& file, const std::string& text, const std::string& msg) {
    std::ofstream(tmp.path() / file, std::ios::trunc) << text;
    Git({"add", file});
    Git({"commit", "-q", "-m", msg});
    return Git({"rev-parse", "HEAD"});
  }

  // Declared before env and therefore destroyed after it, so the directory still exists while env
  // is being torn down.
  base::fs::TempDir tmp{"talmo-attribution"};
  testsupport::ScopedEnv env;
};

TEST_F(BlameRepoTest, TrailersMakeAgentLinesAndEachCommitIsLookedUpOnce) {
  const std::string agent = Commit("a.txt", "one\ntwo\nthree\n", "feat\n\nTALMO-Project: p1\nTALMO-Session: s1");
  int calls = 0;
  std::string seen_digest;
  ProofResolver resolver = [&](std::string_view project, std::string_view digest) {
    ++calls;
    EXPECT_EQ(project, "p1");
    seen_digest = std::string(digest);
    return ProofState{"certified", true};
  };
  auto r = Blame(tmp.path(), "a.txt", resolver);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Summary(), "a.txt: 3 lines, 3 agent (100.0%), 0 human");
  // All three lines come from one commit, so the resolver is asked once and not three times.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(seen_digest.starts_with("sha256:")) << seen_digest;
  for (const auto& l : r->Lines) {
    // The line number is copied from the result itself, so this checks the other fields but not
    // the numbering.
    EXPECT_EQ(l, (LineAttribution{.Line = l.Line, .Commit = agent, .Author = "Dev One", .SessionID = "s1",
                                  .ProjectID = "p1", .ProofStatus = "certified", .ProofFinal = true}));
  }

  // An unknown proof status leaves the proof fields empty.
  auto unknown = Blame(tmp.path(), "a.txt", [](std::string_view, std::string_view) { return ProofState{"", true}; });
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->Lines[0].ProofStatus, "");
  // The resolver said final, but without a status that flag is dropped as well.
  EXPECT_FALSE(unknown->Lines[0].ProofFinal);
}

TEST_F(BlameRepoTest, OnlyExactTrailerLinesCountAndUncommittedLinesAreHuman) {
  // Two near misses of the trailer form: indented lines here, and no space after the colon in
  // b.txt.
  Commit("a.txt", "one\n", "indented\n\n  TALMO-Session: s1\n  TALMO-Project: p1");
  Commit("b.txt", "one\n", "no blank\n\nTALMO-Session:s1\nTALMO-Project:p1");
  int calls = 0;
  ProofResolver resolver = [&](std::string_view, std::string_view) {
    ++calls;
    return ProofState{"certified", true};
  };
  for (const char* file : {"a.txt", "b.txt"}) {
    auto r = Blame(tmp.path(), file, resolver);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_EQ(r->Lines.size(), 1u);
    EXPECT_EQ(r->Lines[0].SessionID, "") << file;
    EXPECT_EQ(r->Lines[0].ProjectID, "") << file;
  }
  EXPECT_EQ(calls, 0);  // no project, no lookup

  // The appended line is not committed, and git blame reports such a line under an all-zero commit
  // name. It has no commit message to take trailers from, so the text ends with the note that no
  // session was found.
  std::ofstream(tmp.path() / "a.txt", std::ios::app) << "typed\n";
  auto why = Why(tmp.path(), "a.txt", 2, nullptr);
  ASSERT_TRUE(why.has_value()) << why.error().Text();
  EXPECT_EQ(*why, "a.txt:2\n  author: Not Committed Yet\n  commit: " + std::string(40, '0') +
                      "\n  (no TALMO session trailer found \u2014 this line was not committed via talmo git "
                      "commit)\n");
}

TEST_F(BlameRepoTest, WhyOfAnAgentLineAndItsErrors) {
  const std::string agent = Commit("a.txt", "x\n", "feat\n\nTALMO-Project: p1\nTALMO-Session: s9");
  auto anchoring = [](std::string_view, std::string_view) { return ProofState{"anchoring", false}; };
  auto why = Why(tmp.path(), "a.txt", 1, anchoring);
  ASSERT_TRUE(why.has_value()) << why.error().Text();
  EXPECT_EQ(*why, "a.txt:1\n  author: Dev One\n  commit: " + agent +
                      "\n  TALMO session: s9\n  TALMO project: p1\n  proof status: anchoring\n");

  // What the commit and the server say reaches the terminal without its control sequences.
  Git({"config", "user.name", "Dev\x1b]0;title\x07 Two"});
  // Each value carries its own sequence: a title change in the author, a screen clear in the
  // project, a colour in the session and a clipboard write in the proof status. Each is removed
  // whole and the text around it is joined, so the project comes out as p1 and the status as
  // certified.
  const std::string planted = Commit("b.txt", "y\n", "feat\n\nTALMO-Project: p\x1b[2J1\nTALMO-Session: s\x1b[31m9");
  auto hostile = [](std::string_view, std::string_view) { return ProofState{"cert\x1b]52;c;eA==\x07ified", true}; };
  auto cleaned = Why(tmp.path(), "b.txt", 1, hostile);
  ASSERT_TRUE(cleaned.has_value()) << cleaned.error().Text();
  EXPECT_EQ(*cleaned, "b.txt:1\n  author: Dev Two\n  commit: " + planted +
                          "\n  TALMO session: s9\n  TALMO project: p1\n  proof status: certified (final ZADODUREDE "
                          "receipt)\n");

  // a.txt has one line, so 0 and 2 are the nearest numbers on either side of the valid range.
  for (int64_t n : {0, 2}) {
    auto missing = Why(tmp.path(), "a.txt", n, nullptr);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().Text(), "line " + std::to_string(n) + " not found in a.txt");
  }
  auto untracked = Blame(tmp.path(), "nope.txt", nullptr);
  ASSERT_FALSE(untracked.has_value());
  EXPECT_EQ(untracked.error().Text(), "git blame: exit status 128 (fatal: no such path 'nope.txt' in HEAD)");
  // A name that looks like an option is still a path.
  auto dashed = Blame(tmp.path(), "--output=x", nullptr);
  ASSERT_FALSE(dashed.has_value());
  // Taken as an option, the name would make git write its output to x.
  EXPECT_FALSE(fs::exists(tmp.path() / "x"));

  // An empty file that is committed is a success with no lines, unlike the unknown path above.
  std::ofstream(tmp.path() / "empty.txt").flush();
  Git({"add", "empty.txt"});
  Git({"commit", "-q", "-m", "empty"});
  auto empty = Blame(tmp.path(), "empty.txt", nullptr);
  ASSERT_TRUE(empty.has_value()) << empty.error().Text();
  EXPECT_EQ(empty->Summary(), "empty.txt: no lines");
}

}  // namespace
}  // namespace talmo::attribution
