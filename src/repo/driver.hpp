// The repository driver interface, the repository meta record and the
// registry of driver kinds.
#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/inventory.hpp"
#include "repo/errors.hpp"
#include "utils/json.hpp"

namespace zandrel {

namespace fs = std::filesystem;

inline constexpr const char* REPO_META_FILE = "zandrel-repo-meta.json";
inline constexpr const char* REPO_ELEMENTS_DIR = "zandrel-elements";
inline constexpr const char* INVENTORY_FILE = "inventory.json";
inline constexpr const char* LATEST_DIR = "latest";

struct RepoMetaV1 {
  int schema_version = 1;
  std::string name = "zandrel-elements";
  Json to_dict() const;
  static RepoMetaV1 from_dict(const Json& data);
};

class AbstractRepoDriver {
public:
  virtual ~AbstractRepoDriver() = default;
  virtual std::string name() const = 0;
  // Path or URL of the elements directory.
  virtual std::string elements_path() const = 0;
  virtual void init_repo() = 0;
  virtual void delete_repo() = 0;
  // `inventory` carries absolute paths (ElementInventory::replace_with_abspath).
  virtual void push(const ElementInventory& inventory, bool latest = false) = 0;
  virtual void pull(const ElementInventory& inventory, const fs::path& destination) = 0;
  virtual void remove(const ElementInventory& inventory) = 0;
  // Element name -> names of the entries of its directory (versions, latest).
  virtual std::map<std::string, std::vector<std::string>> list() = 0;
  // The repository inventory's `elements` mapping.
  virtual Json inventories() { return Json::object(); }
};

// Makes a driver from keyword parameters (`name` and the entry's others).
using RepoDriverFactory = std::function<std::unique_ptr<AbstractRepoDriver>(const Json& params)>;

inline constexpr const char* REPO_DRIVERS_GROUP = "zandrel.repo.drivers";

// Registers a driver kind in a registry group (a later one replaces).
void register_driver(const std::string& group, const std::string& kind, RepoDriverFactory factory);
// The factory of a kind; UnableLoadDriverError naming the kind and the group
// when there is none.
RepoDriverFactory lookup_driver(const std::string& group, const std::string& kind);
// The kinds registered in a group, sorted.
std::vector<std::string> registered_drivers(const std::string& group);

// Builds a driver of `kind` from the "zandrel.repo.drivers" group; a failure
// of the driver's constructor becomes UnableLoadDriverError.
std::unique_ptr<AbstractRepoDriver> make_repo_driver(const std::string& kind, const Json& params);

// Throws ValueError unless an inventory can be pushed: its name, version
// and every file name usable as one path component, and no file name twice
// in one category (the second copy would silently replace the first).
void check_pushable(const ElementInventory& inventory);

// Checks `version` for the latest flag: true when it is a final release,
// false for development and pre-release versions; ValueError when the
// version order can't read it.
bool is_latest_candidate(const std::string& version);

}  // namespace zandrel
