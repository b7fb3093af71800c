/*
 * Exercises the client wrappers by tracing which inner client answered a call. The stub puts its
 * token in the start event's model field and TokenOf reads it back, so a wrapper that forwards
 * shows the inner token, while one that swaps its client shows a new one.
 */
#include "pellix/provider/wrappers.h"

#include <gtest/gtest.h>

namespace pellix::provider {
namespace {

namespace base = talmo::base;

// Answers every call with a closed queue holding one start event naming the token it was built for.
class TokenClient : public Client {
 public:
  explicit TokenClient(std::string token) : token_(std::move(token)) {}
  std::string Name() const override { return "anthropic"; }
  base::Result<EventQueue> Stream(const base::Context&, const Request&) override {
    // One slot of capacity lets the event be queued before a reader exists; it stays readable
    // after Close.
    auto q = std::make_shared<base::Channel<Event>>(1);
    q->Send(EventStart{token_, "anthropic"});
    q->Close();
    return q;
  }

 private:
  std::string token_;
};

std::string TokenOf(Client& c) {
  auto q = c.Stream(base::Context::Background(), Request{});
  EXPECT_TRUE(q.has_value());
  auto ev = (*q)->Receive();
  return std::get<EventStart>(*ev).model;
}

TEST(UnimplementedClient, FailsWithItsHint) {
  UnimplementedClient c("azure-openai-responses", "set AZURE_OPENAI_BASE_URL");
  EXPECT_EQ(c.Name(), "azure-openai-responses");
  auto q = c.Stream(base::Context::Background(), Request{});
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().Text(),
            "provider \"azure-openai-responses\" not yet implemented: set AZURE_OPENAI_BASE_URL");
}

TEST(RenamedClient, NamesItselfAndPassesCallsOn) {
  RenamedClient c(std::make_shared<TokenClient>("t"), "kimi");
  EXPECT_EQ(c.Name(), "kimi");
  EXPECT_EQ(TokenOf(c), "t");
}

TEST(RefreshingClient, RebuildsOnEveryFreshTokenAndKeepsItsClientOtherwise) {
  // One answer is used up per refresh, in order; at() throws if a fifth is asked for.
  std::vector<base::Result<std::string>> answers = {
      std::string("tok1"), std::string("tok1"), base::Fail("refresh: offline"), std::string("")};
  size_t next = 0;
  int built = 0;
  auto c = NewRefreshingClient(
      std::make_shared<TokenClient>("start"),
      [&](const base::Context&) { return answers.at(next++); },
      [&](const std::string& token) {
        ++built;
        // The build count tells a rebuilt client from a kept one: the second "tok1" yields
        // "tok1#2", where a reused client would still answer "tok1#1".
        return std::make_shared<TokenClient>(token + "#" + std::to_string(built));
      });
  EXPECT_EQ(c->Name(), "anthropic");
  EXPECT_EQ(TokenOf(*c), "tok1#1");
  EXPECT_EQ(TokenOf(*c), "tok1#2");  // rebuilt even for the same token
  EXPECT_EQ(TokenOf(*c), "tok1#2");  // a failed refresh keeps the client it has
  EXPECT_EQ(TokenOf(*c), "tok1#2");  // so does an empty token
  EXPECT_EQ(built, 2);

  // With neither a refresh nor a build function, calls go to the client given at construction.
  RefreshingClient no_refresher(std::make_shared<TokenClient>("fixed"), nullptr, nullptr);
  EXPECT_EQ(TokenOf(no_refresher), "fixed");
}

}  // namespace
}  // namespace pellix::provider
