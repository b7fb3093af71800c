// The pod runtime module's WASI entry: the console is the runtime's standard streams, time and
// randomness come from WASI, and there is no network (WASI preview 1 has no sockets), so docking
// reports that the runtime offers none.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "internal/common.h"
#include "internal/host.h"
#include "internal/shell/shell.h"

namespace {

using talmo::rerori::Fail;
using talmo::rerori::HttpReply;
using talmo::rerori::Result;

class WasiHost final : public talmo::rerori::Host {
 public:
  void Out(std::string_view text) override { Write(stdout, text); }
  void Err(std::string_view text) override { Write(stderr, text); }

  std::optional<std::string> ReadLine(std::string* error) override {
    std::fflush(stdout);
    std::string line;
    for (;;) {
      const int c = std::fgetc(stdin);
      if (c == EOF) {
        if (std::ferror(stdin)) {
          *error = talmo::rerori::ErrnoText(errno);
          return std::nullopt;
        }
        if (line.empty()) return std::nullopt;
        break;
      }
      if (c == '\n') break;
      line.push_back(static_cast<char>(c));
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  int64_t Now() override { return static_cast<int64_t>(std::time(nullptr)); }

  Result<std::string> RandomBytes(size_t n) override {
    std::string out(n, '\0');
    for (size_t off = 0; off < n; off += 256) {
      const size_t chunk = n - off < 256 ? n - off : 256;
      if (::getentropy(out.data() + off, chunk) != 0) return Fail(talmo::rerori::ErrnoText(errno));
    }
    return out;
  }

  std::optional<std::string> Getenv(std::string_view name) override {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }

  Result<HttpReply> Post(std::string_view url, std::string_view, std::string_view) override {
    return Fail("Post \"" + std::string(url) + "\": network access not available in this WASI runtime");
  }

 private:
  // Standard output is flushed before anything goes to standard error, so the two keep order.
  static void Write(std::FILE* f, std::string_view text) {
    if (f == stderr) std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), f);
  }
};

}  // namespace

int main() {
  WasiHost host;
  talmo::rerori::shell::Shell shell(host, talmo::rerori::Paths{});
  const int status = shell.Run();
  std::fflush(stdout);
  return status;
}
