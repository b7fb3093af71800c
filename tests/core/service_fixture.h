// Shared pieces of the service-client tests: a logger writing into memory and a fixture with a
// fake server on 127.0.0.1 and a service configuration pointing at it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/log.h"
#include "base/sync.h"
#include "config/config.h"
#include "support/fake_http_server.h"

namespace talmo::core {

class CapturedLog {
 public:
  CapturedLog() : file_(open_memstream(&buf_, &len_)) {
    logger = std::make_shared<base::log::Logger>(file_, base::log::Level::kDebug);
  }
  ~CapturedLog() {
    std::fclose(file_);
    std::free(buf_);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  std::string Text() {
    std::fflush(file_);
    return std::string(buf_, len_);
  }
  bool Has(std::string_view s) { return Text().find(s) != std::string::npos; }
  std::shared_ptr<base::log::Logger> logger;

 private:
  char* buf_ = nullptr;
  size_t len_ = 0;
  FILE* file_;
};

class ServiceFixture : public ::testing::Test {
 protected:
  ServiceFixture() {
    cfg.URL = srv->url();
    cfg.Timeout = std::chrono::seconds(10);
    cfg.Retries = 0;  // one attempt: no back-off waits
    cfg.Enabled = true;
  }
  // The body of the only request received on `path`.
  std::string BodyOf(const std::string& path) {
    for (const auto& r : srv->Requests()) {
      if (r.path == path) return r.body;
    }
    ADD_FAILURE() << "no request on " << path;
    return {};
  }
  testsupport::RecordedRequest Last() {
    auto all = srv->Requests();
    if (all.empty()) {
      ADD_FAILURE() << "no request";
      return {};
    }
    return all.back();
  }

  std::unique_ptr<testsupport::FakeHttpServer> srv = testsupport::FakeHttpServer::Start();
  config::ServiceConfig cfg;
  CapturedLog log;
  base::Context ctx = base::Context::Background();
};

}  // namespace talmo::core
