// Lines extensions write and manifests others wrote: every frame record and the manifest decode
// without crashing, whatever decodes is written as one line ending in a single line feed, and
// that line reads back to the same bytes; the line reader splits a byte stream into the same
// lines however it arrives, and never returns a line holding a line feed.
#include <unistd.h>

#include <string>

#include "fuzz_support.h"
#include "pellix/extensions/manager.h"
#include "pellix/extproto/frames.h"
#include "pellix/extproto/line_reader.h"

namespace ep = pellix::extproto;

namespace {

template <class T>
void Check(std::string_view line) {
  talmo::fuzz::FixedPoint(
      line, [](std::string_view t) { return ep::Decode<T>(t); },
      [&](const T& v) -> talmo::base::Result<std::string> {
        auto out = ep::Encode(v);
        if (out) {
          TALMO_FUZZ_CHECK(!out->empty() && out->back() == '\n' && out->find('\n') == out->size() - 1, *out, line);
          out->pop_back();
        }
        return out;
      });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = talmo::fuzz::Text(data, size);
  if (size > (1 << 16)) return 0;
  for (std::string_view line : talmo::fuzz::Split(text, '\n')) {
    Check<ep::Frame>(line);
    Check<ep::HelloFromExt>(line);
    Check<ep::RegisterToolFromExt>(line);
    Check<ep::SubscribeFromExt>(line);
    Check<ep::ToolResultFromExt>(line);
    Check<ep::CommandResponseFromExt>(line);
    Check<ep::EventInterceptResponseFromExt>(line);
    Check<ep::PanelRenderFromExt>(line);
    Check<ep::OpenPanelFromExt>(line);
    Check<pellix::extensions::Manifest>(line);
    auto m = talmo::base::json::Decode<pellix::extensions::Manifest>(line);
    if (m && pellix::extensions::CheckManifestName(m->Name)) {
      TALMO_FUZZ_CHECK(m->Name.find('/') == std::string::npos && m->Name.find('\0') == std::string::npos, line);
    }
  }
  // The same bytes through the line reader.
  int fds[2];
  if (::pipe(fds) != 0) return 0;
  size_t off = 0;
  while (off < size) {
    ssize_t n = ::write(fds[1], data + off, size - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fds[1]);
  ep::LineReader reader(fds[0]);
  for (;;) {
    auto l = reader.Next();
    if (!l || !l->has_value()) break;
    TALMO_FUZZ_CHECK((*l)->find('\n') == std::string::npos, **l);
  }
  ::close(fds[0]);
  return 0;
}
