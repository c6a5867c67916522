/*
 * Represents one element build as a name, a version and five path lists, stored in an array in the
 * order given by categories(). The constructor computes a name-based identifier for each path, so
 * the index always matches the paths the object was built with. from_dict and load read an
 * inventory back from JSON, checking each field; save and the repo_inventory_* functions write it
 * into a single inventory file or into a repository document of the form {"elements": {name:
 * {version: ...}}}. The JSON helpers at the end provide sorted, indented output and atomic writes
 * for both.
 */
#include "model/inventory.hpp"

#include <algorithm>
#include <system_error>

#include "utils/errors.hpp"
#include "utils/fs.hpp"
#include "utils/safe_text.hpp"
#include "utils/uuid5.hpp"
#include "utils/json_read.hpp"

namespace zandrel {

namespace {

// Root of the uuid5 chain: root -> "zandrel" -> category name -> item. Changing it changes every
// identifier ever computed.
const char* const kRootNamespace = "3b621be9-1acf-42db-a686-6f3bede48527";

// Linear lookup. The returned position is also the index into paths_ and into the namespace array,
// so the order of categories() fixes both.
size_t category_position(std::string_view category) {
  const auto& cats = ElementInventory::categories();
  for (size_t i = 0; i < cats.size(); ++i)
    if (cats[i] == category) return i;
  throw ValueError("Unknown inventory category: " + std::string(category));
}

const std::string& category_namespace(std::string_view category) {
  static const std::string base = uuid5(kRootNamespace, "zandrel");
  // Built once, on the first call, from categories() in the same order, so spaces[i] belongs to
  // cats[i].
  static const std::array<std::string, 5> spaces = [] {
    std::array<std::string, 5> out;
    const auto& cats = ElementInventory::categories();
    for (size_t i = 0; i < cats.size(); ++i) out[i] = uuid5(base, cats[i]);
    return out;
  }();
  return spaces[category_position(category)];
}

// Numbers are accepted and given as their JSON text (version 2 -> "2"); null counts as missing.
std::string text_field(const Json& data, const char* key) {
  if (!data.contains(key) || data.at(key).is_null())
    throw ValueError(std::string("Inventory has no '") + key + "'");
  const Json& v = data.at(key);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return v.dump();
  throw ValueError(std::string("Inventory '") + key + "' must be a text, got: " + v.dump());
}

}  // namespace

// Trailing slashes are dropped before the last component is taken: "a/b/" -> "b", "name" ->
// "name", "/" -> "".
std::string path_file_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Conditions are tested in order and only the first failing reason is reported. The NUL test works
// because a string_view carries its own length.
void check_path_component(std::string_view text, std::string_view what) {
  std::string reason;
  if (text.empty()) reason = "it is empty";
  else if (text == "." || text == "..") reason = "it names a directory instead of an entry";
  else if (text.find('/') != std::string_view::npos) reason = "it holds '/'";
  else if (text.find('\0') != std::string_view::npos) reason = "it holds a NUL character";
  else if (has_control_char(text)) reason = "it holds a control character";
  if (!reason.empty())
    throw ValueError("Invalid " + std::string(what) + " '" + std::string(text) + "': " + reason);
}

ElementInventory::ElementInventory(std::string name, std::string version, Paths images, Paths manifests,
                                   Paths configs, Paths templates, Paths artifacts)
    : name_(std::move(name)), version_(std::move(version)),
      paths_{std::move(images), std::move(manifests), std::move(configs), std::move(templates), std::move(artifacts)} {
  // The index is computed once, here, from the paths given to the constructor.
  index_ = compute_index();
}

const std::array<std::string, 5>& ElementInventory::categories() {
  static const std::array<std::string, 5> c{"images", "manifests", "configs", "templates", "artifacts"};
  return c;
}

const ElementInventory::Paths& ElementInventory::paths(std::string_view category) const {
  return paths_[category_position(category)];
}

std::string ElementInventory::compute_index_entry(std::string_view category, std::string_view name,
                                                  std::string_view version, std::string_view path) {
  // Only the file name of the path takes part. For example, name "core", version "1.0" and path
  // "/x/images/core.raw" give the item "core-1.0-core.raw", so the same file gives the same
  // identifier wherever it is stored.
  std::string item = std::string(name) + "-" + std::string(version) + "-" + path_file_name(path);
  return uuid5(category_namespace(category), item);
}

Json ElementInventory::compute_index() const {
  Json index = Json::object();
  const auto& cats = categories();
  for (size_t i = 0; i < cats.size(); ++i) {
    Json entries = Json::object();
    // The index maps identifier -> file name per category. Two paths with the same file name in
    // one category share a key, and the later one overwrites the earlier.
    for (const auto& p : paths_[i]) entries[compute_index_entry(cats[i], name_, version_, p)] = path_file_name(p);
    index[cats[i]] = std::move(entries);
  }
  return index;
}

Json ElementInventory::to_dict() const {
  Json d = Json::object();
  d["name"] = name_;
  d["version"] = version_;
  // The index is stored as computed, while the path lists keep their full text.
  d["index"] = index_;
  const auto& cats = categories();
  for (size_t i = 0; i < cats.size(); ++i) d[cats[i]] = paths_[i];
  return d;
}

Json ElementInventory::to_dict_with_file_names() const {
  Json d = to_dict();
  for (const auto& c : categories()) {
    Json names = Json::array();
    // Only the path lists are reduced; the index already holds file names.
    for (const auto& p : paths(c)) names.push_back(path_file_name(p));
    d[c] = std::move(names);
  }
  return d;
}

void ElementInventory::save(const fs::path& dir) const { write_json_file(dir / "inventory.json", to_dict(), true); }

ElementInventory ElementInventory::load(const fs::path& path, size_t position) {
  std::error_code ec;
  // If the directory check fails, the error is ignored and `path` is read as a file.
  fs::path file = fs::is_directory(path, ec) ? path / "inventory.json" : path;
  Json data = read_json_file(file);
  // `position` is used only when the file holds an array; for a single object it is ignored.
  if (data.is_array()) {
    if (position >= data.size())
      throw ValueError("Inventory index " + std::to_string(position) + " not found in list of " +
                       std::to_string(data.size()) + " inventories");
    data = data.at(position);
  }
  return from_dict(data);
}

ElementInventory ElementInventory::from_dict(const Json& data) {
  if (!data.is_object()) throw ValueError("Inventory must be a JSON object, got: " + data.dump());
  std::string name = text_field(data, "name");
  std::string version = text_field(data, "version");
  std::array<Paths, 5> paths;
  const auto& cats = categories();
  for (size_t i = 0; i < cats.size(); ++i) {
    // A missing or null category stays empty. Any stored "index" key is never read, because the
    // constructor recomputes it.
    if (!data.contains(cats[i]) || data.at(cats[i]).is_null()) continue;
    const Json& list = data.at(cats[i]);
    if (!list.is_array()) throw ValueError("Inventory '" + cats[i] + "' must be a list, got: " + list.dump());
    for (const auto& item : list) {
      if (!item.is_string()) throw ValueError("Inventory '" + cats[i] + "' holds a non-text entry: " + item.dump());
      std::string p = item.get<std::string>();
      // A relative entry names a file in the category's own directory;
      // anything else could reach outside the element's directory.
      if (p.empty() || p.front() != '/') check_path_component(p, "file name in inventory '" + cats[i] + "'");
      paths[i].push_back(std::move(p));
    }
  }
  return ElementInventory(std::move(name), std::move(version), std::move(paths[0]), std::move(paths[1]),
                          std::move(paths[2]), std::move(paths[3]), std::move(paths[4]));
}

ElementInventory ElementInventory::replace_with_abspath(const fs::path& dir) const {
  // Only the directory is resolved: resolving a linked file would change its
  // name, and with it the item's identifier.
  fs::path base = fs::weakly_canonical(fs::absolute(dir));
  // Relative entries become {base}/{category}/{entry}, e.g. "core.raw" in images ->
  // "{base}/images/core.raw"; file names, and so the index, stay unchanged.
  std::array<Paths, 5> out;
  const auto& cats = categories();
  for (size_t i = 0; i < cats.size(); ++i)
    for (const auto& p : paths_[i]) out[i].push_back(fs::path(p).is_absolute() ? p : (base / cats[i] / p).string());
  return ElementInventory(name_, version_, std::move(out[0]), std::move(out[1]), std::move(out[2]), std::move(out[3]),
                          std::move(out[4]));
}

void ElementInventory::require_file_names() const {
  // Absolute paths fail here because they hold '/'.
  check_path_component(name_, "element name in inventory");
  check_path_component(version_, "element version in inventory");
  const auto& cats = categories();
  for (size_t i = 0; i < cats.size(); ++i)
    for (const auto& p : paths_[i]) check_path_component(p, "file name in inventory '" + cats[i] + "'");
}

Json repo_inventory_document(const std::vector<ElementInventory>& inventories) {
  Json doc = {{"elements", Json::object()}};
  for (const auto& inv : inventories) repo_inventory_add(doc, inv);
  return doc;
}

void repo_inventory_add(Json& document, const ElementInventory& inventory) {
  // Parts of the document that have the wrong shape are replaced with empty objects instead of
  // causing an error.
  if (!document.is_object()) document = Json::object();
  if (!document.contains("elements") || !document["elements"].is_object()) document["elements"] = Json::object();
  Json& versions = document["elements"][inventory.name()];
  if (!versions.is_object()) versions = Json::object();
  // Adding the same name and version again replaces the stored entry. Stored paths are file names
  // only.
  versions[inventory.version()] = inventory.to_dict_with_file_names();
}

void repo_inventory_remove(Json& document, std::string_view name, std::string_view version) {
  // Removing from a document that has the wrong shape, or removing an element that is absent, does
  // nothing.
  if (!document.is_object() || !document.contains("elements") || !document["elements"].is_object()) return;
  Json& elements = document["elements"];
  std::string n(name);
  if (!elements.contains(n) || !elements[n].is_object()) return;
  elements[n].erase(std::string(version));
  // An element whose last version was erased is removed, so no empty mappings remain.
  if (elements[n].empty()) elements.erase(n);
}

Json repo_inventory_elements(const Json& document) {
  // Both a null document and a missing or null "elements" key count as an empty repository. The
  // result is a copy.
  if (document.is_null()) return Json::object();
  if (!document.is_object()) throw ValueError("Repository inventory must be a JSON object");
  if (!document.contains("elements") || document.at("elements").is_null()) return Json::object();
  const Json& e = document.at("elements");
  if (!e.is_object()) throw ValueError("Repository inventory 'elements' must be a JSON object");
  return e;
}

// Sorts keys by std::sort on the strings, that is by byte order, and recurses into nested objects
// and arrays; array order itself is kept.
Json sorted_json(const Json& value) {
  if (value.is_object()) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : value.items()) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    Json out = Json::object();
    for (const auto& k : keys) out[k] = sorted_json(value.at(k));
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(sorted_json(v));
    return out;
  }
  return value;
}

std::string json_text(const Json& value, bool sort_keys) {
  // Adds a final line break after the two-space indented dump.
  return (sort_keys ? sorted_json(value) : value).dump(2) + "\n";
}

void write_json_file(const fs::path& path, const Json& value, bool sort_keys) {
  // The permissions correspond to mode 0644.
  atomic_write_file(path, json_text(value, sort_keys),
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

Json read_json_file(const fs::path& path) {
  std::string text = read_text_file(path);
  try {
    // Parse errors are rethrown with the file's path added; errors from reading the file itself
    // pass through unchanged.
    return parse_json(text, "the file");
  } catch (const ValueError& e) {
    throw ValueError("Invalid JSON in " + path.string() + ": " + e.what());
  }
}

}  // namespace zandrel
