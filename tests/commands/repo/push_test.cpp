// `push` and `repo push`: in process into a file-system repository from the
// settings, and through the real binary into a real WebDAV nginx named on
// the command line.
#include <gtest/gtest.h>

#include "../hello_builds.hpp"
#include "nginx_webdav.hpp"
#include "realm_home.hpp"

using commands_testing::HelloBuilds;
using testing_support::RealmHome;
namespace fs = std::filesystem;

// The push target `disk` is resolved from the settings file, not from a project configuration.
// Each later step builds on the version directory that the first push leaves behind.
TEST(PushCommand, IntoAFileSystemRepositoryFromTheSettings) {
  const auto& builds = HelloBuilds::get();
  RealmHome realm;
  fs::path repo = realm.dir() / "fsrepo";
  // The settings declare a repository named `disk` with the `fs` driver, rooted in a directory of
  // the temporary home. Both `-t disk` and the unknown `-t elsewhere` below are looked up in this
  // map.
  realm.write_config("repositories:\n  disk: {driver: fs, path: " + repo.string() + "}\n");
  // Pushed elements land under zandrel-elements/<name>/<version>. The HelloBuilds v1 output yields
  // hello 1.0.0.
  fs::path version_dir = repo / "zandrel-elements/hello/1.0.0";

  // No project configuration here: the target comes from the settings.
  auto r = realm.run_in_process({"push", "-t", "disk", "-e", builds.v1.string(), "--latest"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(fs::exists(version_dir / "inventory.json"));
  EXPECT_TRUE(fs::exists(version_dir / "images/hello.raw.zst"));
  // With --latest, the configs are also published under a `latest` directory beside the version
  // directory.
  EXPECT_TRUE(fs::exists(repo / "zandrel-elements/hello/latest/configs/hello.conf"));

  // Again: reported in red and skipped, status 0; with --force replaced.
  testing_support::write_file(version_dir / "images/stale", "x");
  // The stale file acts as a marker. A skipped push must leave it in place, while a forced push
  // replaces the version directory, so the file disappears.
  r = realm.run_in_process({"repo", "push", "-t", "disk", "-e", builds.v1.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Element hello version 1.0.0 already exists."), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(version_dir / "images/stale"));
  r = realm.run_in_process({"push", "-t", "disk", "-e", builds.v1.string(), "--force"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("already exists"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(version_dir / "images/stale"));

  // Nothing built: the missing file is the error; unknown targets too.
  r = realm.run_in_process({"push", "-t", "disk", "-e", (realm.dir() / "nothing").string()});
  // A directory with no build output fails with status 1, and the message names the inventory.json
  // it could not find.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE((r.out + r.err).find("inventory.json"), std::string::npos) << r.out << r.err;
  r = realm.run_in_process({"push", "-t", "elsewhere", "-e", builds.v1.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE((r.out + r.err).find("Repository elsewhere not found in settings"), std::string::npos) << r.out << r.err;
}

// This test runs the real binary, not the in-process runner. The driver and its URL come from -d
// and --driver-params rather than from the settings.
TEST(PushCommand, IntoWebDavNginxNamedOnTheCommandLine) {
  if (!testing_support::nginx_available()) GTEST_SKIP() << "nginx with the WebDAV modules is not installed";
  const auto& builds = HelloBuilds::get();
  RealmHome realm;
  testing_support::NginxServer nginx(realm.dir() / "nginx");
  auto r = realm.run({"push", "-d", "nginx", "--driver-params", "url=" + nginx.url(), "-e", builds.v1.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err << nginx.log();
  // A GET straight to the server's port shows that the inventory arrived over WebDAV, not just
  // that the command reported success.
  auto inv = testing_support::http_request(nginx.port(), "GET", "/zandrel-elements/hello/1.0.0/inventory.json");
  EXPECT_EQ(inv.status, 200);
  EXPECT_EQ(nlohmann::ordered_json::parse(inv.body)["version"], "1.0.0");
  // The image on the server's disk must match the build output byte for byte.
  EXPECT_EQ(testing_support::read_file(nginx.root() / "zandrel-elements/hello/1.0.0/images/hello.raw.zst"),
            testing_support::read_file(builds.v1 / "zandrel-elements/hello/1.0.0/images/hello.raw.zst"));
  // A repeated push behaves as it does with the fs driver: it reports the existing version and
  // still exits with status 0.
  r = realm.run({"push", "-d", "nginx", "--driver-params", "url=" + nginx.url(), "-e", builds.v1.string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Element hello version 1.0.0 already exists."), std::string::npos) << r.out;
}
