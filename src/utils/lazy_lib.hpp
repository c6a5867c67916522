// Opening heavy shared libraries on first use, so that commands that do not
// need them do not pay for loading them at start-up.
#pragma once
#include <string>
#include <vector>

namespace zandrel {

class LazyLibrary {
public:
  // `names` are tried in order (e.g. "libcurl.so.4", "libcurl-gnutls.so.4").
  LazyLibrary(std::string what, std::vector<std::string> names);
  // Opens the library (once); throws ZandrelException naming `what` when it
  // cannot be found.
  void* handle();
  // Looks a symbol up; throws when it is missing.
  void* symbol(const char* name);

  template <typename Fn>
  Fn fn(const char* name) {
    return reinterpret_cast<Fn>(symbol(name));
  }

private:
  std::string what_;
  std::vector<std::string> names_;
  void* handle_ = nullptr;
};

}  // namespace zandrel
