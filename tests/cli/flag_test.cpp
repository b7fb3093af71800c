/*
 * Checks flag parsing by executing a whole command line and looking at where the values end up.
 * Tree binds one flag of each basic type to a plain field and records the positionals in the
 * handler; tests for further types add their flag to the same "run" command first. Most cases come
 * in tables, with a new Tree for each row because parsed values stay in the bound fields. Failures
 * are checked by exact message, and several also by the usage text printed after it.
 */
#include "cli/flag.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/text.h"
#include "cli/command.h"

namespace talmo::cli {
namespace {

using namespace std::chrono_literals;

// A root with one runnable child `run` carrying every flag type; the handler records positionals.
struct Tree {
  Command root{"prog", "test program"};
  Command* run = nullptr;
  std::string name = "def";
  bool verbose = false;
  int count = 7;
  std::chrono::nanoseconds wait = 2s;
  std::vector<std::string> tags = {"x"};
  // Starts empty, yet reads "g" when the flag is not given, because the default is written through
  // the bound pointer.
  std::string global;
  std::vector<std::string> positional;
  std::ostringstream out, err;

  Tree() {
    root.PersistentFlags().String(&global, "global", "g", "a persistent flag", "g");
    auto c = std::make_unique<Command>("run [args]", "run it");
    c->Flags().String(&name, "name", "def", "a name", "n");
    c->Flags().Bool(&verbose, "verbose", false, "talk more", "v");
    c->Flags().Int(&count, "count", 7, "how many", "c");
    c->Flags().Duration(&wait, "wait", 2s, "how long");
    c->Flags().StringList(&tags, "tag", {"x"}, "tags");
    c->handler = [this](Command&, const std::vector<std::string>& a) -> base::Result<void> {
      // Filled only when the handler runs, so after a failed parse an empty list shows that it was
      // never reached.
      positional = a;
      return {};
    };
    run = &root.AddCommand(std::move(c));
    root.SetOut(&out);
    root.SetErr(&err);
  }
  base::Result<void> Exec(std::vector<std::string> args) {
    root.SetArgs(std::move(args));
    return root.Execute();
  }
};

TEST(FlagParseTest, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string name;
    bool verbose;
    int count;
    std::vector<std::string> positional;
  };
  // A value may follow as the next word, after "=" or directly behind the shorthand. In "-vc 3"
  // the boolean v takes no value, so c is read from the same word and takes "3". After --count the
  // next word is the value even when it begins with a dash, as "-2" does. Only the first "="
  // splits, so "--name=b=c" gives "b=c".
  const Case cases[] = {
      {{"run", "--name", "a"}, "a", false, 7, {}},
      {{"run", "--name=b=c"}, "b=c", false, 7, {}},
      {{"run", "--name="}, "", false, 7, {}},
      {{"run", "--verbose"}, "def", true, 7, {}},
      {{"run", "--verbose=false"}, "def", false, 7, {}},
      {{"run", "-v", "-n", "s"}, "s", true, 7, {}},
      {{"run", "-n5"}, "5", false, 7, {}},
      {{"run", "-c=9"}, "def", false, 9, {}},
      {{"run", "-vc", "3"}, "def", true, 3, {}},
      {{"run", "p1", "--count", "-2", "p2"}, "def", false, -2, {"p1", "p2"}},
      {{"run", "--", "--name", "x", "-v"}, "def", false, 7, {"--name", "x", "-v"}},
      {{"--global", "run", "run", "x"}, "def", false, 7, {"x"}},  // "run" as the flag's value
      {{"run", "-"}, "def", false, 7, {"-"}},
  };
  for (const Case& c : cases) {
    Tree t;
    auto r = t.Exec(c.args);
    ASSERT_TRUE(r) << testing::PrintToString(c.args) << ": " << r.error().Text();
    EXPECT_EQ(t.name, c.name) << testing::PrintToString(c.args);
    EXPECT_EQ(t.verbose, c.verbose) << testing::PrintToString(c.args);
    EXPECT_EQ(t.count, c.count) << testing::PrintToString(c.args);
    EXPECT_EQ(t.positional, c.positional) << testing::PrintToString(c.args);
  }
}

TEST(FlagParseTest, ListsDurationsAndDefaults) {
  Tree t;
  ASSERT_TRUE(t.Exec({"run"}));
  EXPECT_EQ(t.tags, std::vector<std::string>{"x"});
  EXPECT_EQ(t.wait, 2s);
  // The list holds its default here, but Changed reports only flags that were given.
  EXPECT_FALSE(t.run->Changed("tag"));

  Tree u;
  // "a,b" is split at the comma and the later --tag=c appends to it instead of replacing it.
  ASSERT_TRUE(u.Exec({"run", "--tag", "a,b", "--tag=c", "--wait", "1m30s", "-g", "G"}));
  EXPECT_EQ(u.tags, (std::vector<std::string>{"a", "b", "c"}));  // the first use drops the default
  EXPECT_EQ(u.wait, 90s);
  EXPECT_EQ(u.global, "G");
  EXPECT_TRUE(u.run->Changed("tag"));
  // The value is formatted again from the stored 90 seconds, not echoed from the input.
  EXPECT_EQ(u.run->LookupFlag("wait")->ValueText(), "1m30s");
}

TEST(FlagParseTest, ErrorsAreReportedWithUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // A malformed word such as "---name" is refused for its syntax, not as an unknown flag, and an
  // unknown flag is named without its "=1". Bad values name the flag with its shorthand if it has
  // one: "-c, --count" but just "--wait".
  const Case cases[] = {
      {{"run", "--nope"}, "unknown flag: --nope"},
      {{"run", "--nope=1"}, "unknown flag: --nope"},
      {{"run", "---name"}, "bad flag syntax: ---name"},
      {{"run", "--=x"}, "bad flag syntax: --=x"},
      {{"run", "-z"}, "unknown shorthand flag: 'z' in -z"},
      {{"run", "--name"}, "flag needs an argument: --name"},
      {{"run", "-n"}, "flag needs an argument: 'n' in -n"},
      {{"run", "--count", "abc"},
       "invalid argument \"abc\" for \"-c, --count\" flag: strconv.ParseInt: parsing \"abc\": "
       "invalid syntax"},
      {{"run", "--verbose=maybe"},
       "invalid argument \"maybe\" for \"-v, --verbose\" flag: strconv.ParseBool: parsing "
       "\"maybe\": invalid syntax"},
      {{"run", "--wait", "5"},
       "invalid argument \"5\" for \"--wait\" flag: time: missing unit in duration \"5\""},
  };
  for (const Case& c : cases) {
    Tree t;
    auto r = t.Exec(c.args);
    ASSERT_FALSE(r) << testing::PrintToString(c.args);
    EXPECT_EQ(r.error().Text(), c.message);
    // Searching backwards from position 0 can match only at the start, so this tests a prefix and
    // leaves the rest of the usage text open.
    EXPECT_EQ(t.err.str().rfind("Error: " + c.message + "\nUsage:\n  prog run [args] [flags]\n", 0), 0u)
        << t.err.str();
    EXPECT_TRUE(t.positional.empty());
  }
}

TEST(FlagParseTest, LocalFlagHidesPersistentFlagOfSameName) {
  Tree t;
  std::string local = "unset";
  // The child declares a flag with the same name as the root's persistent one; lookup for this
  // command has to stop at the nearer flag.
  t.run->Flags().String(&local, "global", "local-default", "local one");
  ASSERT_TRUE(t.Exec({"run", "--global", "L"}));
  EXPECT_EQ(local, "L");
  EXPECT_EQ(t.global, "g");  // the root's persistent flag is untouched
  // The hidden persistent flag is not listed under Global Flags of that command.
  EXPECT_EQ(t.run->UsageText().find("a persistent flag"), std::string::npos);
}

TEST(FlagParseTest, Float64Values) {
  struct Case {
    std::string text;
    double value;
    std::string error;  // empty: accepted
  };
  // Only one sign is accepted and an exponent needs digits. "1e999" is a range error rather than
  // infinity.
  const Case cases[] = {
      {"0.5", 0.5, ""},
      {"+1e3", 1000, ""},
      {"-2", -2, ""},
      {"abc", 0, "strconv.ParseFloat: parsing \"abc\": invalid syntax"},
      {"1e", 0, "strconv.ParseFloat: parsing \"1e\": invalid syntax"},
      {"+-1", 0, "strconv.ParseFloat: parsing \"+-1\": invalid syntax"},
      {"", 0, "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"1e999", 0, "strconv.ParseFloat: parsing \"1e999\": value out of range"},
  };
  for (const Case& c : cases) {
    Tree t;
    // Differs from the flag's default, so that the check after a failed parse can tell a written
    // default from an untouched variable.
    double target = -1;
    t.run->Flags().Float64(&target, "ratio", 0.99, "a ratio");
    EXPECT_EQ(t.run->LookupFlag("ratio")->default_text, "0.99");
    auto r = t.Exec({"run", "--ratio", c.text});
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Text();
      EXPECT_EQ(target, c.value) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Text(), "invalid argument " + base::text::Quote(c.text) + " for \"--ratio\" flag: " + c.error);
      // A refused value leaves the default in place, not zero or a half-parsed number.
      EXPECT_EQ(target, 0.99) << c.text;
    }
  }
  Tree t;
  // With a null target the flag needs no variable and is still listed with its type and default.
  t.run->Flags().Float64(nullptr, "ratio", 0.99, "a ratio");
  EXPECT_NE(t.run->UsageText().find("--ratio float64   a ratio (default 0.99)"), std::string::npos)
      << t.run->UsageText();
}

// Fees and amounts: the whole unsigned 64-bit range, with strconv's base prefixes.
TEST(FlagParseTest, Uint64Values) {
  struct Case {
    std::string text;
    uint64_t value;
    std::string error;  // empty: accepted
  };
  // The first row is 2^64-1, and one more is out of range. A leading 0 means octal, so "017" is
  // 8+7=15. Any sign is a syntax error, even "+", and so is a prefix without digits.
  const Case cases[] = {
      {"18446744073709551615", UINT64_MAX, ""},
      {"0x1F", 31, ""},
      {"0b101", 5, ""},
      {"017", 15, ""},
      {"0", 0, ""},
      {"18446744073709551616", 0, "strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
      {"-1", 0, "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"+1", 0, "strconv.ParseUint: parsing \"+1\": invalid syntax"},
      {"12x", 0, "strconv.ParseUint: parsing \"12x\": invalid syntax"},
      {"0x", 0, "strconv.ParseUint: parsing \"0x\": invalid syntax"},
      {"", 0, "strconv.ParseUint: parsing \"\": invalid syntax"},
  };
  for (const Case& c : cases) {
    Tree t;
    uint64_t target = 9;
    t.run->Flags().Uint64(&target, "fee", 7, "a fee");
    auto r = t.Exec({"run", "--fee", c.text});
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Text();
      EXPECT_EQ(target, c.value) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Text(), "invalid argument " + base::text::Quote(c.text) + " for \"--fee\" flag: " + c.error);
      EXPECT_EQ(target, 7u) << c.text;
    }
  }
  Tree t;
  t.run->Flags().Uint64(nullptr, "fee", 7, "a fee");
  // "--fee uint64" has 12 characters in a column of 15, so three blanks of padding precede the
  // usual gap of three.
  EXPECT_NE(t.run->UsageText().find("--fee uint64      a fee (default 7)"), std::string::npos) << t.run->UsageText();
}

TEST(FlagParseTest, RequiredFlagsMustBeGivenBeforeTheHandlerRuns) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: the handler runs
  };
  // All missing flags are reported in one message, sorted by name and not by order of declaration.
  // "global" is among them although it belongs to the root.
  const Case cases[] = {
      {{"run", "x"}, "required flag(s) \"count\", \"global\", \"name\" not set"},
      {{"run", "--name", "a", "-g", "b"}, "required flag(s) \"count\" not set"},
      // An explicit empty value counts as given.
      {{"run", "--name=", "-g", "", "-c", "1", "x"}, ""},
  };
  for (const Case& c : cases) {
    Tree t;
    // Required is set on the registered flag itself, so it has to follow registration; the
    // persistent flag is looked up in the root's own set.
    t.run->Flags().Lookup("name")->required = true;
    t.run->Flags().Lookup("count")->required = true;
    t.root.PersistentFlags().Lookup("global")->required = true;
    auto r = t.Exec(c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(t.positional, std::vector<std::string>{"x"});
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
      EXPECT_TRUE(t.positional.empty());
      EXPECT_EQ(t.err.str().rfind("Error: " + c.error + "\n", 0), 0u) << t.err.str();
    }
  }
}

}  // namespace
}  // namespace talmo::cli
