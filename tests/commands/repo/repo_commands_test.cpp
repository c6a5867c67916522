// The `repo` group and its `elements` subgroup through the real binary
// against the realm simulator.
#include <gtest/gtest.h>

#include "realm_home.hpp"

using testing_support::RealmHome;
using json = nlohmann::ordered_json;

namespace {

const std::string kProject = "c0000000-0000-4000-8000-000000000001";

// The status check is a non-fatal EXPECT, so a failed command is reported with its output.
// json::parse still runs and throws on output that is not JSON, which also fails the test.
json parsed(const testing_support::RunResult& r) {
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return json::parse(r.out);
}

}  // namespace

// The steps depend on one another: every later command refers to the record named `main` that the
// first `add` creates.
TEST(RepoCommands, AddListShowUpdateRefreshDelete) {
  RealmHome realm;
  auto r = realm.run({"repo", "add", "-p", kProject, "-n", "main", "--repo-url", "http://127.0.0.1:1/zandrel-elements/",
                      "--repo-user", "u", "--repo-password", "p"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The add gave no priority, refresh rate or sync mode, so the stored values 2048, 3600 and lazy
  // are defaults. The URL and credentials are stored inside driver_spec with kind nginx.
  json stored = realm.get("/v1/repo/repositories/")[0];
  EXPECT_EQ(stored["priority"], 2048);
  EXPECT_EQ(stored["refresh_rate"], 3600);
  EXPECT_EQ(stored["sync_mode"], "lazy");
  EXPECT_EQ(stored["project_id"], kProject);
  EXPECT_EQ(stored["driver_spec"],
            json::parse(R"({"kind":"nginx","url":"http://127.0.0.1:1/zandrel-elements/","username":"u","password":"p"})"));

  // `l` is an alias of list. In JSON output the keys are display names such as "uri" and "sync
  // mode", with a space.
  json listed = parsed(realm.run({"repo", "l", "-o", "json"}));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["uri"], "http://127.0.0.1:1/zandrel-elements/");
  EXPECT_EQ(listed[0]["sync mode"], "lazy");
  // `g` prints field/value rows, and the first row carries the record's uuid.
  EXPECT_EQ(parsed(realm.run({"repo", "g", "main", "-o", "json"}))[0],
            json({{"field", "uuid"}, {"value", stored["uuid"]}}));

  // A user without a URL goes nowhere: the update is empty.
  realm.sim().reset();
  r = realm.run({"repo", "update", "main", "--repo-user", "other"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The simulator was reset just before, so back() is this update's request, and its body is an
  // empty object.
  EXPECT_EQ(realm.sim().requests().back()["body"], json::object());
  // `u` is an alias of update. The new URL goes out with kind nginx but without the user and
  // password given at add time.
  r = realm.run({"repo", "u", "main", "--priority", "7", "--status", "DISABLED", "--repo-url", "http://h/e/"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(realm.sim().requests().back()["body"],
            json::parse(R"({"priority":7,"status":"DISABLED","driver_spec":{"kind":"nginx","url":"http://h/e/"}})"));

  // Nothing listens at the URL: the refresh is accepted, the record says ERROR.
  r = realm.run({"repo", "refresh", "main"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Repository main was refreshed successfully"), std::string::npos) << r.out;
  // The refresh command itself succeeds. The unreachable URL shows up only in the stored record's
  // status.
  EXPECT_EQ(realm.get("/v1/repo/repositories/")[0]["status"], "ERROR");

  // An unknown repository name fails with status 1.
  r = realm.run({"repo", "refresh", "nosuch"});
  EXPECT_EQ(r.status, 1);
  // `d` deletes, and -y answers the confirmation, so the run needs no input.
  r = realm.run({"repo", "d", "main", "-y"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(realm.get("/v1/repo/repositories/").empty());
}

TEST(RepoCommands, UploadAndElementsListing) {
  RealmHome realm;
  // This repository is added without any credentials.
  auto added = realm.run({"repo", "add", "-p", kProject, "-n", "up", "--repo-url", "http://127.0.0.1:1/e/"});
  ASSERT_EQ(added.status, 0) << added.out << added.err;
  // The manifest holds only name, version and description. The upload message below is built from
  // name and version.
  testing_support::write_file(realm.dir() / "m.yaml", "name: core\nversion: 1.2.0\ndescription: Core\n");
  auto r = realm.run({"repo", "upload", (realm.dir() / "m.yaml").string(), "-r", "up"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Element core:1.2.0 was uploaded successfully to repository up"), std::string::npos) << r.out;
  r = realm.run({"repo", "upload", (realm.dir() / "missing.yaml").string(), "-r", "up"});
  EXPECT_EQ(r.status, 1);
  r = realm.run({"repo", "upload", (realm.dir() / "m.yaml").string()});
  EXPECT_EQ(r.status, 2);  // --repository is required

  std::string repo_uuid = realm.get("/v1/repo/repositories/")[0]["uuid"];
  // Only the first seeded element is linked to the repository, through a path ending in its uuid.
  // The uploaded core 1.2.0 is also in the list.
  realm.sim().seed("records:\n  /v1/repo/elements/:\n"
                   "    - {name: core, version: 1.2.0-dev3, status: AVAILABLE, repository: /v1/repo/repositories/" + repo_uuid + "}\n"
                   "    - {name: core, version: 1.10.0, status: AVAILABLE}\n"
                   "    - {name: core, version: 1.3.0-dev1, status: INSTALLED}\n"
                   "    - {name: alpha, version: 0.1.0, status: NEW}\n");
  // Each call returns "name version" pairs in the order the command printed them.
  auto versions = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> args{"repo", "elements", "list", "-o", "json"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<std::string> out;
    for (auto& row : parsed(realm.run(args))) out.push_back(row["name"].get<std::string>() + " " + row["version"].get<std::string>());
    return out;
  };
  // Development builds show only once installed; versions in release order.
  EXPECT_EQ(versions({}), (std::vector<std::string>{"alpha 0.1.0", "core 1.2.0", "core 1.3.0-dev1", "core 1.10.0"}));
  // For example, core 1.2.0-dev3 sorts before core 1.2.0, and core 1.10.0 after core 1.3.0-dev1.
  // The ordering therefore compares version numbers numerically, not as text.
  EXPECT_EQ(versions({"--dev"}), (std::vector<std::string>{"alpha 0.1.0", "core 1.2.0-dev3", "core 1.2.0",
                                                          "core 1.3.0-dev1", "core 1.10.0"}));
  // With --dev, rows[1] is core 1.2.0-dev3. Its repository column shows the uuid taken from the
  // end of the linked path, while alpha, which has no link, shows an empty string.
  json rows = parsed(realm.run({"repo", "e", "l", "-o", "json", "--dev"}));
  EXPECT_EQ(rows[1]["repository"], repo_uuid);
  EXPECT_EQ(rows[0]["repository"], "");
  // The elements subgroup has no delete, so the parser rejects the command with usage status 2.
  EXPECT_EQ(realm.run({"repo", "elements", "delete", "x"}).status, 2);
}
