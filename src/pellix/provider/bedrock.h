// The Amazon Bedrock back end: one ConverseStream call per model turn, its reply read from the
// AWS event stream. It authenticates with a Bedrock API key (bearer token) or with AWS access
// keys through SigV4, rewrites model ids to cross-region inference profiles where Bedrock needs
// them, and marks prompt-cache points for models that cache.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "base/time.h"
#include "pellix/provider/aws_eventstream.h"
#include "pellix/provider/http_client.h"
#include "pellix/provider/message.h"
#include "pellix/provider/sigv4.h"

namespace pellix::provider {

inline constexpr std::string_view kBedrockProvider = "amazon-bedrock";
inline constexpr std::string_view kBedrockAWSMarker = "<aws>";

// The runtime endpoint of a region.
std::string BedrockRuntimeEndpoint(std::string_view region);

// The profile's keys from ~/.aws/credentials.
base::Result<SigV4Creds> ReadAWSCredentialsFile(std::string_view profile);

std::string BedrockGeoPrefixForRegion(std::string_view region);
std::string ResolveBedrockInferenceProfileID(std::string_view model, std::string_view region);
bool BedrockModelSupportsCaching(std::string_view profile_id);
std::vector<Message> NormalizeBedrockToolResults(const std::vector<Message>& msgs);

// The JSON body of one call (`region` picks the inference profile the caching decision uses).
base::Result<std::string> BuildBedrockRequestBody(const Request& req, std::string_view region);

// The first event name that is a key of the payload object, or "".
std::string BedrockEventTypeFromPayload(std::string_view payload);

// Turns event-stream messages into stream events and gathers the final message.
class BedrockStreamDecoder {
 public:
  explicit BedrockStreamDecoder(std::string model) : model_(std::move(model)) {}
  // Handles one message; true when it ended the reply with an error (err() holds it).
  bool Handle(const EventStreamMessage& m, std::vector<Event>& out);
  const StopReason& stop() const { return stop_; }
  const std::optional<base::Error>& err() const { return err_; }
  // "messageStop" came: the message is whole (only its usage may follow).
  bool complete() const { return complete_; }
  Message Assemble(base::ZonedTime time) const;

 private:
  struct Block {
    bool is_tool_use = false;
    std::string tool_id, tool_name, tool_args, text;
  };
  std::string model_;
  StopReason stop_ = std::string(kStopEnd);
  std::optional<base::Error> err_;
  bool complete_ = false;
  std::map<int64_t, Block> blocks_;
  std::vector<Content> content_;
  double last_cost_ = 0;
};

class BedrockClient : public Client, public HTTPClientHolder {
 public:
  struct Options {
    std::string bearer_token;
    std::optional<SigV4Creds> sigv4;
    std::string region;
    std::string base_url;  // without a trailing "/"
    HTTPClient http = DefaultHTTPClient();
    // Time the request is signed at.
    std::function<talmo::base::SysTime()> now = [] { return talmo::base::Now(); };
  };
  explicit BedrockClient(Options o) : o_(std::move(o)), http_(o_.http) {}

  std::string Name() const override { return std::string(kBedrockProvider); }
  base::Result<EventQueue> Stream(const base::Context& ctx, const Request& req) override;
  void SetHTTPClient(HTTPClient h) override { http_.SetBase(std::move(h)); }

  const std::string& region() const { return o_.region; }
  const std::string& base_url() const { return o_.base_url; }

 private:
  Options o_;
  DecoratedHTTPClient http_;
};

// From the credential, the environment and ~/.aws/credentials; an unimplemented client named
// "amazon-bedrock" when none are found.
std::shared_ptr<Client> NewBedrockClient(std::string credential, std::string base_url);

}  // namespace pellix::provider
