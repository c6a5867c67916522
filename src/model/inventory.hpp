// The element inventory: what one build of one element version produced,
// with its index of name-based identifiers, and the repository inventory
// file that lists every element inventory of a repository.
#pragma once
#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.hpp"

namespace zandrel {

namespace fs = std::filesystem;

class ElementInventory {
public:
  using Paths = std::vector<std::string>;

  ElementInventory(std::string name, std::string version, Paths images = {}, Paths manifests = {},
                   Paths configs = {}, Paths templates = {}, Paths artifacts = {});

  // images, manifests, configs, templates, artifacts.
  static const std::array<std::string, 5>& categories();

  const std::string& name() const { return name_; }
  const std::string& version() const { return version_; }
  const Paths& images() const { return paths_[0]; }
  const Paths& manifests() const { return paths_[1]; }
  const Paths& configs() const { return paths_[2]; }
  const Paths& templates() const { return paths_[3]; }
  const Paths& artifacts() const { return paths_[4]; }
  // The paths of a category by name; throws ValueError for an unknown one.
  const Paths& paths(std::string_view category) const;

  // The identifier of one item: uuid5(category namespace, "{name}-{version}-{file name}").
  static std::string compute_index_entry(std::string_view category, std::string_view name,
                                         std::string_view version, std::string_view path);
  Json compute_index() const;
  const Json& index() const { return index_; }

  // name, version, index, then the five categories.
  Json to_dict() const;
  // As to_dict, every path reduced to its file name.
  Json to_dict_with_file_names() const;
  // Writes {dir}/inventory.json, keys sorted, two-space indent.
  void save(const fs::path& dir) const;

  // `path` is inventory.json or the directory holding it; a file holding an
  // array gives its element at `position`.
  static ElementInventory load(const fs::path& path, size_t position = 0);
  // A stored index is ignored; missing categories are empty. Throws
  // ValueError without name or version, and for a relative path that is not
  // a plain file name (".." or anything with "/").
  static ElementInventory from_dict(const Json& data);

  // Relative paths become {resolved dir}/{category}/{path}; absolute ones stay.
  ElementInventory replace_with_abspath(const fs::path& dir) const;

  // Throws ValueError unless every path is a plain file name: what an
  // inventory stored inside a repository must hold.
  void require_file_names() const;

private:
  std::string name_, version_;
  std::array<Paths, 5> paths_;
  Json index_;
};

// The last component of a path text, trailing separators ignored.
std::string path_file_name(std::string_view path);

// Throws ValueError "Invalid {what} '{text}': ..." unless the text can be one
// component of a path inside a repository (not empty, ".", "..", no "/" or NUL).
void check_path_component(std::string_view text, std::string_view what);

// The repository inventory document {"elements": {name: {version: inventory}}}.
Json repo_inventory_document(const std::vector<ElementInventory>& inventories);
// Adds (or replaces) one element version in a repository inventory document.
void repo_inventory_add(Json& document, const ElementInventory& inventory);
// Removes one element version; an element left without versions goes too.
void repo_inventory_remove(Json& document, std::string_view name, std::string_view version);
// The `elements` mapping of a repository inventory document; ValueError when
// the document has the wrong shape.
Json repo_inventory_elements(const Json& document);

// The value with the keys of every object sorted.
Json sorted_json(const Json& value);
// Two-space indented JSON text with a final line break.
std::string json_text(const Json& value, bool sort_keys);
// Writes a JSON file atomically (mode 0644).
void write_json_file(const fs::path& path, const Json& value, bool sort_keys);
// Reads and parses a JSON file: FileNotFoundError when missing, ValueError
// when it is not JSON.
Json read_json_file(const fs::path& path);

}  // namespace zandrel
