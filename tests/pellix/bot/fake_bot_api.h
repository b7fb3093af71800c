// A fake Telegram Bot API on 127.0.0.1: getMe, a getUpdates queue that answers at once when
// updates are waiting and otherwise holds the poll briefly, sendMessage and sendChatAction
// recorded, getFile and file downloads, photo and document uploads, and scripted poll failures.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/fake_http_server.h"

namespace pellix::testing {

namespace ts = talmo::testsupport;

inline constexpr const char* kToken = "123456789:AAbbCCddEEffGGhhIIjjKK";

struct SentMessage {
  int64_t chat_id = 0;
  std::string text;
  int64_t reply_to = 0;
};

// The JSON of one update with a text message.
inline std::string TextUpdate(int64_t id, int64_t user, const std::string& text, const std::string& chat_type = "private",
                              bool is_bot = false, const std::string& key = "message") {
  talmo::base::json::Writer w;
  w.BeginObject();
  w.Key("update_id");
  w.Int(id);
  w.Key(key);
  w.BeginObject();
  w.Key("message_id");
  w.Int(id * 10);
  w.Key("from");
  w.BeginObject();
  w.Key("id");
  w.Int(user);
  w.Key("is_bot");
  w.Bool(is_bot);
  w.Key("username");
  w.String("user" + std::to_string(user));
  w.EndObject();
  w.Key("chat");
  w.BeginObject();
  w.Key("id");
  w.Int(user);
  w.Key("type");
  w.String(chat_type);
  w.EndObject();
  w.Key("date");
  w.Int(1700000000);
  w.Key("text");
  w.String(text);
  w.EndObject();
  w.EndObject();
  return w.str();
}

class FakeBotAPI {
 public:
  FakeBotAPI() : server_(ts::FakeHttpServer::Start()) {
    const std::string base = std::string("/bot") + kToken;
    server_->On("GET", base + "/getMe",
                {ts::Reply::Json(200, R"({"ok":true,"result":{"id":999,"is_bot":true,"first_name":"Bot","username":"testbot"}})")});
    server_->On("GET", base + "/getUpdates", [this](const ts::RecordedRequest& r) { return Updates(r); });
    server_->On("POST", base + "/sendMessage", [this](const ts::RecordedRequest& r) {
      auto v = talmo::base::json::Parse(r.body);
      SentMessage m;
      if (v) {
        m.chat_id = v->value("chat_id", int64_t{0});
        m.text = v->value("text", std::string());
        m.reply_to = v->value("reply_to_message_id", int64_t{0});
      }
      {
        std::lock_guard lk(mu_);
        sent_.push_back(m);
      }
      cv_.notify_all();
      return ts::Reply::Json(200, R"({"ok":true,"result":{}})");
    });
    server_->On("POST", base + "/sendChatAction", {ts::Reply::Json(200, R"({"ok":true,"result":true})")});
    server_->On("GET", base + "/getFile", [](const ts::RecordedRequest& r) {
      const bool doc = r.target.find("file_id=doc") != std::string::npos;
      return ts::Reply::Json(200, std::string(R"({"ok":true,"result":{"file_id":"x","file_path":")") +
                                      (doc ? "documents/d.bin" : "photos/p.PNG") + "\"}}");
    });
    server_->On("GET", std::string("/file/bot") + kToken + "/photos/p.PNG", {ts::Reply::Text(200, "PNGDATA")});
    server_->On("GET", std::string("/file/bot") + kToken + "/documents/d.bin", {ts::Reply::Text(200, "DOCDATA")});
    server_->On("POST", base + "/sendPhoto", {ts::Reply::Json(200, R"({"ok":true})")});
    server_->On("POST", base + "/sendDocument", {ts::Reply::Json(400, R"({"ok":false,"description":"bad"})")});
  }

  std::string url() const { return server_->url(); }
  ts::FakeHttpServer& server() { return *server_; }

  void Push(std::string update_json) {
    {
      std::lock_guard lk(mu_);
      pending_.push_back(std::move(update_json));
    }
    cv_.notify_all();
  }
  // The next `n` polls fail with an empty 502 answer.
  void FailPolls(int n) {
    std::lock_guard lk(mu_);
    failures_ = n;
  }
  int Polls() {
    std::lock_guard lk(mu_);
    return polls_;
  }
  std::vector<SentMessage> Sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }
  // Waits until `n` messages were sent (true) or ten seconds passed.
  bool WaitSent(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return sent_.size() >= n; });
  }
  // Waits until `n` polls were answered.
  bool WaitPolls(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return polls_ >= n; });
  }
  // Waits until the poll queue is empty and one more poll came in (every pushed update handled
  // and its offset saved).
  bool WaitDrained() {
    std::unique_lock lk(mu_);
    const int seen = polls_;
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return pending_.empty() && polls_ > seen; });
  }

 private:
  ts::Reply Updates(const ts::RecordedRequest&) {
    std::unique_lock lk(mu_);
    ++polls_;
    cv_.notify_all();
    if (failures_ > 0) {
      --failures_;
      return ts::Reply::Json(502, "");
    }
    // A short long-poll: answer as soon as something is queued.
    cv_.wait_for(lk, std::chrono::milliseconds(200), [&] { return !pending_.empty(); });
    std::string body = R"({"ok":true,"result":[)";
    for (size_t i = 0; i < pending_.size(); ++i) body += (i ? "," : "") + pending_[i];
    pending_.clear();
    body += "]}";
    return ts::Reply::Json(200, body);
  }

  std::unique_ptr<ts::FakeHttpServer> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> pending_;
  std::vector<SentMessage> sent_;
  int failures_ = 0;
  int polls_ = 0;
};

}  // namespace pellix::testing
