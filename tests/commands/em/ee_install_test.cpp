// `ee install`, `update`, `uninstall` and `clear` in process (a local
// manifest's upload through the binary) against the realm simulator: the
// catalog of several repositories with priorities, local manifests through
// the upload repository, the questions and the refusals.
#include <gtest/gtest.h>

#include "realm_test.hpp"

using testing_support::RealmTest;
namespace fs = std::filesystem;
using testing_support::write_file;

namespace {

// Repository UUIDs: low has priority 10 and high has priority 20. When several versions share a
// name, the higher priority wins: app installs as 1.0.0 from high, not 1.1.0 from low.
const std::string kLow = "a1000000-0000-4000-8000-000000000001";
const std::string kHigh = "a2000000-0000-4000-8000-000000000002";
const std::string kAppLow = "e1000000-0000-4000-8000-000000000001";   // app 1.1.0, priority 10
const std::string kAppHigh = "e2000000-0000-4000-8000-000000000002";  // app 1.0.0, priority 20
const std::string kToolDev = "e3000000-0000-4000-8000-000000000003";  // tool, a development build only
const std::string kDup1 = "e4000000-0000-4000-8000-000000000004";     // dup 1.0.0, installed
const std::string kDup2 = "e5000000-0000-4000-8000-000000000005";     // dup 1.1.0, installed too
// The only version of tool is this development string, so a plain install of tool finds no stable
// version.
const std::string kDev = "1.1.0-dev+20250101120000.abcdef12";

// Seeds two repositories and five catalog entries, with one element installed: dup 1.0.0. The
// catalog also marks dup 1.1.0 as INSTALLED, which gives two installed entries for the name dup.
std::string seed() {
  // Builds the reference path that goes in each entry's repository field.
  auto repo = [](const std::string& uuid) { return "/v1/repo/repositories/" + uuid; };
  return "users: [{username: admin, password: s3cret}]\n"
         "records:\n"
         "  /v1/repo/repositories/:\n"
         "    - {uuid: " + kLow + ", name: low, priority: 10}\n"
         "    - {uuid: " + kHigh + ", name: high, priority: 20}\n"
         "  /v1/repo/elements/:\n"
         "    - {uuid: " + kAppLow + ", name: app, version: 1.1.0, status: AVAILABLE, repository: " + repo(kLow) + "}\n"
         "    - {uuid: " + kAppHigh + ", name: app, version: 1.0.0, status: AVAILABLE, repository: " + repo(kHigh) + "}\n"
         "    - {uuid: " + kToolDev + ", name: tool, version: '" + kDev + "', status: AVAILABLE, repository: " + repo(kLow) + "}\n"
         "    - {uuid: " + kDup1 + ", name: dup, version: 1.0.0, status: ACTIVE, repository: " + repo(kLow) + "}\n"
         "    - {uuid: " + kDup2 + ", name: dup, version: 1.1.0, status: AVAILABLE, installation_state: INSTALLED, repository: " + repo(kHigh) + "}\n"
         "  /v1/em/elements/:\n"
         "    - {name: dup, version: 1.0.0, status: ACTIVE, manifest: /v1/repo/elements/" + kDup1 + "}\n";
}

// Prefix of every action request on a catalog entry in api_calls().
const std::string kInvoke = "POST /v1/repo/elements/";

class EeInstall : public RealmTest {
protected:
  static void SetUpTestSuite() { start_realm(seed()); }
  static void TearDownTestSuite() { stop_realm(); }

  // The action requests sent to the catalog, "uuid action".
  static std::vector<std::string> actions() {
    std::vector<std::string> out;
    for (const auto& call : api_calls())
      if (call.rfind(kInvoke, 0) == 0) {
        std::string rest = call.substr(kInvoke.size());
        out.push_back(rest.substr(0, rest.find('/')) + " " + rest.substr(rest.find("/actions/") + 9, rest.rfind("/invoke") - rest.find("/actions/") - 9));
      }
    return out;
  }
  testing_support::RunResult ee(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    args.insert(args.begin(), "ee");
    // Every run gets ZANDREL_PAUSE_SCALE 0.01 in its environment.
    return admin(args, std::move(input), {{"ZANDREL_PAUSE_SCALE", "0.01"}});
  }
  fs::path manifest(const std::string& text) {
    // Always the same path, so each call replaces the previous manifest file.
    fs::path p = home.path() / "manifest.yaml";
    write_file(p, text);
    return p;
  }
};

}  // namespace

TEST_F(EeInstall, InstallByNamePriorityThenUpdateThenUninstall) {
  // By name, the entry from the higher-priority repository is chosen, 1.0.0 from high.
  auto r = ee({"install", "app"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "Element app (1.0.0) was installed successfully")) << r.out;
  EXPECT_EQ(actions(), std::vector<std::string>{kAppHigh + " install"});
  // The install action's body is an empty JSON object.
  EXPECT_EQ(last_body("POST", "/v1/repo/elements/" + kAppHigh + "/actions/install/invoke"), json::object());

  // The installed entry is left out; the other one is the target even though
  // its repository has the lower priority.
  sim().reset();
  // -y skips the confirmation question.
  r = ee({"update", "app", "-y"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "Element app (1.0.0 -> 1.1.0) was updated successfully")) << r.out;
  EXPECT_EQ(actions(), std::vector<std::string>{kAppHigh + " upgrade"});
  // The upgrade is invoked on the installed entry, with the target entry's UUID in the body.
  EXPECT_EQ(last_body("POST", "/v1/repo/elements/" + kAppHigh + "/actions/upgrade/invoke"), json({{"target", kAppLow}}));

  // The aliases reach the same commands; the installed entry is now 1.1.0.
  sim().reset();
  // em e reaches the same group as ee, and d means uninstall. The action goes to kAppLow, which
  // the upgrade just made the installed entry.
  r = admin({"em", "e", "d", "app", "-y"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "Element app was uninstalled successfully")) << r.out;
  EXPECT_EQ(actions(), std::vector<std::string>{kAppLow + " uninstall"});
  // Of the installed elements, one record remains.
  EXPECT_TRUE(stored("/v1/em/elements/", "").size() == 1u);  // only dup stays
}

TEST_F(EeInstall, VersionsUuidsAndRefusals) {
  // A development build only with its exact version; by UUID the version
  // plays no part.
  auto r = ee({"i", "tool", "--version", kDev});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "Element tool (" + kDev + ") was installed successfully")) << r.out;
  // Passes true so tool's install does not carry into the next steps.
  sim().reset(true);
  // add is another install alias. Given a UUID, the bogus version 9.9.9 is not checked.
  r = ee({"add", kAppLow, "--version", "9.9.9"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(actions(), std::vector<std::string>{kAppLow + " install"});

  // Update by the UUID of an entry that is not installed still upgrades it
  // (the platform refuses here); two installed entries need the UUID.
  sim().reset(true);
  // No status check here: only the action sent matters, and its target is the other app entry.
  r = ee({"update", kAppLow, "-y"});
  EXPECT_EQ(actions(), std::vector<std::string>{kAppLow + " upgrade"});
  EXPECT_EQ(last_body("POST", "/v1/repo/elements/" + kAppLow + "/actions/upgrade/invoke"), json({{"target", kAppHigh}}));
  sim().reset();
  // dup has two installed entries, so it must be named by UUID; kDup1 is upgraded to 1.1.0.
  r = ee({"update", kDup1, "-y"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "Element dup (1.0.0 -> 1.1.0) was updated successfully")) << r.out;

  // Each refusal must exit with status 1, show its message and send no action. "1.1" is not
  // matched against 1.1.0. An unknown UUID surfaces the server's 404. uninstall uses the same
  // "Multiple installed elements" wording as update. With a UUID plus -v, the version is looked up
  // under that entry's name.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"install", "nope"}, "No elements found with name 'nope'"},
      {{"install", "tool"}, "No stable versions found for element 'tool'. Use --version to install a development version."},
      {{"install", "app", "-v", "1.1"}, "No elements found with name 'app' and version '1.1'"},
      {{"install", "e9000000-0000-4000-8000-000000000009"}, "[404]"},
      {{"update", "app", "-y"}, "No installed element found with name 'app'. Use install command to install the element first."},
      {{"update", "dup", "-y"}, "Multiple installed elements found with name 'dup'. Please specify the UUID of the element to update."},
      {{"uninstall", "dup", "-y"}, "Multiple installed elements found with name 'dup'. Please specify the UUID of the element to update."},
      {{"update", kDup1, "-y", "-v", "7.0.0"}, "No elements found with name 'dup' and version '7.0.0'"},
      // A directory is not a manifest: its path is taken as a name.
      {{"install", "/tmp"}, "No elements found with name '/tmp'"},
  };
  for (const auto& c : cases) {
    // Passes true before each case, so earlier installs in this test do not change which entries
    // count as installed.
    sim().reset(true);
    r = ee(c.args);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_TRUE(has(r.out + r.err, c.message)) << c.message << "\n" << r.out << r.err;
    EXPECT_TRUE(actions().empty()) << c.message;
  }
}

TEST_F(EeInstall, LocalManifestGoesThroughTheUploadRepository) {
  fs::path file = manifest("name: local\nversion: 2.0.0\ndescription: From a file\n");
  // Through the binary: the catalog reports the upload on the process's
  // own output.
  auto r = admin_binary({"ee", "install", file.string(), "-p", "c0000000-0000-4000-8000-000000000001", "--version",
                         "ignored"},
                        std::nullopt, {{"ZANDREL_PAUSE_SCALE", "0.01"}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "Element local:2.0.0 was uploaded successfully to repository zandrel-upload-repo\n"
                         "Waiting for local (2.0.0) to become AVAILABLE...\n"
                         "Element local (2.0.0) was installed successfully\n"))
      << r.out;
  // The upload repository is created on first use; it is found by name among all stored
  // repositories.
  json repos = stored("/v1/repo/repositories/", "");
  json upload;
  for (const auto& repo : repos)
    if (repo["name"] == "zandrel-upload-repo") upload = repo;
  ASSERT_TRUE(upload.is_object()) << repos.dump();
  // Its settings: a database driver, priority 4096 (above both seeded repositories), copy sync
  // mode, and the project given with -p.
  EXPECT_EQ(upload["driver_spec"], json({{"kind", "database"}}));
  EXPECT_EQ(upload["priority"], 4096);
  EXPECT_EQ(upload["sync_mode"], "copy");
  EXPECT_EQ(upload["project_id"], "c0000000-0000-4000-8000-000000000001");

  // The next version updates it through the same repository, repointed.
  sim().reset();
  file = manifest("name: local\nversion: 2.1.0\n");
  // Without -y, the "y" answers the confirmation, which is written to stderr with Yes as the
  // default.
  r = ee({"update", file.string()}, "y\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.err, "Update local (2.0.0 -> 2.1.0)? [Y/n]: ")) << r.err;
  EXPECT_TRUE(has(r.out, "Element local (2.0.0 -> 2.1.0) was updated successfully")) << r.out;
  // The number of repositories stays the same: the existing upload repository is reused, and the
  // PUT checked below shows it was repointed.
  EXPECT_EQ(stored("/v1/repo/repositories/", "").size(), repos.size());
  json elements = stored("/v1/em/elements/", "");
  bool upgraded = false;
  // Looks through all installed elements for local at 2.1.0.
  for (const auto& e : elements) upgraded = upgraded || (e["name"] == "local" && e["version"] == "2.1.0");
  EXPECT_TRUE(upgraded) << elements.dump();
  EXPECT_TRUE(has(json(api_calls()).dump(), "PUT /v1/repo/repositories/" + upload["uuid"].get<std::string>()));

  // A "no" ends silently before anything is uploaded.
  sim().reset();
  file = manifest("name: local\nversion: 2.2.0\n");
  // Answering "n" gives status 0, empty stdout, and no request whose text contains "upload".
  r = ee({"update", file.string()}, "n\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(has(json(api_calls()).dump(), "upload"));

  // Unusable manifests fail before any request.
  struct Case {
    // An empty version counts as missing; for unparsable YAML only "line" is checked in the
    // message.
    std::string text, message;
  } cases[] = {
      {"- a\n- b\n", "Manifest file must be a valid YAML dictionary"},
      {"version: 1.0.0\n", "Manifest must contain 'name' field"},
      {"name: local\nversion: ''\n", "Manifest must contain 'version' field"},
      {"name: [unclosed\n", "line"},
  };
  // Each bad manifest is tried with both install and update; update gets -y so no question comes
  // first.
  for (const auto& c : cases)
    for (const char* command : {"install", "update"}) {
      sim().reset();
      std::vector<std::string> args{command, manifest(c.text).string()};
      if (std::string(command) == "update") args.push_back("-y");
      r = ee(args);
      EXPECT_EQ(r.status, 1) << c.text;
      EXPECT_TRUE(has(r.out + r.err, c.message)) << c.text << r.out << r.err;
      // Not even a lookup may be sent: the manifest is checked before any request.
      EXPECT_TRUE(api_calls().empty()) << c.text;
    }
}

TEST_F(EeInstall, MenuAndQuestions) {
  // The distinct names, sorted: 1 app, 2 dup, 3 tool.
  auto r = ee({"install"}, "1\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "Select element to install")) << r.out;
  EXPECT_TRUE(has(r.out, "Element app (1.0.0) was installed successfully")) << r.out;
  sim().reset(true);
  // An empty answer at the menu selects nothing; the command ends with status 0 and sends no
  // action.
  r = ee({"update"}, "\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "Select element to update")) << r.out;
  EXPECT_TRUE(has(r.out, "No element selected, aborting")) << r.out;
  EXPECT_TRUE(actions().empty());

  // Uninstall asks before any request; "no" ends silently.
  sim().reset();
  // uninstall asks with Yes as the default ([Y/n]), but "n" ends with status 0 before any request,
  // even a lookup.
  r = ee({"uninstall", "app"}, "n\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.err, "Delete element app? [Y/n]: ")) << r.err;
  EXPECT_TRUE(api_calls().empty());
  // End of input at a question aborts.
  r = ee({"update", kDup1});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out + r.err, "Aborted!")) << r.out << r.err;
  EXPECT_TRUE(actions().empty());
}

namespace {

// A separate suite with its own simulator. It holds core and ecosystem_realm, two further elements
// app and web, and old, which is AVAILABLE with installation state INSTALLED.
class EeClear : public RealmTest {
protected:
  static void SetUpTestSuite() {
    start_realm("users: [{username: admin, password: s3cret}]\n"
                "records:\n"
                "  /v1/repo/elements/:\n"
                "    - {name: core, version: 1.0.0, status: ACTIVE}\n"
                "    - {name: ecosystem_realm, version: 1.0.0, status: IN_PROGRESS}\n"
                "    - {name: app, version: 1.0.0, status: ACTIVE}\n"
                "    - {name: web, version: 2.0.0, status: IN_PROGRESS}\n"
                "    - {name: old, version: 0.1.0, status: AVAILABLE, installation_state: INSTALLED}\n");
  }
  static void TearDownTestSuite() { stop_realm(); }
  testing_support::RunResult clear(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    // Inserts both words at the front in order, so callers pass only the options of clear.
    args.insert(args.begin(), {"ee", "clear"});
    return admin(args, std::move(input), {{"ZANDREL_PAUSE_SCALE", "0.01"}});
  }
  static void seed_more(const std::string& records) {
    // Adds catalog records to the running simulator for this test.
    sim().seed("records:\n  /v1/repo/elements/:\n" + records);
  }
};

}  // namespace

TEST_F(EeClear, UninstallsAllButBaseElements) {
  // With -y, one attempt removes app and web and nothing else; core, ecosystem_realm and old are
  // not uninstalled.
  auto r = clear({"-y"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "Uninstall attempt 1/3: 2 element(s) remaining\n"
            "  Uninstalling element app (1.0.0)\n"
            "  Uninstalling element web (2.0.0)\n"
            "All non-base elements were successfully uninstalled\n");
  // Only base elements left: no attempt at all.
  r = clear({"--y"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "All non-base elements were successfully uninstalled\n");
}

TEST_F(EeClear, AsksWithDefaultNoAndReportsWhatRemains) {
  // An empty answer takes the default No ([y/N]), so no request is sent.
  auto r = clear({}, "\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.err, "Do you want to uninstall all non-base elements? [y/N]: ")) << r.err;
  EXPECT_TRUE(api_calls().empty());

  // Adds an element that is still there after every attempt, as the output below shows.
  seed_more("    - {name: stuck, version: 1.0.0, status: ACTIVE, sim_stuck: true}\n");
  sim().reset();
  r = clear({}, "y\n");
  // The run stops after attempt 4 of 4 with no fifth attempt, and exits with status 1 naming the
  // element that remains.
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "Uninstall attempt 4/4: 1 element(s) remaining\n  Uninstalling element stuck (1.0.0)\n"))
      << r.out;
  EXPECT_FALSE(has(r.out, "attempt 5")) << r.out;
  EXPECT_TRUE(has(r.err, "Error: Failed to uninstall all elements. Remaining: stuck")) << r.err;
}
