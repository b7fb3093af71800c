// RPC request lines as an embedding program sends them: the line reader's framing under a small
// limit (every line handed out fits and holds no line feed; a line over the limit ends the
// reading), and the request decoders on each line (no crash; a decoded envelope was valid JSON).
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "base/fd.h"
#include "base/json.h"
#include "base/text.h"
#include "fuzz_support.h"
#include "pellix/rpc/line_reader.h"
#include "pellix/rpc/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace json = talmo::base::json;
  using namespace pellix::rpc;
  const std::string_view text = talmo::fuzz::Text(data, size);
  talmo::base::Fd fd(::memfd_create("rpc-fuzz", MFD_CLOEXEC));
  if (fd.get() < 0) return 0;
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 0;
  ::lseek(fd.get(), 0, SEEK_SET);

  constexpr size_t kLimit = 4096;
  LineReader reader(fd.get(), "fuzz", kLimit);
  for (;;) {
    auto next = reader.Next();
    if (!next || !*next) break;
    const std::string& raw = **next;
    TALMO_FUZZ_CHECK(raw.size() < kLimit && raw.find('\n') == std::string::npos, raw);
    const std::string line(talmo::base::text::TrimSpace(raw));
    auto env = decodeEnvelope(line);
    if (!env) continue;
    TALMO_FUZZ_CHECK(json::Parse(line).has_value(), line);
    (void)decodeHello(line);
    (void)decodePrompt(line);
    (void)decodeSetModel(line);
    (void)decodeSetReasoning(line);
  }
  return 0;
}
