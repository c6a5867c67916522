// Small build outputs (element repositories as a build writes them) for
// the tests that push, serve or deploy them.
#pragma once
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "model/inventory.hpp"
#include "test_support.hpp"

namespace repo_testing {

namespace fs = std::filesystem;

// Files of one element version laid out as a build writes them (bare
// names in inventory.json beside category directories), returned with
// absolute paths as the push command hands them to a driver.
inline zandrel::ElementInventory make_build(const fs::path& out, const std::string& name, const std::string& version) {
  using testing_support::write_file;
  fs::path dir = out / name / version;
  write_file(dir / "images" / (name + ".qcow2"), "qcow2 of " + name + " " + version);
  write_file(dir / "manifests" / (name + ".yaml"), "name: " + name + "\nversion: " + version + "\n");
  write_file(dir / "artifacts" / "dist.tar.zst", std::string("\0\x01binary", 8));
  zandrel::ElementInventory inv(name, version, {name + ".qcow2"}, {name + ".yaml"}, {}, {}, {"dist.tar.zst"});
  inv.save(dir);
  return zandrel::ElementInventory::load(dir).replace_with_abspath(dir);
}

// A whole build output under `root`: every element version with its
// inventory, and the repository inventory listing them in the given order.
inline void make_build_output(const fs::path& root, const std::vector<std::pair<std::string, std::string>>& versions) {
  fs::path elements = root / "zandrel-elements";
  std::vector<zandrel::ElementInventory> inventories;
  for (const auto& [name, version] : versions) {
    make_build(elements, name, version);
    inventories.push_back(zandrel::ElementInventory::load(elements / name / version));
  }
  testing_support::write_file(elements / "inventory.json", zandrel::repo_inventory_document(inventories).dump(2));
}

}  // namespace repo_testing
