// The Gemini back end: one client over the streamGenerateContent call with server-sent events.
//
// A call turns the transcript into Gemini contents, declares the tools as function declarations,
// asks for thinking by model family and reasoning level, posts to
// <base>/v1beta/models/<model>:streamGenerateContent?alt=sse and turns the streamed candidates into
// stream events. Images the model returns are saved in the working directory. The Vertex back end
// reuses this client behind a transport of its own: it relies on the path starting with
// "/v1beta/models/", the (escaped) model id running up to the first ":", and the credential
// travelling only in x-goog-api-key.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "pellix/provider/catalog.h"
#include "pellix/provider/http_client.h"
#include "pellix/provider/message.h"
#include "pellix/provider/sse.h"

namespace pellix::provider {

inline constexpr std::string_view kGeminiDefaultBaseURL =
    "https://generativelanguage.googleapis.com";

// Off for image-generation models, which take no tools.
bool GeminiSupportsFunctionCalling(std::string_view model);
// The parameters schema with every "$schema" and "additionalProperties" key removed at any
// depth; {"type":"object","properties":{}} when it is empty or not JSON.
std::string SanitizeGeminiToolSchema(std::string_view schema);

// The thinkingConfig object as JSON text, or nullopt when the model and level give none.
std::optional<std::string> GeminiThinkingConfig(std::string_view model, std::string_view level);

// The JSON body of one call.
base::Result<std::string> BuildGeminiRequestBody(const Request& req);

// Writes an image the model returned into the working directory as
// "pellix-gemini-image-<uuid><ext>" and gives back that relative name.
base::Result<std::string> SaveGeminiImageToWorkingDir(std::string_view mime_type,
                                                      std::string_view bytes);

// Turns the reply's events into stream events and gathers counts, stop reason and blocks.
class GeminiStreamDecoder {
 public:
  // `save_images` off keeps returned images in memory only (fuzzing).
  explicit GeminiStreamDecoder(bool save_images = true) : save_images_(save_images) {}

  // Handles one event, appending what it produces to `out`. True when an error object ended the
  // stream (stop() and err() then say so).
  bool Handle(const SSEEvent& ev, std::vector<Event>& out);

  Usage CurrentUsage(const Prices& prices) const;
  const StopReason& stop() const { return stop_; }
  const std::optional<base::Error>& err() const { return err_; }
  // A candidate brought its finish reason: the reply's last event (only usage may follow).
  bool complete() const { return complete_; }
  Message Assemble(base::ZonedTime time) const;

 private:
  struct Block {
    std::string kind;  // "text", "image" or "tool_use"
    std::string text;
    ImageBlock image;
    std::string path;
    std::string id, name;
    std::string args;
  };

  bool save_images_;
  int64_t input_ = 0, output_ = 0, cached_ = 0;
  StopReason stop_ = std::string(kStopEnd);
  std::optional<base::Error> err_;
  bool complete_ = false;
  int64_t calls_ = 0;
  std::vector<Block> blocks_;
  std::optional<size_t> current_text_;
};

class GeminiClient : public Client, public HTTPClientHolder {
 public:
  GeminiClient(std::string api_key, std::string base_url, HTTPClient base = DefaultHTTPClient());

  std::string Name() const override { return "google"; }
  base::Result<EventQueue> Stream(const base::Context& ctx, const Request& req) override;
  void SetHTTPClient(HTTPClient h) override { http_.SetBase(std::move(h)); }

  const std::string& base_url() const { return base_url_; }
  // Lets a wrapping back end (Vertex) lay its transport over the base.
  void AddDecoration(http::Middleware step) { http_.AddDecoration(std::move(step)); }

 private:
  base::Result<http::Request> NewRequest(const std::string& model, const std::string& body) const;

  std::string api_key_;
  std::string base_url_;
  DecoratedHTTPClient http_;
};

// Trims trailing "/" and takes the public endpoint when `base_url` is empty.
std::shared_ptr<GeminiClient> NewGemini(std::string api_key, std::string base_url);

}  // namespace pellix::provider
