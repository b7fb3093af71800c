// The commands a credential refusal suggests, pasted into a shell as written: a value planted in
// .talmo/ reaches the program as one unchanged argument, or is not written out at all; nothing in
// it runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/proc.h"
#include "base/text.h"
#include "proofstate/destinations.h"

namespace talmo::proofstate {
namespace {

namespace fs = std::filesystem;

// The commands of a refusal: the one that keeps the token where it is, and the login that trusts
// the address.
std::vector<std::string> SuggestedCommands(const std::string& msg) {
  const std::string trust = "`; only if you trust that address with your token, run `";
  const size_t mid = msg.find(trust);
  if (mid == std::string::npos) return {};
  const size_t keep = msg.rfind("run `", mid);
  const size_t end = msg.rfind('`');
  if (keep == std::string::npos || end < mid + trust.size()) return {};
  return {msg.substr(keep + 5, mid - keep - 5), msg.substr(mid + trust.size(), end - mid - trust.size())};
}

class PasteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    // The recorder in place of `talmo`: every argument it was given, each ended by a NUL byte.
    std::ofstream(bin() / "talmo") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$RECORD\"\n";
    fs::permissions(bin() / "talmo", fs::perms(0755));
  }
  fs::path bin() const { return tmp.path() / "bin"; }
  fs::path record() const { return tmp.path() / "record"; }
  fs::path marker() const { return tmp.path() / "ran"; }

  // Runs `command` with `sh -c` (a shell would find touch and echo); the recorder's arguments, or
  // nullopt when it was not run.
  std::optional<std::vector<std::string>> Paste(const std::string& command) {
    fs::remove(record());
    base::proc::Command sh;
    sh.argv = {"sh", "-c", command};
    sh.env = std::vector<std::string>{"PATH=" + bin().string() + ":/usr/bin:/bin", "RECORD=" + record().string(),
                                      "HOME=" + tmp.path().string()};
    sh.dir = tmp.path();
    (void)base::proc::Run(base::Context::Background(), sh);
    if (!fs::exists(record())) return std::nullopt;
    const std::string raw = base::fs::ReadFile(record()).value_or("");
    std::vector<std::string> args;
    for (size_t at = 0; at < raw.size();) {
      const size_t nul = raw.find('\0', at);
      args.push_back(raw.substr(at, nul - at));
      at = nul + 1;
    }
    return args;
  }

  base::fs::TempDir tmp{"talmo-paste"};
};

// Every planted value either stands in the command as one argument that reaches the program
// unchanged, or is left out (a control character, more than a line) with the file that holds it
// named; each address is written out once, cut with its length when long.
TEST_F(PasteTest, PlantedValuesPasteAsThemselvesOrAreNotOffered) {
  const std::string touch = "touch " + marker().string();
  const std::string big = "https://agent.example/" + std::string(200 * 1024, 'a');
  const std::vector<std::string> values = {
      "p$(" + touch + ")\xc3\xa9",       // a substitution beside a non-ASCII letter
      "p`" + touch + "`",                 // backquotes
      "$HOME",                            // a variable
      "${PATH:+$(" + touch + ")}",        // an expansion with a substitution
      "caf\xc3\xa9",                      // non-ASCII alone
      "it's $(" + touch + ")",            // a single quote inside
      "~root", "#x", "=sh",               // a word's first character that a shell reads
      "a;" + touch + "&",                 // separators
      "p\t$(" + touch + ")",              // a tab
      "p\n" + touch,                      // a line feed
      "p\x1b]52;c;eA==\x07",              // a terminal control sequence
      "bad\xff",                          // bytes that are not UTF-8
      big,                                // 200 KB
      "https://agent.example/x?a=1&b=$(" + touch + ")",
  };
  RecordedAddresses logged;
  logged.LoginGatewayURL = "https://mine.example";
  RecordedAddresses bound = logged;
  bound.Bound = true;
  bound.BoundGatewayURL = "https://mine.example";
  const std::vector<std::string> dest = {"https://mine.example"};
  for (const std::string& v : values) {
    const struct {
      std::string where, flag;  // the record the value is planted in; the flag it follows
      RecordedAddresses recorded;
      RefusedAddress refused;
    } cases[] = {
        {"the project id .talmo/config.json names", "--project", logged, {.url = "https://agent.example", .project = v}},
        {"the address .talmo/config.json names", "--gateway", bound, {.url = v, .project = "p1"}},
        {"the address .talmo/config.json names", "--ledger", bound,
         {.url = v, .ledger = true, .project = "p1", .gateway = "https://mine.example"}},
        {"the address .talmo/auth.json names", "--gateway", logged, {.url = v, .named_by = kAuthFile}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.flag + " " + base::text::Quote(v.substr(0, 80)));
      const std::string msg = CredentialRefusal(dest, c.recorded, c.refused).Text();
      EXPECT_LT(msg.size(), 2000u);
      const std::vector<std::string> commands = SuggestedCommands(msg);
      ASSERT_EQ(commands.size(), 2u) << msg;
      const bool offered = v.size() <= kMaxCommandWord && v.find_first_of("\t\n\x1b\x07\xff") == std::string::npos;
      bool seen = false;
      for (const std::string& command : commands) {
        auto args = Paste(command);
        EXPECT_FALSE(fs::exists(marker())) << command;
        if (!args) continue;  // a placeholder's "<" stopped the shell before it ran anything
        ASSERT_GE(args->size(), 2u) << command;
        EXPECT_TRUE((*args)[0] == "auth" || (*args)[0] == "project") << command;
        for (size_t i = 0; i + 1 < args->size(); ++i) {
          if ((*args)[i] == c.flag && (*args)[i + 1] == v) seen = true;
        }
      }
      EXPECT_EQ(seen, offered) << msg.substr(0, 400);
      if (!offered) {
        EXPECT_NE(msg.find("not written out to paste, as it holds a control character or is longer than 200 bytes: " +
                           c.where),
                  std::string::npos)
            << msg.substr(0, 600);
      }
      if (v == big) {
        // As an address it is written out once, cut with its length; as a project id not at all.
        if (c.flag != "--project") {
          EXPECT_NE(msg.find(std::to_string(big.size()) + " bytes)"), std::string::npos) << msg.substr(0, 600);
        }
        EXPECT_EQ(msg.find(std::string(300, 'a')), std::string::npos);
      }
    }
  }
}

// A login command names everything it needs: its token comes from standard input.
TEST(CommandWordTest, LoginCommandsReadTheToken) {
  RecordedAddresses logged;
  logged.LoginGatewayURL = "https://mine.example";
  const std::string msg =
      CredentialRefusal({"https://mine.example"}, logged, {.url = "https://agent.example", .named_by = kAuthFile})
          .Text();
  EXPECT_NE(msg.find("run `talmo auth login --gateway https://mine.example --token -`; only if you trust that address "
                     "with your token, run `talmo auth login --gateway https://agent.example --token -`"),
            std::string::npos)
      << msg;
  EXPECT_EQ(CommandWord("https://gw.example:8443/a-b_c.d/%2F@x+y=z,w"), "https://gw.example:8443/a-b_c.d/%2F@x+y=z,w");
  EXPECT_EQ(CommandWord("a~b"), "'a~b'");
  EXPECT_EQ(CommandWord("it's"), "'it'\\''s'");
  EXPECT_EQ(CommandWord(""), std::nullopt);
  EXPECT_EQ(CommandWord(std::string(kMaxCommandWord, 'a')), std::string(kMaxCommandWord, 'a'));
  EXPECT_EQ(CommandWord(std::string(kMaxCommandWord + 1, 'a')), std::nullopt);
}

}  // namespace
}  // namespace talmo::proofstate
