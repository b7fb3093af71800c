// A tool server on 127.0.0.1 with a recorder that keeps every call, fake executables first on
// PATH, and a scratch working directory, plus a small HTTP client for its routes.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/time.h"
#include "supervisor/evidence_server/server.h"
#include "support/fake_exec.h"
#include "support/scoped_env.h"

namespace talmo::supervisor::evidence_server::testing {

// Shared by both ends: StartServer hands it to the server by default, and Send puts it in the
// Bearer header.
inline constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// 2025-03-14T09:15:02Z
inline base::SysTime CallTime() { return base::SysTime(std::chrono::seconds(1741943702)); }
// The text form of CallTime(), where the fixture's fake clock starts, so timestamps can be
// compared as plain strings.
inline constexpr const char* kCallTime = "2025-03-14T09:15:02Z";

struct Recorded {
  std::string kind;  // "event", "decision" or "artifact"
  std::string type;  // event type, decision id, artifact name
  std::string body;  // payload; decision and artifact fields joined by "|"
};

// Stands in for the session's recorder and is shared between the test and the server. A Record
// method whose error string is set fails before it stores anything, so All() holds successful
// calls only, in the order they arrived.
class FakeRecorder : public ArtifactRecorder {
 public:
  base::Result<bool> RecordArtifact(std::string_view name, std::string_view cls, std::string_view hash,
                                    int64_t size) override {
    if (!artifactError.empty()) return base::Fail(base::Error(artifactError));
    Add({"artifact", std::string(name), std::string(cls) + "|" + std::string(hash) + "|" + std::to_string(size)});
    return artifactListed;
  }
  base::Result<void> RecordDecision(std::string_view id, std::string_view timestamp, std::string_view eventType,
                                    std::string_view action, std::string_view input, std::string_view reason,
                                    std::string_view approver, bool allowed, std::string_view resources) override {
    if (!decisionError.empty()) return base::Fail(base::Error(decisionError));
    Add({"decision", std::string(id),
         std::string(timestamp) + "|" + std::string(eventType) + "|" + std::string(action) + "|" +
             std::string(input) + "|" + std::string(reason) + "|" + std::string(approver) + "|" +
             (allowed ? "true" : "false") + "|" + std::string(resources)});
    return {};
  }
  base::Result<void> RecordEvent(std::string_view type, std::string_view payload) override {
    if (!eventError.empty()) return base::Fail(base::Error(eventError));
    Add({"event", std::string(type), std::string(payload)});
    return {};
  }

  // Returns a copy made under the lock, so a test can walk through it while further calls are
  // being added.
  std::vector<Recorded> All() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // Waits until `n` records of `type` are there.
  void WaitFor(const std::string& type, size_t n = 1) {
    // Counts the matching records from the start, so one that arrived earlier satisfies the wait
    // at once. Only type is compared, not kind, which means a decision id or an artifact name can
    // be waited for as well.
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] {
      size_t seen = 0;
      for (const Recorded& r : calls_) seen += r.type == type ? 1 : 0;
      return seen >= n;
    });
  }
  // Set these before sending the call that should fail, as the Record methods read them without
  // taking mu_.
  std::string artifactError;
  bool artifactListed = false;  // what RecordArtifact says of the session's artifact list
  std::string decisionError;
  std::string eventError;

 private:
  void Add(Recorded r) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(r));
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Recorded> calls_;
};

struct Answer {
  int status = 0;
  std::string body;
  std::string contentType;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("PATH", fakes_.PathValue());
    env_.Chdir(work_.path());
  }
  void TearDown() override {
    // Stops the server while the recorder and the clock it was given still exist. The check covers
    // tests that never started one.
    if (server_) (void)server_->Stop();
  }

  // Options without a clock get the fixture's fake one, and a null rec means recorder_. A failed
  // assertion leaves only this helper, so the calling test carries on with port_ still 0.
  void StartServer(Options o = {}, std::string token = kToken, ArtifactRecorder* rec = nullptr) {
    if (o.Clock == nullptr) o.Clock = &clock_;
    server_ = New(rec != nullptr ? rec : &recorder_, std::move(token), std::move(o));
    auto addr = server_->Start();
    ASSERT_TRUE(addr.has_value()) << addr.error().Text();
    ASSERT_TRUE(addr->starts_with("127.0.0.1:")) << *addr;
    EXPECT_EQ(server_->Addr(), *addr);
    port_ = std::stoi(addr->substr(10));
  }

  Answer Send(const std::string& method, const std::string& path, const std::string& body = "",
              std::string auth = std::string("Bearer ") + kToken) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(std::chrono::seconds(60));
    httplib::Headers h;
    // An empty auth sends no Authorization header at all, which is not the same as sending a wrong
    // token.
    if (!auth.empty()) h.emplace("Authorization", auth);
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.headers = h;
    req.body = body;
    if (!body.empty()) req.set_header("Content-Type", "application/json");
    auto res = c.send(req);
    Answer a;
    if (!res) {
      // No HTTP status is negative, so -1 marks a request that got no response.
      a.status = -1;
      return a;
    }
    a.status = res->status;
    a.body = res->body;
    a.contentType = res->get_header_value("Content-Type");
    return a;
  }

  // POSTs {"tool": tool, "args": args} and returns the parsed answer (status 200 expected).
  base::json::Value Call(const std::string& tool, const std::string& args = "{}") {
    // args is pasted in as raw JSON and tool is not escaped, so args must be a complete JSON value
    // and tool must not contain quotes. With the default args, a tool named x sends
    // {"tool":"x","args":{}}.
    Answer a = Send("POST", "/tools/call", R"({"tool":")" + tool + R"(","args":)" + args + "}");
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.contentType, "application/json");
    EXPECT_TRUE(a.body.ends_with("}\n")) << a.body;
    auto v = base::json::Parse(a.body);
    EXPECT_TRUE(v.has_value()) << a.body;
    // Text that does not parse has already failed the check above. Returning a default Value
    // avoids dereferencing an empty result.
    return v ? *v : base::json::Value();
  }

  // Members are destroyed in reverse order: server_ goes before the recorder and clock it points
  // to, and env_ goes before the two directories it was set up with.
  base::fs::TempDir work_;
  testsupport::FakeExecDir fakes_;
  testsupport::ScopedEnv env_;
  base::FakeClock clock_{CallTime()};
  FakeRecorder recorder_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

}  // namespace talmo::supervisor::evidence_server::testing
