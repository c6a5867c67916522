/*
 * Pushes each element of a local build output through a repository driver, taking elements and
 * their file directories from the build's inventory file. For each element, only the first version
 * entry is used. A version the repository already has is removed and pushed again only with force.
 */
#include "repo/push.hpp"

#include "model/inventory.hpp"
#include "output/status.hpp"

namespace zandrel {

void do_push(AbstractRepoDriver& driver, const std::filesystem::path& element_dir, bool force, bool latest,
             AbstractLogger& log) {
  const fs::path elements = element_dir / REPO_ELEMENTS_DIR;
  Json document = read_json_file(elements / INVENTORY_FILE);
  Json all = repo_inventory_elements(document);
  for (auto it = all.begin(); it != all.end(); ++it) {
    if (!it.value().is_object() || it.value().empty()) continue;
    const std::string& version = it.value().begin().key();
    ElementInventory inventory =
        ElementInventory::from_dict(it.value().begin().value()).replace_with_abspath(elements / it.key() / version);
    try {
      Spinner spinner("Push the element to the repo...");
      driver.push(inventory, latest);
    } catch (const ElementAlreadyExistsError&) {
      if (!force) {
        log.error("Element " + inventory.name() + " version " + inventory.version() + " already exists.");
        continue;
      }
      Spinner spinner("Push the element to the repo...");
      // If this push fails, the removed version stays removed.
      driver.remove(inventory);
      driver.push(inventory, latest);
    }
  }
}

}  // namespace zandrel
