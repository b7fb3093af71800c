// The Bot API client against a fake endpoint, bot.json, and the one-time pairing code.
#include "pellix/bot/telegram.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"
#include "fake_bot_api.h"
#include "support/fake_http_server.h"

namespace pellix::telegram {
namespace {

namespace ts = talmo::testsupport;
using pellix::testing::kToken;

TEST(UpdatesQuery, KeysSortedOffsetOnlyWhenSet) {
  // The escaped value is the JSON list ["message","edited_message"]. An offset of 0 counts as
  // unset and is left out of the query.
  EXPECT_EQ(UpdatesQuery(0, 30), "allowed_updates=%5B%22message%22%2C%22edited_message%22%5D&timeout=30");
  EXPECT_EQ(UpdatesQuery(42, 30),
            "allowed_updates=%5B%22message%22%2C%22edited_message%22%5D&offset=42&timeout=30");
}

class ClientTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, so the server has to stand before the client
  // that takes its URL.
  std::unique_ptr<ts::FakeHttpServer> srv_ = ts::FakeHttpServer::Start();
  Client client_{kToken, srv_->url()};
  // The token is part of every method's path, so the scripted routes are built from it.
  std::string base_ = std::string("/bot") + kToken;
};

TEST_F(ClientTest, RequestsAndFailureTexts) {
  // The replies are served in order. The second one has HTTP status 200 but "ok":false, so success
  // has to be read from the body and not from the status.
  srv_->On("POST", base_ + "/sendMessage", {ts::Reply::Json(200, R"({"ok":true,"result":{}})"),
                                            ts::Reply::Json(200, R"({"ok":false,"description":"Forbidden"})")});
  ASSERT_TRUE(client_.SendMessage(talmo::base::Context::Background(), 7, "hi <b>", 0));
  ASSERT_TRUE(srv_->Requests().size() == 1);
  EXPECT_EQ(srv_->Requests()[0].body, R"({"chat_id":7,"text":"hi \u003cb\u003e"})");
  EXPECT_EQ(srv_->Requests()[0].Header("Content-Type"), "application/json");
  auto second = client_.SendMessage(talmo::base::Context::Background(), 7, "x", 12);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "sendMessage: Forbidden");
  EXPECT_EQ(srv_->Requests()[1].body, R"({"chat_id":7,"text":"x","reply_to_message_id":12})");

  // An empty body holds no description to quote, so the first error falls back on the HTTP status.
  // The second reply has a description, and that is used.
  srv_->On("GET", base_ + "/getMe", {ts::Reply::Json(502, ""), ts::Reply::Json(200, R"({"ok":false,"description":"Unauthorized"})")});
  auto empty = client_.GetMe(talmo::base::Context::Background());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "getMe: empty response (status 502)");
  auto refused = client_.GetMe(talmo::base::Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "getMe: Unauthorized");

  // The server's words stay on the error's one line.
  srv_->On("POST", base_ + "/sendMessage",
           {ts::Reply::Json(200, R"({"ok":false,"description":"no\nFORGED: certified commit 0000\u001b[2J"})")});
  // The line break turns into the four visible characters \x0a and the escape byte into \x1b, so
  // the text can neither begin a new line nor steer a terminal.
  EXPECT_EQ(client_.SendMessage(talmo::base::Context::Background(), 7, "x", 0).error().Text(),
            "sendMessage: no\\x0aFORGED: certified commit 0000\\x1b[2J");
}

TEST_F(ClientTest, UpdatesDecodeEditedAndPhotos) {
  // The update also holds the key "unknown", which the decoder has to pass over without failing.
  srv_->On("GET", base_ + "/getUpdates",
           {ts::Reply::Json(200, R"({"ok":true,"result":[{"update_id":5,"edited_message":{"message_id":1,
             "from":{"id":3,"is_bot":false,"username":"u"},"chat":{"id":3,"type":"private"},"date":1,
             "caption":"c","photo":[{"file_id":"s","width":1,"height":1},{"file_id":"l","width":9,"height":9}],
             "document":{"file_id":"d","mime_type":"image/png"}},"unknown":1}]})")});
  auto ups = client_.GetUpdates(talmo::base::Context::Background(), 42, 30);
  ASSERT_TRUE(ups) << ups.error().Text();
  ASSERT_EQ(ups->size(), 1u);
  const Update& u = (*ups)[0];
  EXPECT_EQ(u.UpdateID, 5);
  // An edit fills only Edited, so code that looks at Message alone would miss it.
  ASSERT_FALSE(u.Message);
  ASSERT_TRUE(u.Edited);
  // The order of the photo sizes is kept, which puts the 9 by 9 version last.
  EXPECT_EQ(u.Edited->Photo.back().FileID, "l");
  EXPECT_EQ(u.Edited->Document->MimeType, "image/png");
  EXPECT_EQ(srv_->Requests()[0].target,
            base_ + "/getUpdates?allowed_updates=%5B%22message%22%2C%22edited_message%22%5D&offset=42&timeout=30");
}

// No error text carries the token: not a transport failure, not the API's own description.
TEST(ClientToken, NeverInErrors) {
  // Nothing is expected to listen on this port, so the request fails in the transport. The URL it
  // was for contains the token, which the error must not repeat.
  Client dead(kToken, "http://127.0.0.1:1");
  auto r = dead.GetMe(talmo::base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().find(kToken), std::string::npos) << r.error().Text();

  auto srv = ts::FakeHttpServer::Start();
  // The token is spliced in outside the raw string, so the server really echoes it back. The
  // client has to put <token> in its place.
  srv->On("GET", std::string("/bot") + kToken + "/getMe",
          {ts::Reply::Json(200, std::string(R"({"ok":false,"description":"bad token )") + kToken + "\"}")});
  srv->On("GET", std::string("/file/bot") + kToken + "/a.png", {ts::Reply::Text(404, "no")});
  Client c(kToken, srv->url());
  auto e = c.GetMe(talmo::base::Context::Background());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "getMe: bad token <token>");
  auto d = c.DownloadFile(talmo::base::Context::Background(), "a.png");
  ASSERT_FALSE(d);
  // The error names the file path and the status, not the request URL, which has the token in it.
  EXPECT_EQ(d.error().Text(), "download a.png: http 404");
}

// Records requests and answers each with the next scripted status.
class RecordingTransport : public talmo::base::http::Transport {
 public:
  std::vector<talmo::base::http::Request> requests;
  std::vector<talmo::base::http::Response> replies;
  talmo::base::Result<talmo::base::http::Response> RoundTrip(const talmo::base::Context&,
                                                             const talmo::base::http::Request& req) override {
    requests.push_back(req);
    // A test has to fill `replies` before the first request, since front() needs an element.
    auto r = replies.front();
    // The last reply is never removed, so it goes on answering any further requests.
    if (replies.size() > 1) replies.erase(replies.begin());
    return r;
  }
};

TEST(ClientUpload, NamesThePartAfterTheLastPathElement) {
  auto rt = std::make_shared<RecordingTransport>();
  // Each entry is status, headers, body. The blanks and line break around "too big" have to be
  // gone from the error text.
  rt->replies = {{200, {}, "{}"}, {413, {}, "  too big \n"}};
  Client client(kToken, "http://api.test", rt);
  auto saved = openFile;
  // No file is read from disk. The made-up content repeats the path it was given, which shows that
  // the full path is opened although only its last element is sent as the file name.
  openFile = [](const std::string& p) -> talmo::base::Result<std::string> { return "BYTES of " + p; };
  ASSERT_TRUE(client.SendPhoto(talmo::base::Context::Background(), 5, "/tmp/dir/shot.png", "look"));
  auto doc = client.SendDocument(talmo::base::Context::Background(), 5, "report.pdf", "");
  openFile = saved;
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().Text(), "sendDocument http 413: too big");
  ASSERT_EQ(rt->requests.size(), 2u);
  const auto& photo = rt->requests[0];
  EXPECT_EQ(photo.url, std::string("http://api.test/bot") + kToken + "/sendPhoto");
  const std::string ctype = photo.headers.Get("Content-Type").value_or("");
  ASSERT_TRUE(ctype.starts_with("multipart/form-data; boundary="));
  // The client picks the boundary, so the test takes it from the header, where the first "=" is
  // the one right after the word boundary.
  const std::string b = ctype.substr(ctype.find('=') + 1);
  // The body is compared byte for byte: each part opens with "--" and the boundary, and the last
  // boundary has "--" after it as well. Chat id and caption come before the file.
  EXPECT_EQ(photo.body, "--" + b + "\r\nContent-Disposition: form-data; name=\"chat_id\"\r\n\r\n5\r\n" +
                            "--" + b + "\r\nContent-Disposition: form-data; name=\"caption\"\r\n\r\nlook\r\n" +
                            "--" + b + "\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"shot.png\"\r\n" +
                            "Content-Type: application/octet-stream\r\n\r\nBYTES of /tmp/dir/shot.png\r\n--" + b +
                            "--\r\n");
  // An empty caption produces no part at all, instead of an empty one.
  EXPECT_EQ(rt->requests[1].body.find("name=\"caption\""), std::string::npos);
  EXPECT_NE(rt->requests[1].body.find("name=\"document\"; filename=\"report.pdf\""), std::string::npos);
  // A backslash separates path elements too, so a Windows path does not end up whole in the file
  // name.
  EXPECT_EQ(lastPathElem("C:\\a\\b.txt"), "b.txt");
  EXPECT_EQ(lastPathElem("plain"), "plain");
}

// The file sent is the one the send tools judged: its bytes go out, and a link put in its place
// (or in place of a directory on its path) after the check fails the send.
TEST(ClientUpload, SendsTheCheckedFileAndRefusesALinkSwappedIn) {
  namespace stdfs = std::filesystem;
  talmo::base::fs::TempDir tmp;
  // The temporary directory may itself be reached through a link, for which the send would be
  // refused, so the path is resolved first.
  const stdfs::path dir = stdfs::canonical(tmp.path());
  stdfs::create_directories(dir / "d");
  stdfs::create_directories(dir / "other");
  ASSERT_TRUE(talmo::base::fs::WriteFile(dir / "d" / "a.txt", "checked bytes"));
  ASSERT_TRUE(talmo::base::fs::WriteFile(dir / "secret.txt", "SECRET"));
  ASSERT_TRUE(talmo::base::fs::WriteFile(dir / "other" / "a.txt", "SECRET"));
  auto rt = std::make_shared<RecordingTransport>();
  // One reply is enough for every send here, so the request count shows whether a send got as far
  // as the transport.
  rt->replies = {{200, {}, "{}"}};
  Client client(kToken, "http://api.test", rt);
  const std::string path = (dir / "d" / "a.txt").string();
  ASSERT_TRUE(client.SendDocument(talmo::base::Context::Background(), 5, path, ""));
  ASSERT_EQ(rt->requests.size(), 1u);
  EXPECT_NE(rt->requests[0].body.find("\r\n\r\nchecked bytes\r\n"), std::string::npos) << rt->requests[0].body;

  stdfs::remove(dir / "d" / "a.txt");
  // Same path, but the last element is now a link to another file. It must not be followed, and
  // the error is the system's text for a link that may not be opened.
  stdfs::create_symlink(dir / "secret.txt", dir / "d" / "a.txt");
  auto linked = client.SendDocument(talmo::base::Context::Background(), 5, path, "");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Text(), "open " + path + ": too many levels of symbolic links");

  stdfs::remove_all(dir / "d");
  // Here the last element is an ordinary file and the directory above it is the link. A check of
  // the last element alone would let "other/a.txt" through.
  stdfs::create_directory_symlink(dir / "other", dir / "d");
  auto through = client.SendPhoto(talmo::base::Context::Background(), 5, path, "");
  ASSERT_FALSE(through);
  EXPECT_EQ(rt->requests.size(), 1u);  // nothing else went out
}

TEST(BotConfig, LoadSaveGolden) {
  talmo::base::fs::TempDir dir;
  const std::string home = dir.path().string();
  // No file yet gives an empty config rather than an error, unlike the broken JSON at the end.
  auto none = LoadConfig(home);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->BotToken, "");
  ASSERT_TRUE(SaveConfig(home, Config{}));
  // Fields that hold their defaults are not written, so a default config is just "{}".
  EXPECT_EQ(*talmo::base::fs::ReadFile(ConfigPath(home)), "{}");
  // The values are, in order, the token, user name, bot id, allowed user and last update id, as
  // the file below shows.
  Config c{"1:tok", "bot", 9, 77, 1234};
  ASSERT_TRUE(SaveConfig(home, c));
  EXPECT_EQ(*talmo::base::fs::ReadFile(ConfigPath(home)),
            "{\n  \"bot_token\": \"1:tok\",\n  \"bot_username\": \"bot\",\n  \"bot_id\": 9,\n"
            "  \"allowed_user_id\": 77,\n  \"last_update_id\": 1234\n}");
  // Owner read and write and nothing more, because the file holds the bot token.
  EXPECT_EQ(std::filesystem::status(ConfigPath(home)).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  int files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(home)) ++files;
  EXPECT_EQ(files, 1);  // no temporary file left
  auto back = LoadConfig(home);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->AllowedUserID, 77);
  EXPECT_EQ(back->LastUpdateID, 1234);
  ASSERT_TRUE(talmo::base::fs::WriteFile(ConfigPath(home), "{"));
  EXPECT_FALSE(LoadConfig(home));
}

TEST(Pairing, OneTimeCodeExpiresAndIsPrivate) {
  talmo::base::fs::TempDir dir;
  const std::string home = dir.path().string();
  // Expiry is measured on this clock, so the test decides when the code's lifetime is over.
  talmo::base::FakeClock clock(talmo::base::SysTime(std::chrono::seconds(1'700'000'000)));
  EXPECT_FALSE(ConsumePairingCode(home, "", clock));  // nothing pending
  auto code = IssuePairingCode(home, clock);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->size(), 8u);
  EXPECT_EQ(std::filesystem::status(PairingPath(home)).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_TRUE(PairingCodePending(home, clock));
  EXPECT_EQ(*CurrentPairingCode(home, clock), *code);  // start and run show the code setup showed
  // Wrong and empty tries do not use the code up; the right one is still accepted after them.
  EXPECT_FALSE(ConsumePairingCode(home, "WRONG123", clock));
  EXPECT_FALSE(ConsumePairingCode(home, "", clock));
  std::string lower = *code;
  // A code typed in lower case has to match. The cast to unsigned char is needed because tolower
  // is undefined for negative char values.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(ConsumePairingCode(home, lower, clock));
  EXPECT_FALSE(ConsumePairingCode(home, *code, clock));  // used up

  auto late = IssuePairingCode(home, clock);
  ASSERT_TRUE(late);
  // Moves by exactly the lifetime, so the end is exclusive: at that very moment the code no longer
  // counts.
  clock.Advance(kPairingCodeLifetime);
  EXPECT_FALSE(PairingCodePending(home, clock));
  EXPECT_FALSE(ConsumePairingCode(home, *late, clock));
  // With the old code expired, asking for the current one issues a new code instead of returning
  // the old.
  auto fresh = CurrentPairingCode(home, clock);
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *late);
  EXPECT_TRUE(ConsumePairingCode(home, *fresh, clock));
}

TEST(Pairing, StartCommandCode) {
  struct Case {
    const char* text;
    // nullopt means the text is no start command; an empty string means it is one but has no code
    // with it.
    std::optional<std::string> code;
  } cases[] = {
      {"/start ABC", "ABC"},         {"/start@testbot ABC extra", "ABC"}, {"/start", ""},
      {"  /start   XY  ", "XY"},     {"/start@testbot", ""},              {"/startle ABC", std::nullopt},
      {"hello /start ABC", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(StartCommandCode(c.text), c.code) << c.text;
}

}  // namespace
}  // namespace pellix::telegram
