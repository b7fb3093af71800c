// What the harness reads about models from others: the model cache file, the user's models.json
// and the providers' model listings. The cache is a fixed point of its reader and writer; user
// rows always carry an id, the source "user" and no negative limit; listing rows carry their
// provider, the source "live" and, for OpenAI, only chat-model ids.
//
// The first byte picks the form; the rest is the text.
#include <cmath>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "pellix/provider/discovery.h"
#include "pellix/provider/user_models.h"

namespace {

namespace http = talmo::base::http;

// Answers the first request with the input and every later one with an error, so paging stops.
class OneReply : public http::Transport {
 public:
  explicit OneReply(std::string body) : body_(std::move(body)) {}
  talmo::base::Result<http::Response> RoundTrip(const talmo::base::Context&, const http::Request&) override {
    if (sent_++ > 0) return talmo::base::Fail("no more pages");
    http::Response r;
    r.status = 200;
    r.body = body_;
    return r;
  }

 private:
  std::string body_;
  int sent_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pellix::provider;
  talmo::fuzz::QuietLogs();
  if (size == 0) return 0;
  const int form = data[0] % 6;
  const std::string text(talmo::fuzz::Text(data + 1, size - 1));
  const auto ctx = talmo::base::Context::Background();

  switch (form) {
    case 0: {
      talmo::fuzz::FixedPoint(text, DecodeCache, EncodeCache);
      if (auto c = DecodeCache(text)) {
        for (const Model& m : c->models) TALMO_FUZZ_CHECK(!m.source.empty(), m.id);
      }
      break;
    }
    case 1: {
      const std::string path = (talmo::fuzz::ScratchDir() / "models.json").string();
      std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
      UserModelsLoad got = LoadUserModelsWithWarnings(path);
      for (const Model& m : got.rows) {
        TALMO_FUZZ_CHECK(!m.id.empty() && m.source == "user", m.provider, m.id);
        TALMO_FUZZ_CHECK(m.context_window >= 0 && m.max_output >= 0, m.id);
      }
      for (const auto& [key, cfg] : CustomProviders()) {
        TALMO_FUZZ_CHECK(cfg.api == "openai" || cfg.api == "anthropic", key, cfg.api);
      }
      OverlayUserModels(BuiltinCatalog(), got.rows);
      break;
    }
    default: {
      auto client = std::make_shared<OneReply>(text);
      talmo::base::Result<std::vector<Model>> rows = std::vector<Model>{};
      std::string provider;
      if (form == 2) {
        rows = DiscoverAnthropic(ctx, "k", "http://127.0.0.1:1", client);
        provider = "anthropic";
      } else if (form == 3) {
        rows = DiscoverOpenAI(ctx, "k", "http://127.0.0.1:1", client);
        provider = "openai";
      } else if (form == 4) {
        rows = DiscoverGoogle(ctx, "k", "http://127.0.0.1:1", client);
        provider = "google";
      } else {
        rows = DiscoverOpenRouter(ctx, "http://127.0.0.1:1", client);
        provider = "openrouter";
      }
      if (!rows) break;
      for (const Model& m : *rows) {
        TALMO_FUZZ_CHECK(m.provider == provider && m.source == "live", m.provider, m.id);
        if (form == 3) TALMO_FUZZ_CHECK(LooksLikeChatModel(m.id), m.id);
        if (form == 5) {
          TALMO_FUZZ_CHECK(!m.id.empty(), m.display_name);
          TALMO_FUZZ_CHECK(std::isfinite(m.price_input) && std::isfinite(m.price_output) &&
                               std::isfinite(m.price_cache_read) && std::isfinite(m.price_cache_write),
                           m.id);
        }
      }
      // Whatever a listing returns can be cached and read back.
      if (auto bytes = EncodeCache(ModelCache{talmo::base::ZonedTime{}, *rows})) {
        TALMO_FUZZ_CHECK(DecodeCache(*bytes).has_value(), *bytes);
      }
      break;
    }
  }
  return 0;
}
