#include "settings/service_addresses.hpp"

#include <cstdlib>

namespace zandrel {

static std::string setting(const char* env, const char* fallback) {
  const char* v = std::getenv(env);
  return v && *v ? v : fallback;
}

std::string releases_url() { return setting("ZANDREL_RELEASES_URL", "https://api.github.com/repos/zandrel-platform/zandrel/releases"); }
std::string repo_base_url() { return setting("ZANDREL_REPO_BASE_URL", "https://elements.zandrel.dev"); }
std::string public_element_repository_url() { return repo_base_url() + "/zandrel-elements"; }
std::string config_docs_url() { return setting("ZANDREL_CONFIG_DOCS_URL", "https://docs.zandrel.dev/cli/configuration"); }
std::string docs_home_url() { return setting("ZANDREL_DOCS_URL", "https://docs.zandrel.dev"); }
std::string dev_guide_url() { return setting("ZANDREL_DEV_GUIDE_URL", "https://docs.zandrel.dev/developer/guide"); }
std::string dev_guide_build_url() { return dev_guide_url() + "/build"; }
std::string dev_guide_deploy_url() { return dev_guide_url() + "/deploy"; }
std::string rom_base_url() { return setting("ZANDREL_ROM_BASE_URL", (repo_base_url() + "/ipxe-roms").c_str()); }
std::string packer_mirror_url() { return setting("ZANDREL_PACKER_MIRROR_URL", "https://releases.hashicorp.com"); }
std::string ecosystem_url() { return setting("ZANDREL_ECOSYSTEM_URL", "https://console.zandrel.dev"); }
std::string packer_archive_sha256() {
  return setting("ZANDREL_PACKER_SHA256", "34fe48d0d5f99670af15d8a3b581db7ce9d08093ce37240d7c7b996de7947275");
}
std::string developer_contact_email() { return setting("ZANDREL_DEVELOPER_EMAIL", "developer@zandrel.dev"); }

}  // namespace zandrel
