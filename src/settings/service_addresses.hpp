// Addresses of public services the program talks to. Each is a setting
// with a default, overridable by an environment variable.
#pragma once
#include <string>

namespace zandrel {

// Release listing of the program's own repository ($ZANDREL_RELEASES_URL).
std::string releases_url();
// The public element repository server, which also serves the installation
// script ($ZANDREL_REPO_BASE_URL).
std::string repo_base_url();
// The public element repository: "{repo_base_url}/zandrel-elements".
std::string public_element_repository_url();
// Documentation page on the configuration file ($ZANDREL_CONFIG_DOCS_URL).
std::string config_docs_url();
// Documentation home page ($ZANDREL_DOCS_URL).
std::string docs_home_url();
// The application developer guide ($ZANDREL_DEV_GUIDE_URL), and its build and
// deploy pages below it.
std::string dev_guide_url();
std::string dev_guide_build_url();
std::string dev_guide_deploy_url();
// Where the network-boot option ROMs lie, one folder per version
// ($ZANDREL_ROM_BASE_URL; default on the element repository server).
std::string rom_base_url();
// A mirror of the packer release archive ($ZANDREL_PACKER_MIRROR_URL); the
// archive of the version hypervisors get lies below it.
std::string packer_mirror_url();
// The platform's public console, whose ecosystem service registers new
// realms ($ZANDREL_ECOSYSTEM_URL).
std::string ecosystem_url();
// The SHA-256 the downloaded packer archive must have before it is unpacked
// and run ($ZANDREL_PACKER_SHA256; default: the published digest of the
// version hypervisors get, so a mirror cannot hand out another program).
std::string packer_archive_sha256();
// Contact address proposed as a project's author e-mail
// ($ZANDREL_DEVELOPER_EMAIL).
std::string developer_contact_email();

}  // namespace zandrel
