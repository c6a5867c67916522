// Element inventories: identifiers, the inventory file and repository
// inventory documents.
#include <gtest/gtest.h>

#include "model/inventory.hpp"
#include "utils/errors.hpp"
#include "test_support.hpp"
#include "utils/uuid5.hpp"

using namespace zandrel;
using testing_support::TempDir;
using testing_support::read_file;
using testing_support::write_file;

// Expected identifiers computed once with Python's uuid.uuid5.
TEST(Uuid5, MatchesRfc4122Values) {
  EXPECT_EQ(uuid5("6ba7b810-9dad-11d1-80b4-00c04fd430c8", "python.org"), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  // The namespace may be written without hyphens and in upper case; uuid5 still accepts it and
  // returns the lower-case hyphenated form, while text that is no UUID at all raises ValueError.
  EXPECT_EQ(uuid5("3B621BE91ACF42DBA6866F3BEDE48527", "zandrel"), "68dab477-3382-5d8f-8fc5-d1d287869559");
  EXPECT_THROW(uuid5("not-a-uuid", "x"), ValueError);
}

// Each case fixes category, name, version and path; the second and fifth cases show that absolute
// paths and non-ASCII names and versions are accepted as input.
TEST(InventoryIndex, KnownIdentifiers) {
  struct Case { const char* category; const char* name; const char* version; const char* path; const char* id; } cases[] = {
      {"images", "core", "1.0.0", "core.qcow2", "27dc953d-9dfc-594c-b947-cb6365e1a175"},
      {"images", "core", "1.0.0", "/somewhere/else/core.raw", "56d5b582-b7b8-51ad-b3c4-9d50a3924b84"},
      {"manifests", "core", "1.0.0", "core.yaml", "bb01f94e-2ac6-59d9-abf0-c303bb6194df"},
      {"artifacts", "app", "0.1.0-rc1", "dist.tar.zst", "80ba2dfe-06c5-5f59-ab1c-d16a6efbb928"},
      {"configs", "élément", "2.0.0", "ü.conf", "8763881c-3011-5c77-b9e0-f36fd820fcf9"},
  };
  // The path is streamed into the failure message so a mismatch names its case.
  for (const auto& c : cases)
    EXPECT_EQ(ElementInventory::compute_index_entry(c.category, c.name, c.version, c.path), c.id) << c.path;
  // Only the five known categories are accepted; any other category raises ValueError before any
  // identifier is computed.
  EXPECT_THROW(ElementInventory::compute_index_entry("images2", "a", "1", "x"), ValueError);
}

TEST(InventoryIndex, AllCategoriesInOrderAndDuplicatesCollapse) {
  // The last two images share the base name core.raw, so both map to the identifier that the
  // second known case gives for /somewhere/else/core.raw. The index therefore keeps one entry for
  // them while the image list keeps all three paths.
  ElementInventory inv("core", "1.0.0", {"core.qcow2", "/a/core.raw", "/b/core.raw"}, {"core.yaml"});
  Json index = inv.index();
  std::vector<std::string> keys;
  for (const auto& [k, v] : index.items()) keys.push_back(k);
  // All five categories appear in this fixed order even when a category has no files.
  EXPECT_EQ(keys, (std::vector<std::string>{"images", "manifests", "configs", "templates", "artifacts"}));
  EXPECT_EQ(index["images"].size(), 2u);
  // The index maps each identifier to the base name, never to the full path given.
  EXPECT_EQ(index["images"]["56d5b582-b7b8-51ad-b3c4-9d50a3924b84"], "core.raw");
  // An empty category is an empty object in the index, not a missing key.
  EXPECT_EQ(index["templates"], Json::object());

  Json d = inv.to_dict();
  keys.clear();
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  // to_dict puts name, version and index before the per-category lists, in the same category order
  // as the index.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "index", "images", "manifests", "configs", "templates", "artifacts"}));
  EXPECT_EQ(d["images"], Json({"core.qcow2", "/a/core.raw", "/b/core.raw"}));
}

TEST(InventoryFile, SaveLoadRoundTripSortedAndIndexRecomputed) {
  TempDir dir;
  // The fifth list argument is the artifacts list, given here out of order on purpose so that
  // sorting can be told apart from list order.
  ElementInventory inv("core", "1.0.0", {"core.qcow2"}, {"core.yaml"}, {}, {}, {"b.tgz", "a.tgz"});
  inv.save(dir.path());
  std::string text = read_file(dir / "inventory.json");
  // The saved file has its keys sorted alphabetically: artifacts before configs and index before
  // name, unlike the order of to_dict.
  EXPECT_LT(text.find("\"artifacts\""), text.find("\"configs\""));
  EXPECT_LT(text.find("\"index\""), text.find("\"name\""));
  // Empty lists are written as [] at two-space indent, and empty index categories as {}.
  EXPECT_NE(text.find("\n  \"templates\": []"), std::string::npos) << text;
  EXPECT_NE(text.find("\"templates\": {}"), std::string::npos) << text;

  ElementInventory back = ElementInventory::load(dir.path());
  // The index is recomputed on load; only the key order of the file is sorted, and the list
  // contents keep their order.
  EXPECT_EQ(back.index(), inv.index());
  EXPECT_EQ(back.artifacts(), (std::vector<std::string>{"b.tgz", "a.tgz"}));  // list order kept

  // A stored index that disagrees is ignored; missing categories are empty.
  write_file(dir / "x.json", R"({"name": "core", "version": "1.0.0", "images": ["core.qcow2"], "index": {"images": {"x": "y"}}})");
  // load takes a file path as well as a directory; for a directory it reads inventory.json inside
  // it.
  ElementInventory tampered = ElementInventory::load(dir / "x.json");
  // The stored index entry "x" is dropped and replaced by the identifier computed from core.qcow2.
  EXPECT_EQ(tampered.index()["images"], Json({{"27dc953d-9dfc-594c-b947-cb6365e1a175", "core.qcow2"}}));
  EXPECT_TRUE(tampered.manifests().empty());
}

TEST(InventoryFile, ArraysPositionsAndErrors) {
  TempDir dir;
  write_file(dir / "list.json", R"([{"name": "a", "version": "1"}, {"name": "b", "version": "2"}])");
  // The second argument picks a record by zero-based position from a top-level array, so 1 selects
  // the record named b.
  EXPECT_EQ(ElementInventory::load(dir / "list.json", 1).name(), "b");
  // error_of returns the exception's message, or a marker when nothing was thrown, so the exact
  // error text can be compared.
  auto error_of = [](auto fn) -> std::string {
    try { fn(); } catch (const std::exception& e) { return e.what(); }
    return "<no error>";
  };
  // Position 2 in a list of two records fails, and the message names both the position and the
  // count.
  EXPECT_EQ(error_of([&] { ElementInventory::load(dir / "list.json", 2); }), "Inventory index 2 not found in list of 2 inventories");
  EXPECT_THROW(ElementInventory::load(dir / "missing.json"), FileNotFoundError);
  write_file(dir / "bad.json", "{not json");
  EXPECT_THROW(ElementInventory::load(dir / "bad.json"), ValueError);

  // from_dict reports the first problem it finds: a missing name, then a missing version, then a
  // bad file name or a category that is not a list.
  struct Bad { const char* json; const char* error; } bad[] = {
      {R"({"version": "1"})", "Inventory has no 'name'"},
      {R"({"name": "a"})", "Inventory has no 'version'"},
      {R"({"name": "a", "version": "1", "images": ["../../etc/passwd"]})",
       "Invalid file name in inventory 'images' '../../etc/passwd': it holds '/'"},
      {R"({"name": "a", "version": "1", "configs": [".."]})",
       "Invalid file name in inventory 'configs' '..': it names a directory instead of an entry"},
      {R"({"name": "a", "version": "1", "artifacts": "x"})", "Inventory 'artifacts' must be a list, got: \"x\""},
  };
  for (const auto& b : bad)
    EXPECT_EQ(error_of([&] { ElementInventory::from_dict(Json::parse(b.json)); }), b.error) << b.json;
  // Absolute paths are allowed in a record, but not in one read from a repository.
  auto abs = ElementInventory::from_dict(Json::parse(R"({"name": "a", "version": "1", "images": ["/x/a.raw"]})"));
  // require_file_names is the stricter check for records read from a repository: "/x/a.raw" passes
  // from_dict but fails here because it holds '/'.
  EXPECT_THROW(abs.require_file_names(), ValueError);
}

TEST(InventoryFile, ReplaceWithAbspathResolvesTheDirectory) {
  TempDir dir;
  fs::create_directories(dir / "real" / "core" / "1.0.0");
  // The target directory is reached through a symlink so that the result shows the link being
  // resolved.
  fs::create_directory_symlink(dir / "real", dir / "link");
  ElementInventory inv("core", "1.0.0", {"a.raw", "/abs/b.raw"}, {"core.yaml"});
  // Each relative entry becomes <resolved dir>/<category>/<entry>; entries that are already
  // absolute, such as /abs/b.raw, stay as they are.
  ElementInventory abs = inv.replace_with_abspath(dir / "link" / "core" / "1.0.0");
  EXPECT_EQ(abs.images(), (std::vector<std::string>{(dir / "real/core/1.0.0/images/a.raw").string(), "/abs/b.raw"}));
  EXPECT_EQ(abs.manifests().at(0), (dir / "real/core/1.0.0/manifests/core.yaml").string());
  // The index is unchanged because identifiers depend only on base names, not on directories.
  EXPECT_EQ(abs.index(), inv.index());
}

TEST(RepoInventory, AddRemoveAndFileNames) {
  ElementInventory a1("a", "1.0.0", {"/x/a.raw"});
  ElementInventory a2("a", "2.0.0");
  ElementInventory b("b", "1.0.0");
  // The document nests elements by name and then by version, and stores only the base name "a.raw"
  // of "/x/a.raw".
  Json doc = repo_inventory_document({a1, b});
  EXPECT_EQ(doc["elements"]["a"]["1.0.0"]["images"], Json({"a.raw"}));
  // Adding a second version under an existing name keeps the first version.
  repo_inventory_add(doc, a2);
  EXPECT_EQ(doc["elements"]["a"].size(), 2u);
  // Removing the only version of b removes the name itself.
  repo_inventory_remove(doc, "b", "1.0.0");
  // Removing a version that is not present does not throw and leaves element a untouched.
  repo_inventory_remove(doc, "a", "9.9.9");
  EXPECT_FALSE(doc["elements"].contains("b"));
  EXPECT_EQ(repo_inventory_elements(doc).size(), 1u);
  // "elements" must be a mapping; a list raises ValueError.
  EXPECT_THROW(repo_inventory_elements(Json::parse(R"({"elements": []})")), ValueError);
}
