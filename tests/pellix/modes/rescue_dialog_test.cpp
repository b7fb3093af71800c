// Rescue after a provider failure: the classification table, the failed provider read from the
// error, and the picker of other models.
#include <gtest/gtest.h>

#include "active_models.h"
#include "pellix/modes/rescue_dialog.h"
#include "pellix/tui/styled.h"

namespace pellix::modes {
namespace {

using testing::ActiveModels;
using testing::modelRow;
namespace base = talmo::base;

std::vector<std::string> plainRescueDialog(const std::vector<std::string>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(tui::stripANSI(r));
  return out;
}

TEST(RescueClassification, FirstMatchingGroupDecides) {
  // The order of the checks matters: a request that is too large is ruled out first, then the
  // network group is tried, then the others. So "504 gateway timeout" counts as a network failure
  // and not as an unavailable provider.
  const struct {
    const char* err;
    const char* prefix;  // nullptr: no rescue
  } cases[] = {
      {"anthropic: HTTP 429: slow down", "rate limited: "},
      {"openai: http 401 unauthorized", "authentication failed: "},
      {"kimi: token expired", "authentication failed: "},
      {"google: status 403: Forbidden", "permission denied: "},
      {"openai: HTTP 503 service unavailable", "provider unavailable: "},
      {"openai: bad gateway", "provider unavailable: "},
      {"dial tcp: connection refused", "network failure: "},
      {"read: unexpected EOF", "network failure: "},
      // network comes first: a gateway timeout and a 403 with a timeout are network failures
      {"openai: 504 gateway timeout", "network failure: "},
      {"google: status 403: request timeout", "network failure: "},
      {"monthly quota exhausted", "rate limited: "},
      {"anthropic: http 400 invalid request", nullptr},
      // a request that was too large is compacted instead, whatever else the text holds
      {"openai: http 413 payload too large (timeout)", nullptr},
      {"request entity too large; rate limit", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = classifyRescueError(base::Error(c.err));
    if (c.prefix == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.err;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.err;
    // The reason is the group's prefix followed by the error text; the texts in this table are
    // short enough to be kept whole.
    EXPECT_EQ(*got, std::string(c.prefix) + c.err);
  }
  // A null error stands for no failure, so there is nothing to rescue.
  EXPECT_FALSE(classifyRescueError(nullptr).has_value());
}

TEST(RescueClassification, ReasonKeepsTheFirst140BytesAtACharacterStart) {
  const std::string longText = "  connection reset " + std::string(281, 'x') + "  ";
  const auto got = classifyRescueError(base::Error(longText));
  ASSERT_TRUE(got.has_value());
  // Blanks are trimmed before the cut: "connection reset " is 17 bytes and 123 more make 140.
  // Cutting first would leave 121. Neither the prefix nor the dots count towards the limit.
  EXPECT_EQ(*got, "network failure: " + std::string("connection reset ") + std::string(123, 'x') + "...");

  // Byte 140 falls inside a two-byte character: the cut moves back to its start.
  const std::string wide = std::string(139, 'a') + "é" + "tail";
  // The 139 letters fill bytes 0 to 138 and the é takes 139 and 140. A cut at 140 would split it,
  // so the text ends before byte 139.
  EXPECT_EQ(shortError(wide), std::string(139, 'a') + "...");
  EXPECT_EQ(shortError("  short  "), "short");
  // Bytes that start no character at all leave nothing to keep.
  EXPECT_EQ(shortError(std::string(200, '\x80')), "...");
}

TEST(RescueClassification, FailedProviderComesFromTheTextBeforeTheFirstColon) {
  const struct {
    const char* err;
    const char* want;
  } cases[] = {
      {"openai-codex: http 429", "openai-codex"}, {" anthropic : overloaded", "anthropic"},
      {"mistral: http 429", ""},                  {": anthropic: x", ""},
      {"ollama:down", "ollama"},                  {"no colon here", ""},
  };
  // The text before the first colon is trimmed and must be a provider name the function knows:
  // "mistral" gives an empty string. Later colons are not tried, so ": anthropic: x" gives one
  // too, and no blank is needed after the colon.
  for (const auto& c : cases) EXPECT_EQ(extractFailedProvider(base::Error(c.err)), c.want) << c.err;
}

TEST(RescueDialog, OffersOtherModelsWithoutTheCurrentIdAnywhere) {
  ActiveModels models({modelRow("anthropic", "claude-a"), modelRow("anthropic", "claude-b", "Claude B", true),
                       modelRow("openrouter", "claude-a"), modelRow("openai", "gpt-5", "GPT Five"),
                       modelRow("google", "gemini")});
  RescueDialog d;
  d.Open("claude-a", {"anthropic", "openai", "openrouter"}, "anthropic", "claude-a", "rate limited: x", "hello");
  std::vector<std::string> ids;
  for (const auto& m : d.view()) ids.push_back(m.provider + "/" + m.id);
  // Two of the five models remain. The id claude-a is dropped under openrouter as well as under
  // the provider that failed, and gemini is missing because google is not in the list passed to
  // Open.
  EXPECT_EQ(ids, (std::vector<std::string>{"anthropic/claude-b", "openai/gpt-5"}));
  const auto rows = plainRescueDialog(d.Render(90, tui::DarkTheme()));
  EXPECT_TRUE(rows[0].starts_with("── rescue turn — anthropic/claude-a failed ─")) << rows[0];
  EXPECT_EQ(rows[1], "  rate limited: x");
  EXPECT_EQ(rows[2], "retry this turn with another model (↑/↓, enter, esc to cancel) - type to filter");
  // Both names start after 46 columns, since a model without the reasoning mark has a blank in its
  // place. The cursor's row takes 46 + 8 = 54 columns and is padded to 90; the other row is not.
  EXPECT_EQ(rows[3], "   anthropic  claude-b                     ✦  Claude B" + std::string(90 - 54, ' '));
  EXPECT_EQ(rows[4], "   openai     gpt-5                           GPT Five");

  // Typing narrows the list and sends the cursor back to the first row.
  d.HandleKey(tui::Key{.Kind = tui::KeyDown});
  EXPECT_EQ(d.cursor(), 1);
  for (char c : std::string("FIVE")) d.HandleKey(tui::Key{.Kind = tui::KeyRune, .Rune = static_cast<char32_t>(c)});
  // "FIVE" matches the display name "GPT Five" whatever its case; the id gpt-5 does not contain
  // it.
  ASSERT_EQ(d.view().size(), 1u);
  EXPECT_EQ(d.cursor(), 0);
  EXPECT_EQ(plainRescueDialog(d.Render(90, tui::DarkTheme()))[2], "filter: FIVE (1 match)");
  const auto act = d.HandleKey(tui::Key{.Kind = tui::KeyEnter});
  EXPECT_TRUE(act.Select);
  EXPECT_EQ(act.Provider, "openai");
  EXPECT_EQ(act.Model, "gpt-5");
  // The prompt given to Open comes back unchanged with the choice, so the caller can send the same
  // turn to the new model.
  EXPECT_EQ(act.Prompt, "hello");
  EXPECT_FALSE(d.Active());
}

TEST(RescueDialog, NothingElseLoggedInShowsTheLoginHintAndEnterChoosesNothing) {
  ActiveModels models({modelRow("anthropic", "claude-a")});
  RescueDialog d;
  d.Open("claude-a", {"anthropic"}, "", "", "", "p");
  // failedAt joins provider and model with a slash, so two empty names give "/". The header
  // checked below then leaves out the "failed" part.
  EXPECT_EQ(d.failedAt(), "/");
  const auto rows = plainRescueDialog(d.Render(60, tui::DarkTheme()));
  // Header, hint, message and rule: an empty reason adds no row, so the message is at index 2.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_TRUE(rows[0].starts_with("── rescue turn ─")) << rows[0];
  EXPECT_EQ(rows[2], "  no other models available — log in to another provider with /login");
  d.HandleKey(tui::Key{.Kind = tui::KeyPageDown});  // ignored
  EXPECT_TRUE(d.Active());
  // Enter on an empty list selects nothing but still closes the dialog.
  EXPECT_FALSE(d.HandleKey(tui::Key{.Kind = tui::KeyEnter}).Select);
  EXPECT_FALSE(d.Active());
}

TEST(RescueDialog, WindowOfTwelveWithoutACounter) {
  std::vector<provider::Model> rows;
  // Counting from 100 gives each id three digits, so text order equals number order and m108 is
  // the row at index 8.
  for (int i = 0; i < 20; ++i) rows.push_back(modelRow("p", "m" + std::to_string(100 + i)));
  ActiveModels models(rows);
  RescueDialog d;
  // The current id is empty and excludes no model, so all 20 rows are listed.
  d.Open("", {"p"}, "q", "x", "", "p");
  for (int i = 0; i < 19; ++i) d.HandleKey(tui::Key{.Kind = tui::KeyDown});
  const auto out = plainRescueDialog(d.Render(60, tui::DarkTheme()));
  // header, hint, 12 rows, the "above" line, rule
  ASSERT_EQ(out.size(), 16u);
  // The cursor is on the last row, 19. The window is kept full instead of running past the end, so
  // it starts at 20 - 12 = 8 and shows m108 to m119. Nothing is below, so that line is left out.
  EXPECT_NE(out[2].find("m108"), std::string::npos);
  EXPECT_EQ(out[14], "   ... 8 more above");
}

}  // namespace
}  // namespace pellix::modes
