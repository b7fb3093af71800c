/*
 * Opens a library and resolves its functions by name, keeping the first failure as text.
 */
#include "base/dynlib.h"

#include <dlfcn.h>

namespace talmo::base {

SharedLibrary::SharedLibrary(const char* soname) : soname_(soname) {
  handle_ = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = ::dlerror();
    error_ = why != nullptr ? why : soname_ + " cannot be loaded";
  }
}

void* SharedLibrary::Symbol(const char* name) {
  // glibc's dlsym takes a null handle as RTLD_DEFAULT and would search the whole program.
  if (handle_ == nullptr) return nullptr;
  void* p = ::dlsym(handle_, name);
  if (p == nullptr && error_.empty()) error_ = soname_ + " lacks " + name;
  return p;
}

}  // namespace talmo::base
