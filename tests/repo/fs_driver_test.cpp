// The file-system repository driver.
#include <gtest/gtest.h>

#include "utils/errors.hpp"
#include "repo/fs_driver.hpp"
#include "build_output.hpp"
#include "utils/fs.hpp"

using testing_support::error_of;

using namespace zandrel;
using repo_testing::make_build;
using testing_support::TempDir;
using testing_support::read_file;
using testing_support::write_file;

namespace {

// The logger keeps each message in arrival order. Errors get the prefix "E " and warnings "W ",
// while info is stored bare, so tests can compare exact text and order.
class RecordingLogger : public AbstractLogger {
public:
  std::vector<std::string> lines;
  void error(const std::string& m) override { lines.push_back("E " + m); }
  void warning(const std::string& m) override { lines.push_back("W " + m); }
  void info(const std::string& m) override { lines.push_back(m); }
};


}  // namespace

TEST(FSRepo, InitAndDelete) {
  TempDir dir;
  FSRepoDriver repo(dir / "repo");
  EXPECT_EQ(repo.name(), "fs_repo");
  EXPECT_EQ(repo.elements_path(), (dir / "repo" / "zandrel-elements").string());
  repo.init_repo();
  // Initialising writes the meta file with a schema version and a name.
  EXPECT_EQ(Json::parse(read_file(dir / "repo" / "zandrel-repo-meta.json")),
            Json::parse(R"({"schema_version": 1, "name": "zandrel-elements"})"));
  // A second init on the same path fails, and the message names the path.
  EXPECT_EQ(error_of([&] { repo.init_repo(); }), "Repo " + (dir / "repo").string() + " already initialized.");
  EXPECT_THROW(repo.init_repo(), RepoAlreadyExistsError);
  repo.delete_repo();
  EXPECT_FALSE(fs::exists(dir / "repo" / "zandrel-elements"));
  EXPECT_FALSE(fs::exists(dir / "repo" / "zandrel-repo-meta.json"));

  // Only the meta file is enough to count as initialised.
  write_file(dir / "meta-only" / "zandrel-repo-meta.json", "{}");
  // The meta file alone is enough to count as initialised, even without the elements directory.
  EXPECT_THROW(FSRepoDriver(dir / "meta-only").init_repo(), RepoAlreadyExistsError);
  // A repository path that is a file.
  write_file(dir / "file", "x");
  // A repository path that is a regular file is refused by init with its own message, and by list
  // with RepoNotFoundError.
  EXPECT_EQ(error_of([&] { FSRepoDriver(dir / "file").init_repo(); }), "Repo path " + (dir / "file").string() + " is not a directory");
  EXPECT_THROW(FSRepoDriver(dir / "file").list(), RepoNotFoundError);
}

TEST(FSRepo, PushListPullRemoveRoundTrip) {
  TempDir dir;
  auto logger = std::make_shared<RecordingLogger>();
  FSRepoDriver repo(dir / "repo", "local", logger);
  repo.init_repo();
  ElementInventory inv = make_build(dir / "build", "core", "1.0.0");
  repo.push(inv);

  fs::path vdir = dir / "repo" / "zandrel-elements" / "core" / "1.0.0";
  EXPECT_EQ(read_file(vdir / "images" / "core.qcow2"), "qcow2 of core 1.0.0");
  EXPECT_EQ(read_file(vdir / "artifacts" / "dist.tar.zst"), std::string("\0\x01binary", 8));
  // A category with no files gets no directory in the stored version.
  EXPECT_FALSE(fs::exists(vdir / "configs"));  // empty categories get no directory
  EXPECT_FALSE(fs::exists(vdir / "templates"));
  EXPECT_EQ(repo.elements_inventory_path(inv), vdir / "inventory.json");

  // Bare names, the given index, keys in record order (not sorted).
  std::string text = read_file(vdir / "inventory.json");
  Json stored = Json::parse(text);
  // Stored image entries are bare file names, not the build paths.
  EXPECT_EQ(stored["images"], Json({"core.qcow2"}));
  EXPECT_EQ(stored["index"], inv.index());
  // In the stored text, the keys keep record order: name, then index, then images.
  EXPECT_LT(text.find("\"name\""), text.find("\"index\""));
  EXPECT_LT(text.find("\"index\""), text.find("\"images\""));
  // The first log line is the first per-file push message, with the version directory in it.
  EXPECT_EQ(logger->lines.front(), "Pushed core.qcow2 to " + vdir.string());
  EXPECT_NE(std::find(logger->lines.begin(), logger->lines.end(), "Finished pushing artifacts"), logger->lines.end());

  // Pushing the same name and version again fails and leaves the stored copy alone.
  EXPECT_EQ(error_of([&] { repo.push(inv); }), "Element core version 1.0.0 already exists.");
  EXPECT_THROW(repo.push(inv), ElementAlreadyExistsError);

  repo.push(make_build(dir / "build", "db", "0.1.0"));
  auto listed = repo.list();
  EXPECT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed["core"], std::vector<std::string>{"1.0.0"});

  // Pull merges into an existing destination and rewrites inventory.json.
  write_file(dir / "pulled" / "keep.txt", "mine");
  // Pull merges into an existing destination: files already there stay, and inventory.json is
  // written equal to the stored one.
  repo.pull(inv, dir / "pulled");
  EXPECT_EQ(read_file(dir / "pulled" / "keep.txt"), "mine");
  EXPECT_EQ(read_file(dir / "pulled" / "manifests" / "core.yaml"), "name: core\nversion: 1.0.0\n");
  EXPECT_EQ(Json::parse(read_file(dir / "pulled" / "inventory.json")), stored);
  EXPECT_EQ(logger->lines.back(), "Pulled core version 1.0.0");

  repo.remove(inv);
  EXPECT_FALSE(fs::exists(vdir));
  EXPECT_EQ(logger->lines.back(), "Removed core version 1.0.0");
  // Removing a version that is no longer there does not throw.
  repo.remove(inv);  // nothing there: still fine
  EXPECT_TRUE(repo.list()["core"].empty());
  // Pushing the same version again works after removal.
  repo.push(inv);  // pushable again after removal
}

TEST(FSRepo, LatestFollowsStableVersionsOnly) {
  TempDir dir;
  FSRepoDriver repo(dir / "repo", "r", std::make_shared<DummyLogger>());
  repo.init_repo();
  // The second argument asks push to also refresh core/latest, which is a full copy with its own
  // inventory.json.
  repo.push(make_build(dir / "b", "core", "1.2.0"), true);
  fs::path latest = dir / "repo" / "zandrel-elements" / "core" / "latest";
  EXPECT_EQ(read_file(latest / "images" / "core.qcow2"), "qcow2 of core 1.2.0");
  EXPECT_EQ(Json::parse(read_file(latest / "inventory.json"))["version"], "1.2.0");

  // Pre-release versions pushed with the flag leave latest at 1.2.0.
  for (std::string v : {"1.3.0-dev4", "1.3.0rc1"}) repo.push(make_build(dir / "b", "core", v), true);
  EXPECT_EQ(read_file(latest / "images" / "core.qcow2"), "qcow2 of core 1.2.0");
  repo.push(make_build(dir / "b", "core", "1.1.0"));  // no flag: latest untouched
  EXPECT_EQ(Json::parse(read_file(latest / "inventory.json"))["version"], "1.2.0");
  // With the flag, a lower stable version still replaces latest, so latest follows the last
  // flagged stable push, not the highest version.
  repo.push(make_build(dir / "b", "core", "1.0.5"), true);  // the flag wins, not the order
  EXPECT_EQ(Json::parse(read_file(latest / "inventory.json"))["version"], "1.0.5");
  // latest shows up in list as one more entry next to the version directories.
  EXPECT_EQ(repo.list()["core"], (std::vector<std::string>{"1.0.5", "1.1.0", "1.2.0", "1.3.0-dev4", "1.3.0rc1", "latest"}));

  // An unreadable version with the flag fails before anything is written.
  ElementInventory odd = make_build(dir / "b", "core", "nightly");
  // With the flag, a version that cannot be parsed fails before the version directory is created.
  EXPECT_EQ(error_of([&] { repo.push(odd, true); }), "Invalid version: 'nightly'");
  EXPECT_FALSE(fs::exists(dir / "repo" / "zandrel-elements" / "core" / "nightly"));
  repo.push(odd);  // without the flag any version text goes
}

TEST(FSRepo, RefusesNamesThatLeaveTheRepository) {
  TempDir dir;
  FSRepoDriver repo(dir / "repo", "r", std::make_shared<DummyLogger>());
  repo.init_repo();
  write_file(dir / "f.raw", "x");
  struct Case { ElementInventory inv; std::string error; } cases[] = {
      {ElementInventory("..", "1.0.0", {(dir / "f.raw").string()}), "Invalid element name '..'"},
      {ElementInventory("a/b", "1.0.0"), "Invalid element name 'a/b'"},
      {ElementInventory("a", "../../x"), "Invalid element version '../../x'"},
      {ElementInventory("a", ""), "Invalid element version ''"},
      {ElementInventory("a", "1.0.0", {"../.."}), "Invalid file name in inventory 'images' '..'"},
      {ElementInventory("a", "1.0.0", {}, {}, {(dir / "f.raw").string(), "/elsewhere/f.raw"}),
       "Duplicate file name in inventory 'configs': f.raw"},
  };
  for (auto& c : cases) {
    // error_of gives the text of the failure for each invalid inventory.
    std::string e = error_of([&] { repo.push(c.inv); });
    // rfind(c.error, 0) == 0 checks that the message starts with the expected text and allows more
    // after it.
    EXPECT_EQ(e.rfind(c.error, 0), 0u) << e;
  }
  // remove and pull check names and versions too. The elements directory staying empty shows that
  // no refused call wrote anything.
  EXPECT_THROW(repo.remove(ElementInventory("..", "1.0.0")), ValueError);
  EXPECT_THROW(repo.remove(ElementInventory("a", "..")), ValueError);
  EXPECT_THROW(repo.pull(ElementInventory("a", "../.."), dir / "out"), ValueError);
  EXPECT_TRUE(fs::is_empty(dir / "repo" / "zandrel-elements"));
}

TEST(FSRepo, NeverFollowsLinksOutOfTheRepository) {
  TempDir dir;
  write_file(dir / "f.raw", "x");
  fs::create_directories(dir / "outside");
  // The cases plant a link to the outside directory in place of the element directory, the version
  // directory or latest, plus a link whose target does not exist yet.
  struct Case { std::string what; std::function<void(const fs::path& elements)> plant; } cases[] = {
      {"element directory", [&](const fs::path& e) { fs::create_directory_symlink(dir / "outside", e / "a"); }},
      {"version directory", [&](const fs::path& e) {
         fs::create_directories(e / "a");
         fs::create_directory_symlink(dir / "outside", e / "a" / "1.0.0");
       }},
      {"latest directory", [&](const fs::path& e) {
         fs::create_directories(e / "a");
         fs::create_directory_symlink(dir / "outside", e / "a" / "latest");
       }},
      {"dangling link", [&](const fs::path& e) { fs::create_directory_symlink(dir / "outside" / "new", e / "a"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir repo_dir;
    FSRepoDriver repo(repo_dir / "repo", "r", std::make_shared<DummyLogger>());
    repo.init_repo();
    c.plant(repo_dir / "repo" / "zandrel-elements");
    std::string e = error_of([&] { repo.push(ElementInventory("a", "1.0.0", {(dir / "f.raw").string()})); });
    EXPECT_NE(e.find("is a symbolic link; the repository writes only inside itself"), std::string::npos) << e;
    // Remove is checked only where the link lies on the path to a/1.0.0.
    if (c.what != "latest directory") {
      EXPECT_THROW(repo.remove(ElementInventory("a", "1.0.0")), ValueError);
    }
    // In every case, nothing may appear in the directory the links point to.
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
  }
  // The repository path itself may be a link.
  fs::create_directory_symlink(dir / "outside", dir / "linked");
  FSRepoDriver linked(dir / "linked", "r", std::make_shared<DummyLogger>());
  linked.init_repo();
  EXPECT_NO_THROW(linked.push(ElementInventory("a", "1.0.0", {(dir / "f.raw").string()})));
}

TEST(FSRepo, InventoriesAndInventoryLookup) {
  TempDir dir;
  FSRepoDriver repo(dir / "repo", "r", std::make_shared<DummyLogger>());
  // With no inventory.json, inventories() gives an empty object rather than an error.
  EXPECT_EQ(repo.inventories(), Json::object());
  write_file(dir / "repo" / "zandrel-elements" / "inventory.json", R"({"elements": {
    "core": {"1.0.0": {"name": "core", "version": "1.0.0", "images": ["core.raw"]},
             "0.9.0": {"name": "core", "version": "0.9.0"}},
    "empty": {},
    "evil": {"1.0.0": {"name": "evil", "version": "1.0.0", "images": ["/etc/passwd"]}}}})");
  EXPECT_EQ(repo.inventories().size(), 3u);

  // Without a version, the 1.0.0 entry is chosen here, which is both the first listed and the
  // highest.
  ElementInventory first = repo.inventory("core");
  EXPECT_EQ(first.version(), "1.0.0");
  // canonical resolves any links in the temporary path, because the returned image paths are
  // absolute and resolved under the version's images directory.
  fs::path real = fs::canonical(dir.path());
  EXPECT_EQ(first.images().at(0), (real / "repo/zandrel-elements/core/1.0.0/images/core.raw").string());
  EXPECT_EQ(repo.inventory("core", "0.9.0").version(), "0.9.0");
  EXPECT_EQ(error_of([&] { repo.inventory("nope"); }), "No `nope` element found");
  // An element with no versions is reported the same way as a missing one.
  EXPECT_EQ(error_of([&] { repo.inventory("empty"); }), "No `empty` element found");
  EXPECT_EQ(error_of([&] { repo.inventory("core", "2.0.0"); }), "No `core` element with version `2.0.0` found");
  // An absolute image name in the inventory is refused with ValueError instead of being joined
  // onto the repository path.
  EXPECT_THROW(repo.inventory("evil"), ValueError);
}
