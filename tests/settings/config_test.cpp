// Loading, saving and looking up the configuration file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "utils/errors.hpp"
#include "settings/config.hpp"
#include "test_support.hpp"

using namespace zandrel;
using testing_support::TempDir;
using testing_support::read_file;
using testing_support::write_file;

namespace {
// An option predicate that reports no command-line option as given.
OptionGiven none() {
  return [](const std::string&) { return false; };
}
// Captures whatever load_config prints to standard output, which is only the missing-file notice.
std::string load_output(const std::string& path, bool silent, OptionGiven given = none()) {
  testing::internal::CaptureStdout();
  load_config(given, path, silent);
  return testing::internal::GetCapturedStdout();
}
}  // namespace

TEST(LoadConfig, MissingFileGivesEmptyMappingAndNoticeUnlessSilenced) {
  TempDir dir;
  std::string path = (dir / "none.yaml").string();
  // A missing file loads as an empty mapping.
  EXPECT_EQ(load_config(none(), path, true), Json::object());
  std::string notice = load_output(path, false);
  // The prefix check leaves the rest of the notice free to change.
  EXPECT_EQ(notice.rfind("You don't have a configuration file " + path + ". Please, read the docs ", 0), 0u) << notice;
  EXPECT_EQ(load_output(path, true), "");
  // -e with -u, or -e with both tokens, on the command line silences it.
  auto given = [](std::set<std::string> s) { return [s](const std::string& k) { return s.count(k) > 0; }; };
  // Endpoint with user, or endpoint with both tokens, silences the notice. Endpoint with only the
  // access token, or user alone, does not.
  EXPECT_EQ(load_output(path, false, given({"endpoint", "user"})), "");
  EXPECT_EQ(load_output(path, false, given({"endpoint", "access_token", "refresh_token"})), "");
  EXPECT_NE(load_output(path, false, given({"endpoint", "access_token"})), "");
  EXPECT_NE(load_output(path, false, given({"user"})), "");
}

TEST(LoadConfig, CommentOnlyFileIsEmptyWithoutNotice) {
  TempDir dir;
  write_file(dir / "c.yaml", "# nothing here\n");
  // A file with only a comment counts as present, so no notice is printed, and it still loads as
  // an empty mapping.
  EXPECT_EQ(load_output((dir / "c.yaml").string(), false), "");
  EXPECT_EQ(load_config(none(), (dir / "c.yaml").string()), Json::object());
}

TEST(LoadConfig, BadFilesRaiseErrorReadingSettings) {
  TempDir dir;
  // Invalid YAML, a top-level list, a top-level scalar and a tagged node are all refused with the
  // same message prefix.
  struct Case { const char* name; const char* content; } cases[] = {
      {"malformed.yaml", "realms: [unclosed\n"},
      {"list.yaml", "- a\n- b\n"},
      {"scalar.yaml", "just text\n"},
      {"tagged.yaml", "a: !!python/object/apply:os.system [ls]\n"},
  };
  for (auto& c : cases) {
    write_file(dir / c.name, c.content);
    try {
      load_config(none(), (dir / c.name).string());
      FAIL() << c.name;
    } catch (const SettingsError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Error reading settings: ", 0), 0u) << e.what();
    }
  }
}

// Saving creates the missing sub directory, writes keys in sorted order and in block style, and
// sets the file mode to 0600.
TEST(SaveConfig, AtomicSortedBlockStyleMode0600) {
  TempDir dir;
  auto path = dir / "sub" / "cfg.yaml";
  Json cfg = Json::parse(R"({"repositories": {"r": {"url": "u"}}, "realms": {"x": {"contexts": {}}}, "current-realm": "x"})");
  save_config(cfg, path.string());
  std::string text = read_file(path);
  EXPECT_LT(text.find("current-realm"), text.find("realms"));
  EXPECT_LT(text.find("realms"), text.find("repositories"));
  // The first brace in the text is the one of "{}", so only empty mappings are written inline.
  EXPECT_EQ(text.find('{', 0), text.find("{}"));  // only empty mappings inline
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(load_config(none(), path.string())["realms"]["x"]["contexts"], Json::object());
  // Only the saved file remains in the directory, with no temporary file beside it.
  for (auto& e : std::filesystem::directory_iterator(path.parent_path()))
    EXPECT_EQ(e.path().extension(), ".yaml") << e.path();
}

// A bare file name has an empty parent path and must still be saved, here into the temporary
// current directory.
TEST(SaveConfig, BareFileNameGoesToTheCurrentDirectory) {
  TempDir dir;
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  save_config(Json{{"a", 1}}, "bare.yaml");
  // The old working directory is restored before the assertion so that a failure cannot leave it
  // changed.
  std::filesystem::current_path(old);
  EXPECT_EQ(read_file(dir / "bare.yaml"), "a: 1\n");
}

TEST(SaveConfig, FailureKeepsTheOldFileAndLeavesNoTemporaryFile) {
  TempDir dir;
  // The target is a non-empty directory: the final rename must fail.
  write_file(dir / "target.yaml" / "keep", "old");
  try {
    save_config(Json{{"a", 1}}, (dir / "target.yaml").string());
    FAIL();
  } catch (const SettingsError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Error writing settings: ", 0), 0u) << e.what();
  }
  // The failed save left the old content in place.
  EXPECT_EQ(read_file(dir / "target.yaml" / "keep"), "old");
  for (auto& e : std::filesystem::directory_iterator(dir.path())) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  // A parent that is a file cannot be created.
  write_file(dir / "file", "x");
  // A parent directory that cannot be created also ends in SettingsError.
  EXPECT_THROW(save_config(Json{{"a", 1}}, (dir / "file" / "c.yaml").string()), SettingsError);
}

TEST(Lookups, RealmContextAndRepository) {
  Json cfg = Json::parse(R"({"current-realm": "r1", "realms": {
      "r1": {"endpoint": "e1", "current-context": "admin", "contexts": {"admin": {"user": "a"}, "dev": {"user": "d"}}},
      "r2": {"contexts": {}},
      "r3": {"contexts": {"x": {}}}},
    "repositories": {"main": {"driver": "fs"}}})");
  EXPECT_EQ(get_current_realm(cfg), "r1");
  // An empty realm name means the one in current-realm.
  EXPECT_EQ(get_realm(cfg, "")["endpoint"], "e1");
  // An unknown realm, or a configuration with no realms, gives an empty mapping, not an error.
  EXPECT_EQ(get_realm(cfg, "missing"), Json::object());
  EXPECT_EQ(get_realm(Json::object(), ""), Json::object());
  // An empty context name means the realm's current-context.
  EXPECT_EQ(get_context(get_realm(cfg, "r1"), "", "r1")["user"], "a");
  EXPECT_EQ(get_context(get_realm(cfg, "r1"), "dev", "r1")["user"], "d");
  // A realm with no contexts gives an empty mapping for any name. r3 has contexts but no
  // current-context, so it raises below.
  EXPECT_EQ(get_context(get_realm(cfg, "r2"), "anything", "r2"), Json::object());
  try {
    get_context(get_realm(cfg, "r3"), "", "r3");
    FAIL();
  } catch (const SettingsError& e) {
    EXPECT_STREQ(e.what(), "No current context");
  }
  try {
    get_context(get_realm(cfg, "r1"), "nope", "r1");
    FAIL();
  } catch (const SettingsError& e) {
    EXPECT_STREQ(e.what(), "context 'nope' not found for realm 'r1'");
  }
  EXPECT_EQ(get_repo(cfg, "main")["driver"], "fs");
  // An unknown repository gives an empty mapping.
  EXPECT_EQ(get_repo(cfg, "other"), Json::object());
}

#include "settings/final_values.hpp"

// The value comes from the command line when given, then the entry, then the configuration's top
// level, then the default.
TEST(FinalValue, CommandLineThenEntryThenTopLevelThenDefault) {
  Json cfg = Json::parse(R"({"endpoint": "top", "user": "top-user"})");
  Json realm = Json::parse(R"({"endpoint": "realm", "user": ""})");
  struct Case { bool given; Json cli; Json entry; Json want; } cases[] = {
      {true, "cli", realm, "cli"},
      {false, nullptr, realm, "realm"},
      {false, nullptr, Json::object(), "top"},
  };
  for (auto& c : cases) EXPECT_EQ(final_value(c.given, c.cli, c.entry, cfg, "endpoint", "default"), c.want);
  // An empty value in the entry still wins over the top level.
  EXPECT_EQ(final_value(false, nullptr, realm, cfg, "user", nullptr), "");
  // A key found nowhere falls back to the default.
  EXPECT_EQ(final_value(false, nullptr, realm, Json::object(), "password", "dflt"), "dflt");
}
