// Where the core and platform elements of an installation come from.
#include "commands/bootstrap/bootstrap.hpp"
#include "output/download_progress.hpp"
#include "output/io.hpp"
#include "repo/fs_driver.hpp"
#include "repo/inventory_cache.hpp"
#include "settings/service_addresses.hpp"
#include "utils/errors.hpp"
#include "utils/fs.hpp"
#include "utils/text.hpp"
#include "utils/version_rules.hpp"
#include "utils/yaml.hpp"

namespace zandrel::bootstrap {

namespace {

// Strips spaces, tabs and line breaks from both ends; text made only of those characters gives "".
std::string trimmed(const std::string& text) {
  auto b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return text.substr(b, text.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

// Yields the core and ecosystem-realm inventories, either downloaded for a version or read from a
// local repository directory.
Inventories resolve_inventories(const Io& io, const std::string& inventory, const std::vector<std::string>& repositories) {
  std::string value = inventory;
  if (value.starts_with("http://") || value.starts_with("https://")) {
    if (value.ends_with("/")) value.pop_back();
    value = value.substr(value.rfind('/') + 1);
  }
  if (is_version(value)) {
    const std::string version = trimmed(value);
    // Without repositories, the public repository is used. Trailing slashes are stripped so that
    // the joined URL has single separators, including the "/" that plan_bootstrap appends to its
    // default.
    std::string base = repositories.empty() ? public_element_repository_url() : repositories.front();
    while (base.ends_with("/")) base.pop_back();
    // One progress reporter is shared by both downloads.
    StreamDownloadProgress progress(io);
    InventoryDownloadOptions options;
    options.progress = &progress;
    auto core = get_element_inventory_from_url(base + "/" + CORE_ELEMENT + "/" + version + "/", options);
    auto platform = get_element_inventory_from_url(base + "/" + ECOSYSTEM_REALM_ELEMENT + "/" + version + "/", options);
    return {core, platform};
  }
  // Any value that is neither an address nor a version is taken as a local repository path.
  FSRepoDriver repo(value);
  return {repo.inventory(CORE_ELEMENT), repo.inventory(ECOSYSTEM_REALM_ELEMENT)};
}

// Reads the image of the first disk at resources → $core.compute.sets → core_set → disk_spec →
// disks. A missing key or a wrong type becomes a ValueError naming the file. Both failure paths
// print a red line before the error propagates, and a missing file is a UsageError instead.
std::string image_uri_from_manifest(const Io& io, const std::string& manifest_path) {
  if (!fs::exists(manifest_path)) throw UsageError("Manifest file " + manifest_path + " does not exist");
  try {
    Json manifest = yaml_load(read_text_file(manifest_path));
    const Json& disks = manifest.at("resources").at("$core.compute.sets").at("core_set").at("disk_spec").at("disks");
    if (!disks.is_array() || disks.empty()) throw ValueError("the core set has no disks");
    return disks.at(0).at("image").get<std::string>();
  } catch (const Json::exception& e) {
    secho(io, "Failed to get image URI from manifest", Color::Red);
    throw ValueError(std::string("Bad manifest ") + manifest_path + ": " + e.what());
  } catch (const ValueError&) {
    secho(io, "Failed to get image URI from manifest", Color::Red);
    throw;
  }
}

}  // namespace zandrel::bootstrap
