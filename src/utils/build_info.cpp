#include "utils/build_info.hpp"

#include <unistd.h>

#include <cstdlib>

namespace zandrel {

const std::string& program_version() {
  static const std::string v = ZANDREL_VERSION;
  return v;
}

static std::filesystem::path exe_dir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = 0;
  return std::filesystem::path(buf).parent_path();
}

std::filesystem::path data_dir() {
  namespace fs = std::filesystem;
  if (const char* env = std::getenv("ZANDREL_DATA_DIR"); env && *env) return env;
  std::error_code ec;
  auto installed = exe_dir().parent_path() / "share" / "zandrel";
  if (!exe_dir().empty() && fs::is_directory(installed, ec)) return installed;
  if (fs::is_directory(ZANDREL_INSTALL_DATA_DIR, ec)) {
    // An installed binary elsewhere on PATH still finds the installed data;
    // a build-tree binary prefers its own source tree below.
    if (!fs::exists(ZANDREL_SOURCE_DATA_DIR, ec)) return ZANDREL_INSTALL_DATA_DIR;
  }
  return ZANDREL_SOURCE_DATA_DIR;
}


}  // namespace zandrel
