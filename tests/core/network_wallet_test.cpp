/*
 * Exercises the store that keeps one network wallet address in a JSON file and asks an oracle over
 * HTTP when it has none. Ensure first reads the file; only if that yields no address does it fetch
 * one, trim it, check its form and save it. Each test gets its own temporary configuration
 * directory and fake server, so it starts with no stored address and a request count of zero.
 */
#include "core/network_wallet.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "support/fake_http_server.h"
#include "support/scoped_env.h"

namespace talmo::core {
namespace {

namespace fs = base::fs;
using testsupport::FakeHttpServer;
using testsupport::Reply;

// Network account addresses (bech32, prefix "talmo", 20-byte payloads 0x00.. and 0x01..0x14).
constexpr const char* kAddressA = "talmo1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqhh3mjr";
constexpr const char* kAddressB = "talmo1qypqxpq9qcrsszg2pvxq6rs0zqg3yyc5mka6nz";

class NetworkWalletTest : public ::testing::Test {
 protected:
  // Has to run before Store(), because the wallet file is expected below this directory.
  void SetUp() override {
    env_.Set("XDG_CONFIG_HOME", tmp_.path().string());
  }
  NetworkWalletStore Store() {
    // The URL given here is not contacted: the tests pass the fake server's URL to each Ensure
    // call.
    auto s = NewNetworkWalletStore(nullptr, "http://127.0.0.1:1/unused");
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
  }
  std::filesystem::path File() const { return tmp_.path() / "talmo" / "wallet-address.json"; }
  fs::TempDir tmp_;
  testsupport::ScopedEnv env_;
  std::unique_ptr<FakeHttpServer> server_ = FakeHttpServer::Start();
};

TEST_F(NetworkWalletTest, FetchesOnceTrimsAndStores) {
  // The address is padded with blanks and an escaped newline, the status is 201 and there is an
  // extra member; none of this may stop the fetch or reach the file.
  server_->On("GET", "/generate_wallet",
              {Reply::Json(201, std::string(R"({"address":"  )") + kAddressA + R"( \n","other":1})")});
  auto store = Store();
  EXPECT_EQ(store.path(), File());
  // The base URL is padded as well and ends in "/", yet the request must arrive at exactly
  // /generate_wallet.
  auto a = store.Ensure(base::Context::Background(), "  " + server_->url() + "/ ");
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_EQ(*a, kAddressA);
  EXPECT_EQ(fs::ReadFile(File()).value(), std::string("{\n  \"address\": \"") + kAddressA + "\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  // The mask drops the file type bits. The file is open to its owner only, and its directory
  // likewise with 0700.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(File().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Stored: no further traffic.
  EXPECT_EQ(*store.Ensure(base::Context::Background(), server_->url()), kAddressA);
  EXPECT_EQ(server_->RequestCount("/generate_wallet"), 1u);
}

TEST_F(NetworkWalletTest, BlankStoredAddressCountsAsAbsent) {
  server_->On("GET", "/generate_wallet", {Reply::Json(200, std::string(R"({"address":")") + kAddressB + "\"}")});
  auto store = Store();
  ASSERT_TRUE(fs::WriteFileAtomic(File(), R"({"address": "   "})").has_value());
  // Load has two layers: the outer one reports a read or decode error, the inner one whether there
  // is an address. Three blanks give success without an address, so Ensure goes on to fetch.
  EXPECT_FALSE(store.Load()->has_value());
  EXPECT_EQ(*store.Ensure(base::Context::Background(), server_->url()), kAddressB);
  EXPECT_EQ(**store.Load(), kAddressB);
}

TEST_F(NetworkWalletTest, Errors) {
  // One reply for each Ensure call below, in this order: a bad status, an empty body, a blank
  // address. No failure is stored, so each call asks the oracle again.
  server_->On("GET", "/generate_wallet", {Reply::Json(404, "{}"), Reply::Json(200, ""), Reply::Json(200, R"({"address":" "})")});
  auto store = Store();
  const auto ctx = base::Context::Background();
  EXPECT_EQ(store.Ensure(ctx, server_->url()).error().Text(), "oracle wallet request failed with status 404");
  EXPECT_TRUE(store.Ensure(ctx, server_->url()).error().Text().starts_with("failed to decode oracle wallet response: "));
  EXPECT_EQ(store.Ensure(ctx, server_->url()).error().Text(), "oracle returned an empty wallet address");
  EXPECT_EQ(store.Save(" \t").error().Text(), "wallet address cannot be empty");
  EXPECT_FALSE(std::filesystem::exists(File()));
  // A damaged file stops Ensure before the oracle is asked.
  const size_t asked = server_->RequestCount();
  // Text that is not JSON is an error, unlike a blank address, which counts as absent and is
  // replaced.
  ASSERT_TRUE(fs::WriteFileAtomic(File(), "{not json").has_value());
  EXPECT_TRUE(store.Ensure(ctx, server_->url()).error().Text().starts_with("failed to decode network wallet file: "));
  EXPECT_EQ(server_->RequestCount(), asked);
}

// An address the oracle sends is checked for its form before it is stored: it ends up in request
// paths and on the terminal.
TEST_F(NetworkWalletTest, RefusesAnOracleAddressOfAnotherForm) {
  // The first entry ends in q where kAddressA ends in r, which breaks the checksum. The others
  // have a foreign prefix, the form of a path, and an escape character that appears once the JSON
  // is decoded.
  const char* bad[] = {"talmo1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqhh3mjq",  // checksum
                       "cosmos1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqnrql8a", "../../admin", "talmo1\\u001b[2J"};
  auto store = Store();
  for (const char* address : bad) {
    server_->On("GET", "/generate_wallet", {Reply::Json(200, std::string(R"({"address":")") + address + "\"}")});
    auto r = store.Ensure(base::Context::Background(), server_->url());
    ASSERT_FALSE(r.has_value()) << address;
    EXPECT_TRUE(r.error().Text().starts_with("oracle returned an invalid wallet address: ")) << r.error().Text();
    // This also keeps the cases independent: a stored address would be returned by the next Ensure
    // without asking the oracle.
    EXPECT_FALSE(std::filesystem::exists(File())) << address;
  }
}

}  // namespace
}  // namespace talmo::core
