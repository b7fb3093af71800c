// Small JSON GETs on loopback: APIClient (retries, breaker, decoding) against a bare libcurl easy
// handle that reuses one connection, and the transport alone in between. Each reports the TCP
// connections the server accepted, which shows whether connections are reused.
#include <curl/curl.h>

#include <benchmark/benchmark.h>

#include "core/api_client.h"
#include "support/fake_http_server.h"

namespace {

using talmo::testsupport::FakeHttpServer;
using talmo::testsupport::Reply;

// The keys here must match the ones DecodeJSON reads, since BM_APIClientGet decodes this body on
// every iteration.
constexpr const char* kBody = R"({"network":"talmo-main","height":123456,"healthy":true})";

struct Status {
  std::string Network;
  int64_t Height = 0;
  bool Healthy = false;
};

// Found through Into() by argument-dependent lookup.
talmo::base::Result<void> DecodeJSON(const talmo::base::json::Value& v, Status& s) {
  TALMO_TRY(talmo::base::json::RequireObject(v, "Status"));
  TALMO_TRY(talmo::base::json::DecodeField(v, "network", s.Network));
  TALMO_TRY(talmo::base::json::DecodeField(v, "height", s.Height));
  TALMO_TRY(talmo::base::json::DecodeField(v, "healthy", s.Healthy));
  return {};
}

// Each benchmark call starts its own server, so the connection and request counts cover that run
// alone, including when the library calls the function again with more iterations.
std::unique_ptr<FakeHttpServer> Server() {
  auto srv = FakeHttpServer::Start();
  srv->On("GET", "/status", {Reply::Json(200, kBody)});
  return srv;
}

// libcurl may deliver one body in several pieces, so each is added to the end. Returning anything
// but the full byte count would make libcurl abort the transfer.
size_t Append(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

void BM_BareCurlLoop(benchmark::State& state) {
  auto srv = Server();
  std::string url = srv->url() + "/status";
  CURL* e = curl_easy_init();
  curl_slist* h = nullptr;
  // Append returns the list head, which has to be kept. libcurl does not copy the list, so it must
  // live until the last transfer is done.
  h = curl_slist_append(h, "Content-Type: application/json");
  h = curl_slist_append(h, "Accept: application/json");
  std::string body;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  for (auto _ : state) {
    // Append only adds, so without this the string would grow by one body per iteration.
    body.clear();
    if (curl_easy_perform(e) != CURLE_OK) state.SkipWithError("transfer failed");
    benchmark::DoNotOptimize(body);
  }
  curl_slist_free_all(h);
  curl_easy_cleanup(e);
  // Read against requests: 1 connection for 1000 requests means full reuse, 1000 means a new
  // connection each time.
  state.counters["tcp_connections"] = static_cast<double>(srv->connections());
  state.counters["requests"] = static_cast<double>(srv->RequestCount());
}
// Wall time counts the wait for the server's reply, which this thread's CPU time would miss.
BENCHMARK(BM_BareCurlLoop)->UseRealTime();

// The transport alone, to tell its cost from APIClient's own.
void BM_CurlTransportGet(benchmark::State& state) {
  auto srv = Server();
  auto t = talmo::base::http::NewCurlTransport();
  auto ctx = talmo::base::Context::Background();
  // Built once outside the timed loop, with the same two headers as the bare curl run.
  talmo::base::http::Request req;
  req.url = srv->url() + "/status";
  req.headers.Add("Content-Type", "application/json");
  req.headers.Add("Accept", "application/json");
  for (auto _ : state) {
    auto r = t->RoundTrip(ctx, req);
    if (!r) state.SkipWithError("transfer failed");
    benchmark::DoNotOptimize(r);
  }
  state.counters["tcp_connections"] = static_cast<double>(srv->connections());
  state.counters["requests"] = static_cast<double>(srv->RequestCount());
}
BENCHMARK(BM_CurlTransportGet)->UseRealTime();

void BM_APIClientGet(benchmark::State& state) {
  auto srv = Server();
  auto client = talmo::core::NewAPIClient(srv->url());
  auto ctx = talmo::base::Context::Background();
  for (auto _ : state) {
    Status s;
    // Into(s) leads to DecodeJSON, so this timing includes parsing, which the other two benchmarks
    // leave out.
    if (!client->Get(ctx, "/status", talmo::core::Into(s))) state.SkipWithError("call failed");
    benchmark::DoNotOptimize(s);
  }
  state.counters["tcp_connections"] = static_cast<double>(srv->connections());
  state.counters["requests"] = static_cast<double>(srv->RequestCount());
}
BENCHMARK(BM_APIClientGet)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
