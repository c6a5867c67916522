// The file-system repository: the build output, the download cache and any
// local directory tree of element versions.
#pragma once
#include <memory>
#include <optional>

#include "output/console.hpp"
#include "repo/driver.hpp"

namespace zandrel {

class FSRepoDriver : public AbstractRepoDriver {
public:
  // A null logger means the current console logger at each call.
  explicit FSRepoDriver(fs::path path, std::string name = "fs_repo", std::shared_ptr<AbstractLogger> logger = nullptr);

  // Settings or command-line parameters: `path` (required) and `name`.
  static std::unique_ptr<AbstractRepoDriver> from_params(const Json& params);

  const fs::path& path() const { return path_; }
  std::string name() const override { return name_; }
  std::string elements_path() const override { return (path_ / REPO_ELEMENTS_DIR).string(); }
  fs::path elements_inventory_path(const ElementInventory& inventory) const;
  fs::path elements_inventory_path_latest(const ElementInventory& inventory) const;

  void init_repo() override;
  void delete_repo() override;
  void push(const ElementInventory& inventory, bool latest = false) override;
  void pull(const ElementInventory& inventory, const fs::path& destination) override;
  void remove(const ElementInventory& inventory) override;
  std::map<std::string, std::vector<std::string>> list() override;
  Json inventories() override;

  // One element version with absolute paths; without a version, the first
  // listed for the name. ValueError when there is none.
  ElementInventory inventory(const std::string& name, const std::optional<std::string>& version = std::nullopt);

private:
  AbstractLogger& logger() const;
  fs::path element_dir(const std::string& name) const;
  fs::path version_dir(const ElementInventory& inventory) const;
  void copy_categories(const ElementInventory& inventory, const fs::path& target, bool log_each);

  fs::path path_;
  std::string name_;
  std::shared_ptr<AbstractLogger> logger_;
};

}  // namespace zandrel
