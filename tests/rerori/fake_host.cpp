/*
 * Answers the host calls of the code under test from queued lines, a map and a pluggable POST
 * handler, with real random bytes, inside a temporary directory tree.
 */
#include "fake_host.h"

#include "base/crypto.h"

namespace talmo::rerori {

std::optional<std::string> FakeHost::ReadLine(std::string* error) {
  if (next < input.size()) return input[next++];
  // At a plain end of input `error` stays untouched, which lets the caller tell it from a failed
  // read.
  if (!read_error.empty()) *error = read_error;
  return std::nullopt;
}

Result<std::string> FakeHost::RandomBytes(size_t n) {
  auto r = base::crypto::RandomBytes(n);
  if (!r) return Fail(r.error().Text());
  return *r;
}

std::optional<std::string> FakeHost::Getenv(std::string_view name) {
  auto it = env.find(std::string(name));
  if (it == env.end()) return std::nullopt;
  return it->second;
}

Result<HttpReply> FakeHost::Post(std::string_view url, std::string_view content_type, std::string_view body) {
  // Calling an empty std::function would throw, so an unset handler becomes an ordinary failure.
  if (!post) return Fail("no network");
  return post(url, content_type, body);
}

FakeWorld::FakeWorld() : tmp("rerori-test") {
  paths.home = (tmp.path() / "home" / "rerori").string();
  // Just the path is set; a test that needs the module writes the file.
  paths.self_exe = (tmp.path() / "self.wasm").string();
  paths.dev = (tmp.path() / "dev").string();
  std::filesystem::create_directories(paths.home);
  std::filesystem::create_directories(paths.dev);
}

}  // namespace talmo::rerori
