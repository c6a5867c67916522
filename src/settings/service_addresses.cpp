#include "settings/service_addresses.hpp"

#include <cstdlib>

namespace zandrel {

static std::string setting(const char* env, const char* fallback) {
  const char* v = std::getenv(env);
  return v && *v ? v : fallback;
}

std::string releases_url() { return setting("ZANDREL_RELEASES_URL", "https://api.github.com/repos/zandrel-platform/zandrel/releases"); }
std::string repo_base_url() { return setting("ZANDREL_REPO_BASE_URL", "https://elements.zandrel.dev"); }
std::string config_docs_url() { return setting("ZANDREL_CONFIG_DOCS_URL", "https://docs.zandrel.dev/cli/configuration"); }

}  // namespace zandrel
