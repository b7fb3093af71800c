// Optional system libraries loaded at run time, so the program starts (and its other commands
// work) on a machine without them. A library is loaded once and never unloaded: the ones used
// here keep global state and threads until exit.
#pragma once

#include <string>

namespace talmo::base {

class SharedLibrary {
 public:
  // dlopen with every symbol resolved now and none exported to later loads.
  explicit SharedLibrary(const char* soname);
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // Sets `fn` to the library's function `name` (null when absent; the first absence is the error).
  template <class Fn>
  void Bind(Fn*& fn, const char* name) {
    fn = reinterpret_cast<Fn*>(Symbol(name));
  }

  // True while the library loaded and every bound function was found.
  bool ok() const { return error_.empty(); }
  // Why it is unusable: the loader's message, or "<soname> lacks <function>".
  const std::string& error() const { return error_; }

 private:
  void* Symbol(const char* name);

  std::string soname_;
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace talmo::base
