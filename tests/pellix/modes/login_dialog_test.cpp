// The login dialog: provider order and paging, the status block, the steps and their keys.
#include <gtest/gtest.h>

#include <functional>

#include "base/fs.h"
#include "pellix/modes/login_dialog.h"
#include "pellix/provider/auth/store.h"
#include "pellix/provider/catalog.h"
#include "pellix/tui/styled.h"

namespace pellix::modes {
namespace {

namespace auth = provider::auth;
namespace fs = talmo::base::fs;

// Feeds the login dialog single keys and compares its state and its rendered rows, stripped of
// colour escapes, with the expected text; no session or terminal takes part. The dialog tests open
// it on a temporary home directory, whose "auth.json" holds the credentials of the case, and then
// walk it from the method step over the provider step to waiting, where a key or code is typed.
// Login results and setup notes are pushed in by direct calls, as the surrounding flows would do.
// Several tests reuse one dialog and rely on Open to put it back at the first step. The provider
// lists are checked without a dialog, through providersForMethod.
std::vector<std::string> plainLoginDialog(const std::vector<std::string>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(tui::stripANSI(r));
  return out;
}

tui::Key keyLoginDialog(tui::KeyKind k) { return tui::Key{.Kind = k}; }

// Puts label and id side by side, as in "Kimi Code kimi", so that one comparison covers both the
// order by label and the id that belongs to each label.
std::vector<std::string> labels(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) out.push_back(provider::ProviderLabel(id) + " " + id);
  return out;
}

// A home whose "auth.json" holds what `fill` stores.
struct Home {
  fs::TempDir dir{"login-dialog"};
  // The store lives for the constructor alone; the dialog later gets just the path and reads the
  // file for itself. Without `fill` no credential is stored, which is the case of a user who has
  // not logged in.
  explicit Home(const std::function<void(auth::Store&)>& fill = {}) {
    auth::Store store(dir.path() / "auth.json");
    if (fill) fill(store);
  }
  std::string path() const { return dir.path().string(); }
};

auth::OAuthToken token() { return auth::OAuthToken{.AccessToken = "t"}; }

TEST(LoginProviders, OrderOfBothListsByLabel) {
  EXPECT_EQ(labels(providersForMethod("oauth")),
            (std::vector<std::string>{"Anthropic (Claude Pro/Max) anthropic", "GitHub Copilot github-copilot",
                                      "Kimi Code kimi", "OpenAI Codex (ChatGPT Plus/Pro) openai-codex"}));
  // The order is by the bytes of the labels and not by id: "zai" stands before "xai" because the
  // capital Z of "Z.AI" sorts before the small x of "xAI".
  const std::vector<std::string> apikey{
      "amazon-bedrock", "anthropic",       "azure-openai-responses", "cerebras",
      "cloudflare-ai-gateway", "cloudflare-workers-ai", "deepseek", "fireworks",
      "github-copilot", "google",          "google-vertex",          "groq",
      "huggingface",    "kimi",            "minimax",                "minimax-cn",
      "mistral",        "moonshotai",      "moonshotai-cn",          "openai",
      "opencode",       "opencode-go",     "openrouter",             "together",
      "vercel-ai-gateway", "xiaomi",       "xiaomi-token-plan-ams",  "xiaomi-token-plan-cn",
      "xiaomi-token-plan-sgp", "zai",      "xai"};
  EXPECT_EQ(providersForMethod("apikey"), apikey);
}

TEST(LoginProviders, UserDefinedProvidersJoinTheKeyListByLabelOnce) {
  // Two of the three names are new and "groq" is built in, so the 31 built-in key providers become
  // 33.
  provider::SetCustomProviders({{"acme-llm", {}}, {"groq", {}}, {"zz-local", {}}});
  const auto ids = providersForMethod("apikey");
  // The custom list is global state. It is emptied before the first assertion, because a failing
  // ASSERT returns at once and would leave the names behind for later tests in this process.
  provider::SetCustomProviders({});
  ASSERT_EQ(ids.size(), 33u);
  EXPECT_EQ(ids.front(), "acme-llm");                      // "Acme Llm" before "Amazon Bedrock"
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "groq"), 1);  // already a built-in
  EXPECT_EQ(ids[31], "zz-local");                           // after "Z.AI", before "xAI"
  EXPECT_EQ(ids.back(), "xai");
}

TEST(LoginDialog, ProviderListPagesByEightWithACounter) {
  Home home;
  LoginDialog d;
  d.Open(home.path());
  // A newly opened dialog has the api key row selected, so Enter alone chooses that method; the
  // subscription row is one Down below it.
  d.HandleKey(keyLoginDialog(tui::KeyEnter));  // api key
  ASSERT_EQ(d.step(), loginStep::provider);
  const tui::Theme& th = tui::DarkTheme();
  // The counter is the cursor plus one, and the page is the block of eight that holds the cursor.
  // With 31 providers, cursor 24 opens the last page, which has 31 - 24 = 7 rows.
  const struct {
    int cursor;
    size_t rows;
    const char* counter;
  } pages[] = {{0, 8, "  (1/31)"}, {8, 8, "  (9/31)"}, {16, 8, "  (17/31)"}, {24, 7, "  (25/31)"}, {30, 7, "  (31/31)"}};
  int at = 0;
  for (const auto& p : pages) {
    // The dialog keeps its cursor from one table entry to the next, so `at` keeps count of the
    // Downs sent so far and the entries must stand in rising order.
    while (at < p.cursor) {
      d.HandleKey(keyLoginDialog(tui::KeyDown));
      ++at;
    }
    const auto out = plainLoginDialog(d.Render(60, th));
    // header, hint, the rows, counter, rule (no status block: nothing stored)
    ASSERT_EQ(out.size(), p.rows + 4) << p.cursor;
    EXPECT_EQ(out[out.size() - 2], p.counter);
  }
  // A page key moves the cursor by eight and stops at the ends: PageDown on the last row stays at
  // 30, and PageUp then gives 30 - 8 = 22.
  d.HandleKey(keyLoginDialog(tui::KeyPageDown));
  EXPECT_EQ(d.cursor(), 30);
  d.HandleKey(keyLoginDialog(tui::KeyPageUp));
  EXPECT_EQ(d.cursor(), 22);
  // From 22 the four presses give 14, 6, 0 and 0: the third is cut off at the first row and the
  // fourth changes nothing.
  for (int i = 0; i < 4; ++i) d.HandleKey(keyLoginDialog(tui::KeyPageUp));
  EXPECT_EQ(d.cursor(), 0);

  // Four subscription providers: no paging, no counter.
  d.Open(home.path());
  d.HandleKey(keyLoginDialog(tui::KeyDown));
  d.HandleKey(keyLoginDialog(tui::KeyEnter));
  const auto out = plainLoginDialog(d.Render(60, th));
  ASSERT_EQ(out.size(), 7u);
  EXPECT_TRUE(out[0].starts_with("── login - oauth ")) << out[0];
  // The selected row is padded to the full width of 60; two spaces and the 26 columns of the label
  // make the 28 taken off. The unselected row below has no padding.
  EXPECT_EQ(out[2], "  Anthropic (Claude Pro/Max)" + std::string(60 - 28, ' '));
  EXPECT_EQ(out[5], "  OpenAI Codex (ChatGPT Plus/Pro)");
}

TEST(LoginDialog, StatusBlockCases) {
  // Every call has a home and a dialog of its own, so no credential carries over from one case to
  // the next. The block is rendered by itself, without the header and the list around it.
  const auto blockOf = [](const std::function<void(auth::Store&)>& fill) {
    Home home(fill);
    LoginDialog d;
    d.Open(home.path());
    return plainLoginDialog(d.renderStatusLines(tui::DarkTheme()));
  };
  // Nothing stored, or only providers outside the seven main ids: no block.
  EXPECT_TRUE(blockOf({}).empty());
  EXPECT_TRUE(blockOf([](auth::Store& s) { ASSERT_TRUE(s.SetAPIKey("groq", "k")); }).empty());

  // An OpenAI token alone is the Codex subscription; OpenAI itself is not logged in.
  EXPECT_EQ(blockOf([](auth::Store& s) { ASSERT_TRUE(s.SetOAuth("openai", token())); }),
            (std::vector<std::string>{"  – Anthropic (Claude Pro/Max): not logged in", "  – OpenAI: not logged in",
                                      "  ✓ OpenAI Codex (ChatGPT Plus/Pro): subscription",
                                      "  – Kimi Code: not logged in", "  – DeepSeek: not logged in",
                                      "  – Google (Gemini API key): not logged in",
                                      "  – GitHub Copilot: not logged in", ""}));

  // A main id logged in brings the other key providers with a status after the seven.
  const auto block = blockOf([](auth::Store& s) {
    ASSERT_TRUE(s.SetAPIKey("anthropic", "k"));
    ASSERT_TRUE(s.SetAPIKey("xai", "k"));
    ASSERT_TRUE(s.SetAPIKey("groq", "k"));
  });
  // Seven main rows, Groq, xAI and the closing blank row make ten. The two extra rows are ordered
  // by label, although xai was stored first.
  ASSERT_EQ(block.size(), 10u);
  EXPECT_EQ(block[0], "  ✓ Anthropic (Claude Pro/Max): api key");
  EXPECT_EQ(block[7], "  ✓ Groq: api key");
  EXPECT_EQ(block[8], "  ✓ xAI: api key");

  // An unreadable credential file hides the block; the dialog still opens.
  Home bad;
  ASSERT_TRUE(fs::WriteFileAtomic(bad.dir.path() / "auth.json", "{not json", 0600));
  LoginDialog d;
  d.Open(bad.path());
  EXPECT_TRUE(d.renderStatusLines(tui::DarkTheme()).empty());
  EXPECT_EQ(d.step(), loginStep::method);
}

TEST(LoginDialog, ConfiguredSuffixesForTheOtherMethod) {
  // Each credential is of the kind that the list under test does not offer: the kimi key is looked
  // for in the subscription list, the anthropic token in the api key list.
  Home home([](auth::Store& s) {
    ASSERT_TRUE(s.SetAPIKey("kimi", "k"));
    ASSERT_TRUE(s.SetOAuth("anthropic", token()));
  });
  LoginDialog d;
  d.Open(home.path());
  d.HandleKey(keyLoginDialog(tui::KeyDown));
  d.HandleKey(keyLoginDialog(tui::KeyEnter));  // subscription
  auto out = plainLoginDialog(d.Render(80, tui::DarkTheme()));
  EXPECT_NE(std::find(out.begin(), out.end(), "  Kimi Code  (api key configured)"), out.end());

  d.Open(home.path());
  d.HandleKey(keyLoginDialog(tui::KeyEnter));  // api key
  d.HandleKey(keyLoginDialog(tui::KeyDown));   // anthropic, second row
  out = plainLoginDialog(d.Render(80, tui::DarkTheme()));
  const std::string want = "  Anthropic (Claude Pro/Max)  (subscription configured)";
  // The header, the hint and the eight rows of the status block (seven providers and a blank) come
  // first, so the list starts at row 10 and anthropic, its second entry, is row 11. It is selected
  // and therefore padded to 80.
  EXPECT_EQ(out[11], want + std::string(80 - tui::visibleWidth(want), ' '));
}

TEST(LoginDialog, StepsKeysAndTheFlowsMoves) {
  Home home;
  LoginDialog d;
  EXPECT_FALSE(d.Active());
  d.Open(home.path());
  // The cursor does not wrap: Up on the first method stays at 0, and the second of the two Downs
  // stays at 1.
  d.HandleKey(keyLoginDialog(tui::KeyUp));
  EXPECT_EQ(d.cursor(), 0);
  d.HandleKey(keyLoginDialog(tui::KeyDown));
  d.HandleKey(keyLoginDialog(tui::KeyDown));
  EXPECT_EQ(d.cursor(), 1);
  d.HandleKey(keyLoginDialog(tui::KeyUp));
  d.HandleKey(keyLoginDialog(tui::KeyEnter));
  EXPECT_EQ(d.method(), "apikey");
  d.HandleKey(keyLoginDialog(tui::KeyDown));
  // Enter on a provider starts no login by itself. It returns an action that names the provider
  // and the kind of flow for the caller to start, and moves the dialog to waiting.
  const auto act = d.HandleKey(keyLoginDialog(tui::KeyEnter));
  EXPECT_TRUE(act.StartAPIKey);
  EXPECT_FALSE(act.StartOAuth);
  EXPECT_EQ(act.Provider, "anthropic");
  EXPECT_EQ(d.step(), loginStep::waiting);

  // Keys before the code field was first drawn are ignored.
  EXPECT_FALSE(d.hasCodeField());
  d.HandleKey(tui::Key{.Kind = tui::KeyRune, .Rune = U'z'});
  // The URL has 19 + 80 = 99 columns and is wrapped at 60 rather than cut, so the two rows joined
  // must give it back whole.
  d.ShowWaiting("http://127.0.0.1:1/" + std::string(80, 'u'));
  const auto out = plainLoginDialog(d.Render(60, tui::DarkTheme()));
  EXPECT_TRUE(d.hasCodeField());
  EXPECT_EQ(out[1], "open this URL in a browser:");
  EXPECT_EQ(out[2] + out[3], "http://127.0.0.1:1/" + std::string(80, 'u'));
  EXPECT_EQ(out[5], "or paste the api key here:");  // an API-key login takes a key
  EXPECT_EQ(out[6], "▌ ");
  // header, the blank padDialogFrame adds, "open this URL", two URL pieces, blank, paste line.
  EXPECT_EQ(d.CursorPos(60), (std::pair<int, int>{7, 2}));
  EXPECT_EQ(d.Cursor(60).mode, DialogCursor::At);
  EXPECT_EQ(d.Cursor(60).row, 7);

  const auto type = [&](const std::string& text) {
    for (char c : text) d.HandleKey(tui::Key{.Kind = tui::KeyRune, .Rune = static_cast<char32_t>(c)});
  };
  // Enter on an empty field submits nothing and leaves the dialog waiting, so typing can go on.
  EXPECT_TRUE(d.HandleKey(keyLoginDialog(tui::KeyEnter)).SubmitAPIKey.empty());
  type("sk-ab#c");
  // The key never shows on the screen; its length does.
  EXPECT_EQ(plainLoginDialog(d.Render(60, tui::DarkTheme()))[6], "▌ *******");
  // The column is the two of the "▌ " prompt plus the seven characters typed. After the submit it
  // is back at 2, which shows that the field was emptied.
  EXPECT_EQ(d.CursorPos(60), (std::pair<int, int>{7, 9}));
  const auto pasted = d.HandleKey(keyLoginDialog(tui::KeyEnter));
  EXPECT_EQ(pasted.SubmitAPIKey, "sk-ab#c");
  EXPECT_EQ(pasted.Provider, "anthropic");
  EXPECT_TRUE(pasted.SubmitCode.empty());
  EXPECT_EQ(d.CursorPos(60), (std::pair<int, int>{7, 2}));

  // A subscription login takes a code; Esc dismisses it, and says so, so that it takes no more.
  d.Open(home.path());
  d.HandleKey(keyLoginDialog(tui::KeyDown));
  d.HandleKey(keyLoginDialog(tui::KeyEnter));
  EXPECT_EQ(d.method(), "oauth");
  EXPECT_TRUE(d.HandleKey(keyLoginDialog(tui::KeyEnter)).StartOAuth);
  d.ShowWaiting("http://127.0.0.1:1/authorize");
  // This URL fits on one row, so the prompt is at row 4, one higher than with the two-row URL
  // above.
  EXPECT_EQ(plainLoginDialog(d.Render(60, tui::DarkTheme()))[4], "paste the authorization code (or full redirect URL / code#state):");
  type("ab#c");
  EXPECT_EQ(plainLoginDialog(d.Render(60, tui::DarkTheme()))[5], "▌ ab#c");  // a code is no secret kept
  const auto code = d.HandleKey(keyLoginDialog(tui::KeyEnter));
  EXPECT_EQ(code.SubmitCode, "ab#c");
  EXPECT_TRUE(code.SubmitAPIKey.empty());
  type("half");
  EXPECT_TRUE(d.HandleKey(keyLoginDialog(tui::KeyEscape)).Dismissed);
  EXPECT_FALSE(d.Active());
  d.Open(home.path());
  d.HandleKey(keyLoginDialog(tui::KeyEnter));
  d.HandleKey(keyLoginDialog(tui::KeyEnter));
  // The render that follows draws the code field. Without it the Enter below would be ignored, and
  // the empty result would say nothing about the leftover "half".
  d.ShowWaiting("u");
  (void)d.Render(60, tui::DarkTheme());
  EXPECT_EQ(d.HandleKey(keyLoginDialog(tui::KeyEnter)).SubmitAPIKey, "");  // nothing of the dismissed field is left

  d.ShowInfo("Amazon Bedrock setup", {"line one", "", "Docs:"});
  auto info = plainLoginDialog(d.Render(40, tui::DarkTheme()));
  EXPECT_TRUE(info[0].starts_with("── Amazon Bedrock setup ")) << info[0];
  EXPECT_EQ((std::vector<std::string>(info.begin() + 1, info.end() - 1)),
            (std::vector<std::string>{"line one", "", "Docs:", "", "press any key to close"}));
  // A note has no input field, so there is no position to give: the pair is -1, -1 and the cursor
  // is left to the editor.
  EXPECT_EQ(d.CursorPos(40), (std::pair<int, int>{-1, -1}));
  EXPECT_EQ(d.Cursor(40).mode, DialogCursor::Editor);

  d.ShowResult(false, "boom");
  info = plainLoginDialog(d.Render(40, tui::DarkTheme()));
  EXPECT_TRUE(info[0].starts_with("── login - failed ")) << info[0];
  EXPECT_EQ(info[1], "boom");
  d.HandleKey(tui::Key{.Kind = tui::KeyRune, .Rune = U'x'});
  EXPECT_FALSE(d.Active());
  // Late moves of the flows do not reopen a closed dialog.
  d.ShowResult(true, "");
  d.ShowWaiting("u");
  d.ShowInfo("t", {});
  EXPECT_FALSE(d.Active());
  EXPECT_TRUE(d.Render(40, tui::DarkTheme()).empty());
}

}  // namespace
}  // namespace pellix::modes
