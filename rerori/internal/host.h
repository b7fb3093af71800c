// Everything the pod module needs from outside its own code, behind one interface: the console,
// the clock, the random source, its environment and an HTTP POST. The WASI entry point gives the
// real ones (without a network); tests give scripted ones. Files are reached directly through
// the C library, under the directories the runtime maps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/common.h"

namespace talmo::rerori {

struct HttpReply {
  int status = 0;
  std::string body;
};

class Host {
 public:
  virtual ~Host() = default;
  virtual void Out(std::string_view text) = 0;
  virtual void Err(std::string_view text) = 0;
  // The next line of input without its line break; nullopt at the end of input, or on a read
  // failure, which is then described in *error.
  virtual std::optional<std::string> ReadLine(std::string* error) = 0;
  // Seconds since 1970-01-01 UTC.
  virtual int64_t Now() = 0;
  virtual Result<std::string> RandomBytes(size_t n) = 0;
  virtual std::optional<std::string> Getenv(std::string_view name) = 0;
  virtual Result<HttpReply> Post(std::string_view url, std::string_view content_type, std::string_view body) = 0;
};

// Fixed places of the pod's world; tests move them under a temporary directory.
struct Paths {
  std::string home = "/home/rerori";
  std::string self_exe = "/proc/self/exe";
  std::string dev = "/dev";
};

}  // namespace talmo::rerori
