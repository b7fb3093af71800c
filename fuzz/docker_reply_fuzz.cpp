// Replies of the container engine as the container runner reads them: the reply head, a chunked
// body delivered in pieces (the first byte picks the piece size; the decoded body must not depend
// on it and is never longer than its input), and the JSON bodies of create, wait and errors.
#include "fuzz_support.h"
#include "runner/docker_http.h"
#include "runner/docker_records.h"

namespace docker = talmo::runner::docker;

namespace {

struct Decoded {
  std::string body;
  bool ok = true, done = false;
  size_t used = 0;
};

Decoded Dechunk(std::string_view s, size_t piece) {
  Decoded d;
  docker::ChunkedDecoder c;
  for (size_t at = 0; at < s.size() && !c.Done(); at += piece) {
    std::string_view part = s.substr(at, piece);
    auto n = c.Feed(part, d.body);
    if (!n) {
      d.ok = false;
      break;
    }
    d.used += *n;
    if (*n < part.size()) break;
  }
  d.done = c.Done();
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view s = talmo::fuzz::Text(data + 1, size - 1);
  const size_t piece = 1 + data[0] % 11;

  if (auto head = docker::ParseResponseHead(s)) {
    TALMO_FUZZ_CHECK(head->status >= 0 && head->status <= 999, s);
  }
  Decoded whole = Dechunk(s, s.size() + 1);
  Decoded cut = Dechunk(s, piece);
  TALMO_FUZZ_CHECK(whole.ok == cut.ok, s);
  if (whole.ok) {
    TALMO_FUZZ_CHECK(whole.body == cut.body, whole.body, cut.body);
    TALMO_FUZZ_CHECK(whole.done == cut.done, s);
    if (whole.done) TALMO_FUZZ_CHECK(whole.used == cut.used, s);
  }
  TALMO_FUZZ_CHECK(whole.body.size() <= s.size(), s);

  (void)docker::DecodeCreateContainerReply(s);
  if (auto w = docker::DecodeWaitReply(s)) (void)w->StatusCode;
  (void)docker::EngineError(static_cast<int>(data[0]) + 300, s).Text();
  return 0;
}
