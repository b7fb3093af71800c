/*
 * Exercises the credential Store on real files in a temporary directory. The tests change
 * credentials through the setters and clearers, then look at the result from two sides: Load for
 * the parsed values, and the raw bytes, modes and directory entries for what reached the disk.
 * Store values on the same path share nothing but the file and its lock, which the last two tests
 * rely on with several processes and threads. Tests that write the file by hand must create its
 * directory first.
 */
#include "pellix/provider/auth/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"

namespace pellix::provider::auth {
namespace {

namespace fs = talmo::base::fs;
using std::chrono::seconds;

// A failed read comes back as the error text in angle brackets, so a comparison fails and prints
// the reason instead of dereferencing an empty result.
std::string Read(const std::filesystem::path& p) {
  auto t = fs::ReadFile(p);
  return t ? *t : "<" + t.error().Text() + ">";
}

// Uses lstat, so a symbolic link reports its own bits and not its target's. The mask drops the
// file type bits, and -1 can't equal any mode after masking.
int ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

base::SysTime At(int64_t unix_seconds) { return base::SysTime(seconds(unix_seconds)); }

// Members are initialised in declaration order, and home_ and file_ are built from tmp_, so tmp_
// must stay first. home_ is just a path here; nothing creates it until a test or the Store does.
class StoreTest : public ::testing::Test {
 protected:
  fs::TempDir tmp_{"auth-store"};
  std::filesystem::path home_ = tmp_.path() / "home" / "pellix";
  std::filesystem::path file_ = home_ / "auth.json";
};

TEST_F(StoreTest, MissingFileLoadsEmpty) {
  Store s(file_);
  auto c = s.Load();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(*c, Credentials{});
  for (const char* id : {"anthropic", "openai", "groq", ""}) EXPECT_EQ(c->Method(id), "") << id;
  EXPECT_FALSE(std::filesystem::exists(home_)) << "loading touches nothing";
}

TEST_F(StoreTest, FileFormGolden) {
  Store s(file_);
  OAuthToken t;
  t.AccessToken = "at<&>";
  t.RefreshToken = "rt";
  // 1767323045 is 2026-01-02T03:04:05Z. With 120 ms and an offset of 3600 s it is written as
  // 04:04:05.12+01:00, so both the fraction and the zone have to survive.
  t.Expiry = base::ZonedTime{At(1767323045) + std::chrono::milliseconds(120), 3600};
  t.AccountID = "acc";
  ASSERT_TRUE(s.SetOAuth("openai", t));
  ASSERT_TRUE(s.SetAPIKey("openai", "sk-1"));
  // No expiry is set, and the golden text shows it written as the zero time, not left out.
  ASSERT_TRUE(s.SetOAuth("kimi", OAuthToken{.AccessToken = "k"}));
  // Stored before "groq" but listed after it in the file: additional entries are written in key
  // order, not in order of insertion.
  ASSERT_TRUE(s.SetAPIKey("zeta", "z"));
  ASSERT_TRUE(s.SetAPIKey("groq", "g"));
  EXPECT_EQ(Read(file_), R"({
  "anthropic": {},
  "openai": {
    "api_key": "sk-1",
    "oauth": {
      "access_token": "at\u003c\u0026\u003e",
      "refresh_token": "rt",
      "expiry": "2026-01-02T04:04:05.12+01:00",
      "account_id": "acc"
    }
  },
  "kimi": {
    "oauth": {
      "access_token": "k",
      "expiry": "0001-01-01T00:00:00Z"
    }
  },
  "google": {},
  "deepseek": {},
  "github_copilot": {},
  "additional_api_key_creds": {
    "groq": {
      "api_key": "g"
    },
    "zeta": {
      "api_key": "z"
    }
  }
})");
  auto back = s.Load();
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->OpenAI.OAuth, t);
  EXPECT_FALSE(back->Kimi.OAuth->Expiry.has_value()) << "the zero time reads as no expiry";
  EXPECT_EQ(ModeOf(file_), 0600);
  EXPECT_EQ(ModeOf(home_), 0700);
  // Only the file and its lock file: no temporary file is left behind.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(home_)) names.push_back(e.path().filename());
  // directory_iterator gives no fixed order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"auth.json", "auth.json.lock"}));
}

TEST_F(StoreTest, ReadsLenientlyAndIgnoresUnknownKeys) {
  ASSERT_TRUE(fs::MkdirAll(home_));
  // "Anthropic" with a capital letter must still fill the anthropic slot, while "extra" and
  // "other" match no field and must not fail the load.
  ASSERT_TRUE(fs::WriteFile(file_, R"({"Anthropic":{"api_key":"a","extra":1},"kimi":{"oauth":{"access_token":"x"}},"other":true})"));
  auto c = Store(file_).Load();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Anthropic.APIKey, "a");
  ASSERT_TRUE(c->Kimi.OAuth);
  EXPECT_FALSE(c->Kimi.OAuth->Expiry) << "a missing expiry is no expiry";
  EXPECT_EQ(c->Method("kimi"), "oauth");
}

// One row: the steps, then the expected method of a provider and whether "additional_api_key_creds"
// is in the file.
TEST_F(StoreTest, SlotRules) {
  OAuthToken tok{.AccessToken = "tok"};
  struct Case {
    const char* name;
    // An ASSERT inside one of these lambdas returns from the lambda alone, so the checks in the
    // loop still run after a failed step. The lambdas hold tok by reference, which is why it is
    // declared before the table.
    std::function<void(Store&)> steps;
    const char* provider;
    const char* method;
    bool additional_key;
  };
  // The rows set two kinds of slot apart. The openai slot can hold a key and a token at once, with
  // the key taking precedence in Method; for anthropic and the additional entries, setting a token
  // drops the key. An additional entry left with neither disappears from the file.
  const std::vector<Case> cases = {
      {"openai key keeps the subscription token",
       [&](Store& s) { ASSERT_TRUE(s.SetOAuth("openai", tok)); ASSERT_TRUE(s.SetAPIKey("openai", "k")); },
       "openai", "apikey", false},
      {"clearing the openai key brings back oauth",
       [&](Store& s) {
         ASSERT_TRUE(s.SetOAuth("openai", tok));
         ASSERT_TRUE(s.SetAPIKey("openai", "k"));
         ASSERT_TRUE(s.ClearAPIKey("openai"));
       },
       "openai", "oauth", false},
      {"anthropic token removes its key",
       [&](Store& s) { ASSERT_TRUE(s.SetAPIKey("anthropic", "k")); ASSERT_TRUE(s.SetOAuth("anthropic", tok)); },
       "anthropic", "oauth", false},
      {"anthropic key removes its token",
       [&](Store& s) { ASSERT_TRUE(s.SetOAuth("anthropic", tok)); ASSERT_TRUE(s.SetAPIKey("anthropic", "k")); },
       "anthropic", "apikey", false},
      {"empty key for a new id writes no entry",
       [&](Store& s) { ASSERT_TRUE(s.SetAPIKey("groq", "")); }, "groq", "", false},
      {"empty key removes the last entry",
       [&](Store& s) { ASSERT_TRUE(s.SetAPIKey("groq", "k")); ASSERT_TRUE(s.SetAPIKey("groq", "")); },
       "groq", "", false},
      {"token replaces an entry's key",
       [&](Store& s) { ASSERT_TRUE(s.SetAPIKey("groq", "k")); ASSERT_TRUE(s.SetOAuth("groq", tok)); },
       "groq", "oauth", true},
      {"clearing the token of a token-only entry removes it",
       [&](Store& s) { ASSERT_TRUE(s.SetOAuth("groq", tok)); ASSERT_TRUE(s.ClearOAuth("groq")); },
       "groq", "", false},
      {"clearing the key of a key-only entry removes it",
       [&](Store& s) { ASSERT_TRUE(s.SetAPIKey("groq", "k")); ASSERT_TRUE(s.ClearAPIKey("groq")); },
       "groq", "", false},
      {"clear removes both of openai",
       [&](Store& s) {
         ASSERT_TRUE(s.SetOAuth("openai", tok));
         ASSERT_TRUE(s.SetAPIKey("openai", "k"));
         ASSERT_TRUE(s.Clear("openai"));
       },
       "openai", "", false},
      {"empty key on a built-in slot clears key and token",
       [&](Store& s) { ASSERT_TRUE(s.SetOAuth("kimi", tok)); ASSERT_TRUE(s.SetAPIKey("kimi", "")); },
       "kimi", "", false},
      {"other entries stay",
       [&](Store& s) {
         ASSERT_TRUE(s.SetAPIKey("groq", "k"));
         ASSERT_TRUE(s.SetAPIKey("xai", "x"));
         ASSERT_TRUE(s.Clear("groq"));
       },
       "xai", "apikey", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a directory of its own (case0, case1, ...), so its steps start without a file
    // and can't see an earlier row's credentials.
    Store s(home_ / ("case" + std::to_string(n++)) / "auth.json");
    c.steps(s);
    auto creds = s.Load();
    ASSERT_TRUE(creds) << creds.error().Text();
    EXPECT_EQ(creds->Method(c.provider), c.method);
    // Has must agree with Method: true exactly when the method is not empty.
    EXPECT_EQ(creds->Has(c.provider), std::string(c.method) != "");
    // Looks at the raw text because Load can't tell a missing map from an empty one. Once its last
    // entry goes, the key must vanish from the file and not stay as {}.
    EXPECT_EQ(Read(s.path()).find("additional_api_key_creds") != std::string::npos, c.additional_key);
  }
}

TEST_F(StoreTest, BuiltinIdAmongAdditionalEntries) {
  // A hand-edited file: the setters address the additional entry, the readers the slot.
  ASSERT_TRUE(fs::MkdirAll(home_));
  // The same id sits in both places with different keys, so the checks below can tell which one
  // the setter changed.
  ASSERT_TRUE(fs::WriteFile(file_, R"({"anthropic":{"api_key":"slot"},"additional_api_key_creds":{"anthropic":{"api_key":"extra"}}})"));
  Store s(file_);
  ASSERT_TRUE(s.SetAPIKey("anthropic", "new"));
  auto c = s.Load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Anthropic.APIKey, "slot");
  EXPECT_EQ(c->AdditionalAPIKeyCreds.at("anthropic").APIKey, "new");
}

TEST_F(StoreTest, ClearOfUnknownIdWritesNothingButClearRewrites) {
  ASSERT_TRUE(fs::MkdirAll(home_));
  const std::string original = R"({"anthropic":{"api_key":"a"}})";
  ASSERT_TRUE(fs::WriteFile(file_, original));
  Store s(file_);
  ASSERT_TRUE(s.ClearAPIKey("nobody"));
  ASSERT_TRUE(s.ClearOAuth("nobody"));
  // A byte comparison detects any rewrite: saving would indent the text and add the other slots,
  // as the Clear below does even for an id that has no entry.
  EXPECT_EQ(Read(file_), original);
  ASSERT_TRUE(s.Clear("nobody"));
  EXPECT_NE(Read(file_), original);
  // The rewrite must carry over credentials that the call did not concern.
  EXPECT_EQ(s.Load()->Anthropic.APIKey, "a");
}

TEST_F(StoreTest, DamagedFileIsNeverOverwritten) {
  ASSERT_TRUE(fs::MkdirAll(home_));
  // A lone brace is incomplete JSON, so parsing fails although the file itself can be read.
  ASSERT_TRUE(fs::WriteFile(file_, "{"));
  Store s(file_);
  auto loaded = s.Load();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().Text().starts_with("parse " + file_.string() + ": ")) << loaded.error().Text();
  OAuthToken tok{.AccessToken = "t"};
  // The braced list runs all five calls, in this order, before the loop looks at the first result.
  // Every kind of change must load first and give up on the parse error.
  for (auto r : {s.SetAPIKey("groq", "k"), s.SetOAuth("kimi", tok), s.Clear("groq"), s.ClearAPIKey("anthropic"),
                 s.ClearOAuth("anthropic")}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("parse ")) << r.error().Text();
  }
  EXPECT_EQ(Read(file_), "{");
}

TEST_F(StoreTest, LinksAtThePathAreReplacedNotFollowed) {
  ASSERT_TRUE(fs::MkdirAll(home_));
  const auto victim = tmp_.path() / "victim";
  // Holds valid JSON with a looser mode, so a write that went through the link would succeed and
  // show up as changed content.
  ASSERT_TRUE(fs::WriteFile(victim, "{}", 0644));
  std::filesystem::create_symlink(victim, file_);
  ASSERT_TRUE(Store(file_).SetAPIKey("groq", "secret"));
  EXPECT_EQ(Read(victim), "{}");
  EXPECT_FALSE(std::filesystem::is_symlink(file_));
  // The new file gets its own private mode and does not take over the target's 0644.
  EXPECT_EQ(ModeOf(file_), 0600);
}

TEST_F(StoreTest, ExistingDirectoryIsMadePrivate) {
  ASSERT_TRUE(fs::MkdirAll(home_, 0755));
  // mkdir's mode is narrowed by the umask, so chmod sets 0755 for certain. Otherwise the directory
  // might already be private and the test would prove nothing.
  ASSERT_EQ(::chmod(home_.c_str(), 0755), 0);
  ASSERT_TRUE(Store(file_).SetAPIKey("groq", "k"));
  EXPECT_EQ(ModeOf(home_), 0700);
}

TEST(OAuthTokenTest, ExpiresAMinuteEarly) {
  const base::SysTime now = At(1'800'000'000);
  auto expiring_in = [&](seconds d) {
    OAuthToken t{.AccessToken = "a"};
    t.Expiry = base::ZonedTime{now + d, 0};
    return t;
  };
  // Still 30 s before its expiry, yet it counts as expired; with 120 s left it does not. This
  // leaves time for a request made with the token to finish.
  EXPECT_TRUE(expiring_in(seconds(30)).Expired(now));
  EXPECT_TRUE(expiring_in(seconds(-5)).Expired(now));
  EXPECT_FALSE(expiring_in(seconds(120)).Expired(now));
  // A token without an expiry does not expire.
  EXPECT_FALSE(OAuthToken{.AccessToken = "a"}.Expired(now));
  // The earliest time there is must not underflow.
  OAuthToken oldest{.AccessToken = "a"};
  // Taking a margin off this value would overflow the signed count, and a result wrapped into the
  // far future would make the token look valid.
  oldest.Expiry = base::ZonedTime{base::SysTime::min(), 0};
  EXPECT_TRUE(oldest.Expired(now));
}

// Load-modify-save in separate processes: every process's entries survive, because each change
// is made under the file lock against what the others wrote.
TEST_F(StoreTest, ConcurrentProcessesLoseNothing) {
  constexpr int kProcs = 4;
  constexpr int kEach = 15;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Built after the fork, so each child opens the file and the lock for itself and inherits no
      // Store from the parent.
      Store s(file_);
      // Failures are counted and passed on through the exit code, because a gtest failure recorded
      // in the child stays in the child's memory. Leaving with _exit keeps the child from
      // returning into the test runner and running the remaining tests a second time.
      int failed = 0;
      for (int i = 0; i < kEach; ++i) {
        if (!s.SetAPIKey("p" + std::to_string(p) + "-" + std::to_string(i), "k")) ++failed;
      }
      ::_exit(failed == 0 ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal fails WIFEXITED, so a crash is not mistaken for exit code 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto c = Store(file_).Load();
  ASSERT_TRUE(c) << c.error().Text();
  // 4 processes with 15 distinct ids each give 60 entries; a smaller number means that one save
  // overwrote another's.
  EXPECT_EQ(c->AdditionalAPIKeyCreds.size(), size_t{kProcs * kEach});
}

// The same between two Store values of one process (the run setup and the login manager each
// build their own).
TEST_F(StoreTest, ConcurrentStoresInOneProcessLoseNothing) {
  constexpr int kEach = 20;
  {
    // std::jthread joins when it is destroyed, so the end of this block waits for all writers
    // before the file is loaded.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 3; ++t) {
      // t is captured by value, since the loop goes on changing it while the threads run.
      threads.emplace_back([this, t] {
        Store s(file_);
        for (int i = 0; i < kEach; ++i) ASSERT_TRUE(s.SetAPIKey("t" + std::to_string(t) + "-" + std::to_string(i), "k"));
      });
    }
  }
  EXPECT_EQ(Store(file_).Load()->AdditionalAPIKeyCreds.size(), size_t{3 * kEach});
}

}  // namespace
}  // namespace pellix::provider::auth
