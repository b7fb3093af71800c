// A scripted host for running the pod module's code natively: input lines, captured output,
// a fixed clock, an environment and a replaceable HTTP POST.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/fs.h"
#include "internal/host.h"

namespace talmo::rerori {

class FakeHost final : public Host {
 public:
  void Out(std::string_view text) override { out += text; }
  void Err(std::string_view text) override { err += text; }
  std::optional<std::string> ReadLine(std::string* error) override;
  int64_t Now() override { return now; }
  Result<std::string> RandomBytes(size_t n) override;
  std::optional<std::string> Getenv(std::string_view name) override;
  Result<HttpReply> Post(std::string_view url, std::string_view content_type, std::string_view body) override;

  std::vector<std::string> input;
  size_t next = 0;
  std::string read_error;  // given once the input is used up, when set
  std::string out, err;
  int64_t now = 1700000000;  // 2023-11-14T22:13:20Z
  std::map<std::string, std::string> env;
  std::function<Result<HttpReply>(std::string_view, std::string_view, std::string_view)> post;
};

// A pod's world under a temporary directory: home, the module file and the device directory.
struct FakeWorld {
  base::fs::TempDir tmp;
  Paths paths;
  FakeWorld();
};

}  // namespace talmo::rerori
