// A file-system element repository holding `core` and `ecosystem_realm`
// 1.0.0 as a build output has it: what `bootstrap -i <repository>` reads.
// Header-only; needs qemu-img.
#pragma once

#include "test_support.hpp"

#include <string>

#include "model/inventory.hpp"
#include "repo/fs_driver.hpp"

namespace testing_support {

// The core manifest names its image's URI where bootstrap looks for it.
inline constexpr const char* CORE_MANIFEST = R"(name: core
resources:
  $core.compute.sets:
    core_set:
      disk_spec:
        disks:
          - image: http://repo.example/core-1.0.0.qcow2
)";

// Sources go to `dir`/src, the repository to `dir`/repo, which is returned.
// The core image is an empty qcow2 disk of `image_size` ("16M").
inline fs::path make_core_repository(const fs::path& dir, const std::string& image_size = "16M") {
  auto repo = dir / "repo";
  write_file(dir / "src/core.yaml", CORE_MANIFEST);
  write_file(dir / "src/realm.yaml", "name: ecosystem_realm\n");
  auto image = (dir / "src/core.qcow2").string();
  auto made = run_program({"qemu-img", "create", "-q", "-f", "qcow2", image, image_size});
  if (made.status != 0) throw std::runtime_error("qemu-img create failed: " + made.err);
  zandrel::FSRepoDriver driver(repo);
  driver.init_repo();
  driver.push(zandrel::ElementInventory("core", "1.0.0", {image}, {(dir / "src/core.yaml").string()}));
  driver.push(zandrel::ElementInventory("ecosystem_realm", "1.0.0", {}, {(dir / "src/realm.yaml").string()}));
  // The repository's own inventory, as a build output has it.
  auto elements = repo / "zandrel-elements";
  zandrel::write_json_file(elements / "inventory.json",
                           zandrel::repo_inventory_document({zandrel::ElementInventory::load(elements / "core/1.0.0"),
                                                             zandrel::ElementInventory::load(elements / "ecosystem_realm/1.0.0")}),
                           true);
  return repo;
}

}  // namespace testing_support
