/*
 * Cleans paths purely as text by keeping a stack of elements and joining what remains; AbsPath
 * first puts the working directory before a relative path.
 */
#include "uievents/abs_path.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace talmo::uievents {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> elems;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view e = path.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A ".." removes the element before it. With none to remove, it is kept in a relative path
      // and dropped at the root: "a/../../b" gives "../b", "/../b" gives "/b".
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(e);
      }
      continue;
    }
    elems.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out += '/';
    out += elems[k];
  }
  return out.empty() ? "." : out;
}

base::Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  std::string wd(4096, '\0');
  // ERANGE means the buffer is too small, so it doubles and tries again.
  while (::getcwd(wd.data(), wd.size()) == nullptr) {
    if (errno != ERANGE) return std::unexpected(base::ErrnoError("getwd", errno));
    wd.resize(wd.size() * 2);
  }
  wd.resize(wd.find('\0'));
  return CleanPath(wd + "/" + std::string(path));
}

}  // namespace talmo::uievents
