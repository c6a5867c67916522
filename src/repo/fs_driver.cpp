/*
 * Stores element versions in a local directory tree: each version lives at
 * elements/<name>/<version> with one subfolder per inventory category and an inventory JSON file,
 * and one version may also be copied into the element's latest folder. push copies an inventory's
 * files in and may refresh latest; pull copies a stored version out; remove deletes one; list
 * scans the folders; inventories and inventory read the repository-wide inventory file in the
 * elements folder. Before writing or removing, the driver walks the path from the repository root
 * and refuses any symbolic link inside it. list throws RepoNotFoundError until init_repo or a push
 * has made the elements folder.
 */
#include "repo/fs_driver.hpp"

#include <algorithm>
#include <system_error>

#include "utils/errors.hpp"
#include "utils/fs.hpp"
#include "utils/sparse_copy.hpp"

namespace zandrel {

namespace {

// symlink_status looks at a link itself, so a dangling link counts as existing, while an error
// during the check reads as absent.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Called only for keys that are present; a number, list or null in their place is refused, with
// the value dumped into the message.
std::string param_text(const Json& params, const char* key) {
  const Json& v = params.at(key);
  if (!v.is_string()) throw ValueError(std::string("'") + key + "' must be a text, got: " + v.dump());
  return v.get<std::string>();
}

// Every existing directory from the repository's elements folder down to
// `target` must be a real directory: a symbolic link on the way would take
// writes (or removals) outside the repository. The repository path itself
// may be a link; what lies inside it may not.
void refuse_links_inside(const fs::path& root, const fs::path& target) {
  fs::path rel = target.lexically_relative(root);
  fs::path p = root;
  for (const auto& part : rel) {
    p /= part;
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    // The walk stops at the first part that does not exist yet, since anything below it has still
    // to be created.
    if (ec || !fs::exists(st)) return;
    if (fs::is_symlink(st))
      throw ValueError(p.string() + " is a symbolic link; the repository writes only inside itself");
  }
}

}  // namespace

FSRepoDriver::FSRepoDriver(fs::path path, std::string name, std::shared_ptr<AbstractLogger> logger)
    : path_(std::move(path)), name_(std::move(name)), logger_(std::move(logger)) {}

std::unique_ptr<AbstractRepoDriver> FSRepoDriver::from_params(const Json& params) {
  std::string name = "fs_repo";
  std::string path;
  // Each key is checked as it comes. A null name keeps "fs_repo", and any key other than name and
  // path is refused, so a misspelt key stops the driver instead of being ignored.
  for (const auto& [k, v] : params.items()) {
    if (k == "name") {
      if (!v.is_null()) name = param_text(params, "name");
    } else if (k == "path") {
      path = expand_user(param_text(params, "path"));
    } else {
      throw ValueError("Unknown parameter '" + k + "' for the fs repository driver");
    }
  }
  // An explicit empty path is refused like a missing one. The driver is built without a logger, so
  // it logs to the console logger.
  if (path.empty()) throw ValueError("The fs repository driver needs the parameter 'path'");
  return std::make_unique<FSRepoDriver>(path, name);
}

AbstractLogger& FSRepoDriver::logger() const { return logger_ ? *logger_ : console_logger(); }

// Every version path that push, pull and remove use is built here or in version_dir, after the
// name or version passes check_path_component.
fs::path FSRepoDriver::element_dir(const std::string& name) const {
  check_path_component(name, "element name");
  return path_ / REPO_ELEMENTS_DIR / name;
}

fs::path FSRepoDriver::version_dir(const ElementInventory& inventory) const {
  check_path_component(inventory.version(), "element version");
  return element_dir(inventory.name()) / inventory.version();
}

fs::path FSRepoDriver::elements_inventory_path(const ElementInventory& inventory) const {
  return version_dir(inventory) / INVENTORY_FILE;
}

fs::path FSRepoDriver::elements_inventory_path_latest(const ElementInventory& inventory) const {
  return element_dir(inventory.name()) / LATEST_DIR / INVENTORY_FILE;
}

void FSRepoDriver::init_repo() {
  std::error_code ec;
  // A path that exists but is not a directory is refused; a missing path is fine, because
  // create_directories makes it.
  if (exists_no_follow(path_) && !fs::is_directory(path_, ec))
    throw ValueError("Repo path " + path_.string() + " is not a directory");
  // Either marker alone counts as initialized, so a half-initialized repository is never written
  // over.
  if (exists_no_follow(elements_path()) || exists_no_follow(path_ / REPO_META_FILE))
    throw RepoAlreadyExistsError("Repo " + path_.string() + " already initialized.");
  fs::create_directories(elements_path());
  write_json_file(path_ / REPO_META_FILE, RepoMetaV1{}.to_dict(), false);
}

void FSRepoDriver::delete_repo() {
  // The metadata file goes only when the elements folder could be removed, because a failure there
  // throws first.
  if (exists_no_follow(elements_path())) fs::remove(elements_path());  // fails unless empty
  if (exists_no_follow(path_ / REPO_META_FILE)) fs::remove(path_ / REPO_META_FILE);
}

void FSRepoDriver::copy_categories(const ElementInventory& inventory, const fs::path& target, bool log_each) {
  for (const auto& category : ElementInventory::categories()) {
    const auto& files = inventory.paths(category);
    if (files.empty()) continue;
    fs::create_directories(target / category);
    for (const auto& file : files) {
      std::string file_name = path_file_name(file);
      copy_file_sparse(file, target / category / file_name);
      if (log_each) logger().info("Pushed " + file_name + " to " + target.string());
    }
    if (log_each) logger().info("Finished pushing " + category);
  }
}

void FSRepoDriver::push(const ElementInventory& inventory, bool latest) {
  check_pushable(inventory);
  fs::path vdir = version_dir(inventory);
  // Read the version before anything is written, so that a version the
  // latest rule can't judge leaves the repository as it was.
  bool update_latest = latest && is_latest_candidate(inventory.version());
  std::error_code ec;
  if (exists_no_follow(path_) && !fs::is_directory(path_, ec))
    throw ValueError("Repo path " + path_.string() + " is not a directory");
  // Both the version folder and the latest folder are checked before anything is created, so a
  // link inside the repository stops the push with nothing written.
  refuse_links_inside(path_, vdir);
  refuse_links_inside(path_, element_dir(inventory.name()) / LATEST_DIR);
  // A version is never overwritten; it must be removed before it can be pushed again.
  if (exists_no_follow(vdir))
    throw ElementAlreadyExistsError("Element " + inventory.name() + " version " + inventory.version() + " already exists.");

  fs::create_directories(vdir);
  copy_categories(inventory, vdir, true);
  // The same JSON goes into the version folder and, further down, into latest.
  Json stored = inventory.to_dict_with_file_names();
  write_json_file(vdir / INVENTORY_FILE, stored, false);

  if (update_latest) {
    // Fill a fresh directory first and swap it in, so that a failed copy
    // keeps the previous latest version whole.
    fs::path edir = element_dir(inventory.name());
    fs::path fresh = edir / ".latest.new";
    fs::path old = edir / ".latest.old";
    // Leftovers of a push that stopped half-way are cleared first. Their names start with a dot,
    // which list skips.
    fs::remove_all(fresh);
    fs::remove_all(old);
    fs::create_directories(fresh);
    // latest is copied from the version folder just written, not from the source files, so both
    // hold the same content.
    for (const auto& category : ElementInventory::categories())
      if (!inventory.paths(category).empty())
        fs::copy(vdir / category, fresh / category, fs::copy_options::recursive);
    write_json_file(fresh / INVENTORY_FILE, stored, false);
    // The old latest moves aside before the fresh copy takes its name, and is deleted only after
    // that rename succeeded.
    if (exists_no_follow(edir / LATEST_DIR)) fs::rename(edir / LATEST_DIR, old);
    fs::rename(fresh, edir / LATEST_DIR);
    fs::remove_all(old);
  }
}

void FSRepoDriver::pull(const ElementInventory& inventory, const fs::path& destination) {
  fs::path vdir = version_dir(inventory);
  std::error_code ec;
  if (!fs::is_directory(vdir, ec))
    throw ValueError("No `" + inventory.name() + "` element with version `" + inventory.version() + "` found in " +
                     path_.string());
  // The stored inventory is read before anything is copied, so a version whose inventory file does
  // not parse leaves the destination untouched. After the recursive copy, it is written there
  // again.
  Json stored = read_json_file(vdir / INVENTORY_FILE);
  fs::create_directories(destination);
  // Files already in the destination are overwritten; files it has that the version lacks stay.
  fs::copy(vdir, destination, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  write_json_file(destination / INVENTORY_FILE, stored, false);
  logger().info("Pulled " + inventory.name() + " version " + inventory.version());
}

void FSRepoDriver::remove(const ElementInventory& inventory) {
  fs::path vdir = version_dir(inventory);
  refuse_links_inside(path_, vdir);
  // A version that is not there is no error, and the removal is logged either way.
  if (exists_no_follow(vdir)) fs::remove_all(vdir);
  logger().info("Removed " + inventory.name() + " version " + inventory.version());
}

std::map<std::string, std::vector<std::string>> FSRepoDriver::list() {
  std::error_code ec;
  fs::path elements = elements_path();
  if (!fs::is_directory(elements, ec)) throw RepoNotFoundError("Repo " + path_.string() + " not found.");
  std::map<std::string, std::vector<std::string>> out;
  // Keys are element folder names. Each list holds that element's version folder names, sorted as
  // plain text.
  for (const auto& entry : fs::directory_iterator(elements)) {
    if (!entry.is_directory()) continue;  // the repository inventory file is no element
    std::vector<std::string> names;
    for (const auto& sub : fs::directory_iterator(entry.path())) {
      std::string n = sub.path().filename().string();
      if (!n.empty() && n.front() == '.') continue;  // half-swapped latest copies
      names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    out[entry.path().filename().string()] = std::move(names);
  }
  return out;
}

Json FSRepoDriver::inventories() {
  fs::path file = fs::path(elements_path()) / INVENTORY_FILE;
  // Without a repository-wide inventory file, the repository lists no inventories instead of
  // failing.
  if (!exists_no_follow(file)) return Json::object();
  return repo_inventory_elements(read_json_file(file));
}

ElementInventory FSRepoDriver::inventory(const std::string& name, const std::optional<std::string>& version) {
  Json all = inventories();
  if (!all.contains(name) || !all[name].is_object() || all[name].empty())
    throw ValueError("No `" + name + "` element found");
  const Json& versions = all[name];
  std::string v;
  if (!version) {
    // Without a version, the element's first key, in the order the Json object iterates, is taken.
    v = versions.begin().key();
  } else {
    if (!versions.contains(*version))
      throw ValueError("No `" + name + "` element with version `" + *version + "` found");
    v = *version;
  }
  ElementInventory inv = ElementInventory::from_dict(versions.at(v));
  inv.require_file_names();
  fs::path dir = path_ / REPO_ELEMENTS_DIR;
  check_path_component(name, "element name");
  check_path_component(v, "element version");
  // The inventory is rebased onto the version folder in this repository, after name and version
  // pass the same component check that element_dir and version_dir apply.
  return inv.replace_with_abspath(dir / name / v);
}

}  // namespace zandrel
