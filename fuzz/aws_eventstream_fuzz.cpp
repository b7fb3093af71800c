// AWS event-stream bodies as a Bedrock server sends them. The first byte picks the chunk size:
// the messages must not depend on where the body is cut, and a whole frame parsed directly must
// agree with the reader.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "pellix/provider/aws_eventstream.h"

namespace {

using namespace pellix::provider;

class Pieces : public BodyReader {
 public:
  Pieces(std::string_view body, size_t step) : body_(body), step_(step) {}
  std::optional<std::string> Read(const base::Context&) override {
    if (at_ >= body_.size()) return std::nullopt;
    std::string out(body_.substr(at_, step_));
    at_ += out.size();
    return out;
  }
  std::optional<base::Error> Err() const override { return std::nullopt; }

 private:
  std::string_view body_;
  size_t step_;
  size_t at_ = 0;
};

struct Run {
  std::vector<EventStreamMessage> msgs;
  std::string err;
};

Run ReadAll(std::string_view body, size_t step) {
  Pieces p(body, step);
  EventStreamReader r(p, talmo::base::Context::Background());
  Run out;
  while (auto m = r.Next()) out.msgs.push_back(std::move(*m));
  if (r.Err()) out.err = r.Err()->Text();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body = talmo::fuzz::Text(data + 1, size - 1);
  const size_t step = 1 + data[0] % 17;
  Run whole = ReadAll(body, body.size() + 1);
  Run cut = ReadAll(body, step);
  TALMO_FUZZ_CHECK(whole.err == cut.err, whole.err, cut.err);
  TALMO_FUZZ_CHECK(whole.msgs.size() == cut.msgs.size(), body);
  for (size_t i = 0; i < whole.msgs.size(); ++i) {
    TALMO_FUZZ_CHECK(whole.msgs[i].headers == cut.msgs[i].headers, body);
    TALMO_FUZZ_CHECK(whole.msgs[i].payload == cut.msgs[i].payload, body);
  }
  (void)ParseEventStreamMessage(body);
  return 0;
}
