/*
 * Opens a shared library on first need: handle tries each name in order, caches the first that
 * loads, and retries on the next call after a failure.
 */
#include "utils/lazy_lib.hpp"

#include <dlfcn.h>

#include "utils/errors.hpp"

namespace zandrel {

LazyLibrary::LazyLibrary(std::string what, std::vector<std::string> names) : what_(std::move(what)), names_(std::move(names)) {}

void* LazyLibrary::handle() {
  if (handle_) return handle_;
  std::string errors;
  for (const auto& n : names_) {
    handle_ = dlopen(n.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_) return handle_;
    const char* e = dlerror();
    if (e) errors += std::string(errors.empty() ? "" : "; ") + e;
  }
  throw ZandrelException("cannot load " + what_ + " (" + errors + ")");
}

void* LazyLibrary::symbol(const char* name) {
  void* h = handle();
  // Clears any earlier dlerror message before the lookup.
  dlerror();
  void* s = dlsym(h, name);
  if (!s) throw ZandrelException("cannot load " + what_ + ": missing symbol " + name);
  return s;
}

}  // namespace zandrel
