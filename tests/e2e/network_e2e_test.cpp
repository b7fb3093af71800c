// Runs the built `talmo network status` in a temporary home against a healthy and a failing
// service on 127.0.0.1: the table with the failure's error line, and the JSON form.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "base/json.h"
#include "base/proc.h"
#include "base/text.h"
#include "support/fake_http_server.h"
#include "support/tree_paths.h"

namespace talmo {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeHttpServer;
using testsupport::Reply;

struct NetworkOutcome {
  int status = -1;
  std::string out, err;
};

// Two servers are needed because each configured service has its own base address, and both are
// probed at the same /health path.
class NetworkE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    healthy->On("GET", "/health", {Reply::Json(200, R"({"status":"ok"})")});
    failing->On("GET", "/health", {Reply::Json(404, R"({"error":"no health here"})")});
    // The addresses are inserted at run time because they are known only once the servers have
    // started. The healthy service is listed first on purpose of contrast with the table, where
    // the rows are sorted by name.
    std::ofstream(home() / ".talmo.yaml") << "talmo:\n"
                                             "  network:\n"
                                             "    discovery:\n"
                                             "      enabled: false\n"
                                             "  services:\n"
                                             "    vezerezedud:\n"
                                             "      url: " << healthy->url() << "\n"
                                             "      enabled: true\n"
                                             "    rovodezevedi:\n"
                                             "      url: " << failing->url() << "\n"
                                             "      enabled: true\n"
                                             "    reruzodarov:\n"
                                             "      enabled: false\n"
                                             "    zuduvevava:\n"
                                             "      enabled: false\n";
  }

  fs::path home() const { return tmp.path() / "home"; }

  NetworkOutcome Talmo(std::vector<std::string> args) {
    base::proc::Command c;
    c.argv = {(testsupport::BinaryDir() / "talmo").string()};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    // The environment is fixed so that the host's settings and time zone do not reach the command.
    // HOME is also the working directory, and it holds the .talmo.yaml written in SetUp().
    c.env = std::vector<std::string>{"HOME=" + home().string(), "XDG_CONFIG_HOME=" + (tmp.path() / "xdg").string(),
                                     "PATH=/usr/bin:/bin", "TZ=UTC"};
    c.dir = home();
    base::proc::Output partial;
    auto r = base::proc::Run(base::Context::Background(), c, &partial);
    const base::proc::Output& o = r ? *r : partial;
    return NetworkOutcome{o.exit_status, o.out, o.err};
  }

  base::fs::TempDir tmp{"talmo-e2e-network"};
  std::unique_ptr<FakeHttpServer> healthy = FakeHttpServer::Start();
  std::unique_ptr<FakeHttpServer> failing = FakeHttpServer::Start();
};

TEST_F(NetworkE2ETest, StatusTableAndJSON) {
  NetworkOutcome table = Talmo({"network", "status", "--include-metrics"});
  // An unhealthy service is a finding, not a failure of the command, so the exit status is still
  // 0.
  ASSERT_EQ(table.status, 0) << table.out << table.err;
  auto lines = base::text::Split(table.out, "\n");
  // Seven lines plus the empty rest make 8: two service rows, one error line and four lines above
  // them. A row for either disabled service would break the count, and the fixed indexes below
  // depend on it.
  ASSERT_EQ(lines.size(), 8u) << table.out;  // the last is the empty rest after the final line break
  EXPECT_EQ(lines[0], "TALMO Network Status: unhealthy");
  EXPECT_EQ(lines[2], "SERVICE         STATUS     RESPONSE TIME   LAST CHECK          ");
  // Only the first two columns are compared, since response time and last check differ per run.
  // The name is padded to 16 characters and the status to 11, matching the heading.
  EXPECT_TRUE(lines[4].starts_with("rovodezevedi    unhealthy  ")) << lines[4];
  EXPECT_EQ(lines[5], R"(  Error: request failed with status 404: {"error":"no health here"})");
  EXPECT_TRUE(lines[6].starts_with("vezerezedud     healthy    ")) << lines[6];
  // Both the registry's monitor and the command's probed each service.
  EXPECT_GE(healthy->RequestCount("/health"), 2u);

  NetworkOutcome json = Talmo({"network", "status", "--output", "json"});
  ASSERT_EQ(json.status, 0) << json.err;
  auto doc = base::json::Parse(json.out);
  // Parsing must have succeeded before the document is dereferenced below.
  ASSERT_TRUE(doc) << json.out;
  EXPECT_EQ((*doc)["overall_status"], "unhealthy");
  EXPECT_EQ((*doc)["services"]["vezerezedud"]["status"], "healthy");
  EXPECT_EQ((*doc)["services"]["rovodezevedi"]["status"], "unhealthy");
  EXPECT_TRUE((*doc)["timestamp"].get<std::string>().ends_with("Z"));
}

}  // namespace
}  // namespace talmo
