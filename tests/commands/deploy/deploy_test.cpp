// `deploy` through the real binary against the realm simulator: local mode
// served from the process itself, push mode through a real WebDAV nginx,
// the element menu, and the refusals.
#include <gtest/gtest.h>

#include "../hello_builds.hpp"
#include "build_output.hpp"
#include "nginx_webdav.hpp"
#include "realm_home.hpp"

using commands_testing::HelloBuilds;
using testing_support::RealmHome;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// The element manager's records named hello. Tests take [0] as the installed element.
json installed(const RealmHome& realm) { return realm.get("/v1/em/elements/?name=hello"); }

// True if any logged request has the method and contains path_part anywhere in its path, so a
// prefix such as "/v1/repo/" matches every path under it.
bool sent(const RealmHome& realm, const std::string& method, const std::string& path_part) {
  for (auto& r : realm.sim().requests())
    if (r["method"] == method && r["path"].get<std::string>().find(path_part) != std::string::npos) return true;
  return false;
}

}  // namespace

// Local mode against the "stand" realm: the command serves the build output itself and registers a
// repository pointing at its own address.
TEST(DeployCommand, LocalModeInstallsThenUpgrades) {
  const auto& builds = HelloBuilds::get();
  RealmHome realm;
  auto r = realm.run({"deploy", "-r", "stand", "-e", builds.v1.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Element hello (1.0.0) was deployed successfully"), std::string::npos) << r.out;
  json repos = realm.get("/v1/repo/repositories/");
  ASSERT_EQ(repos.size(), 1u);
  EXPECT_EQ(repos[0]["name"], "zandrel-dev-repo");
  EXPECT_EQ(repos[0]["sync_mode"], "copy");
  EXPECT_EQ(repos[0]["priority"], 4096);
  std::string url = repos[0]["driver_spec"]["url"];
  // The URL must start with the loopback prefix and end with the 18-character
  // "/zandrel-elements/".
  EXPECT_EQ(url.rfind("http://127.", 0), 0u) << url;
  EXPECT_EQ(url.substr(url.size() - 18), "/zandrel-elements/");
  ASSERT_EQ(installed(realm).size(), 1u);
  EXPECT_EQ(installed(realm)[0]["version"], "1.0.0");
  EXPECT_EQ(installed(realm)[0]["status"], "ACTIVE");

  // The server went away with the command.
  auto port = std::stoi(url.substr(url.rfind(':') + 1));
  EXPECT_EQ(testing_support::http_request(port, "GET", "/zandrel-elements/inventory.json").status, 0);

  // The same version again needs --force.
  r = realm.run({"deploy", "-r", "stand", "-e", builds.v1.string()});
  // Redeploying the installed version without --force exits 1 and points at --force.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE((r.out + r.err).find("Element 'hello' (1.0.0) already exists in repository. Use --force to reinstall."),
            std::string::npos)
      << r.out << r.err;

  // A newer build upgrades the installed element; one record is reused.
  realm.sim().reset();
  r = realm.run({"deploy", "-r", "stand", "-e", builds.v2.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Element hello (1.1.0) was deployed successfully"), std::string::npos) << r.out;
  // An installed element is upgraded through the upgrade action, never installed again, and no
  // second repository is registered.
  EXPECT_TRUE(sent(realm, "POST", "/actions/upgrade/invoke"));
  EXPECT_FALSE(sent(realm, "POST", "/actions/install/invoke"));
  EXPECT_EQ(realm.get("/v1/repo/repositories/").size(), 1u);
  EXPECT_EQ(installed(realm)[0]["version"], "1.1.0");

  // --force reinstalls the installed version: uninstalled, dropped, synced again.
  realm.sim().reset();
  // --force on the installed version uninstalls it, deletes it from the repository and syncs it
  // again. The same version ends up installed.
  r = realm.run({"deploy", "-r", "stand", "-e", builds.v2.string(), "--force"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(sent(realm, "POST", "/actions/uninstall/invoke"));
  EXPECT_TRUE(sent(realm, "DELETE", "/v1/repo/elements/"));
  EXPECT_EQ(installed(realm)[0]["version"], "1.1.0");
}

TEST(DeployCommand, PushModeThroughNginx) {
  // The nginx test is skipped, not failed, where nginx with WebDAV is missing.
  if (!testing_support::nginx_available()) GTEST_SKIP() << "nginx with the WebDAV modules is not installed";
  const auto& builds = HelloBuilds::get();
  RealmHome realm;
  testing_support::NginxServer nginx(realm.dir() / "nginx");
  // Registers an nginx-driver repository named "web" at the running server's URL. -t then selects
  // it as push target.
  realm.write_config("repositories:\n  web: {driver: nginx, url: '" + nginx.url() + "'}\n");
  // The current realm is not local: only push mode can reach it.
  auto r = realm.run({"deploy", "-t", "web", "-e", builds.v1.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err << nginx.log();
  // Push mode uploads the build into the server's root under zandrel-elements/<name>/<version>/.
  EXPECT_TRUE(fs::exists(nginx.root() / "zandrel-elements/hello/1.0.0/images/hello.raw.zst"));
  json repos = realm.get("/v1/repo/repositories/");
  ASSERT_EQ(repos.size(), 1u);
  EXPECT_EQ(repos[0]["name"], "web");
  // Push mode registers the repository with sync mode "lazy", where local mode used "copy". Its
  // URL is the nginx URL plus "zandrel-elements/".
  EXPECT_EQ(repos[0]["sync_mode"], "lazy");
  EXPECT_EQ(repos[0]["driver_spec"], json({{"kind", "nginx"}, {"url", nginx.url() + "zandrel-elements/"}}));
  EXPECT_EQ(installed(realm)[0]["version"], "1.0.0");

  // A second push of the newer build upgrades the installed element through the same target.
  r = realm.run({"deploy", "-t", "web", "-e", builds.v2.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(installed(realm)[0]["version"], "1.1.0");
}

TEST(DeployCommand, Refusals) {
  const auto& builds = HelloBuilds::get();
  RealmHome realm;
  fs::path fsrepo = realm.dir() / "fsrepo";
  realm.write_config("  hostbits:\n    endpoint: " + realm.sim().url() +
                     "\n    local: true\n    meta: {cidr: 127.0.0.1/8}\n"
                     "  nocidr:\n    endpoint: " + realm.sim().url() + "\n    local: true\n"
                     "repositories:\n  disk: {driver: fs, path: " + fsrepo.string() + "}\n");
  const std::string v1 = builds.v1.string();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"deploy", "-e", (realm.dir() / "none").string()},
       "No build output found at '" + (realm.dir() / "none").string() + "'. Run `zandrel build` first."},
      {{"deploy", "-e", v1, "-r", "mars"}, "Realm 'mars' not found in configuration. Available: hostbits, nocidr, sim, stand"},
      {{"deploy", "-e", v1, "-r", "stand", "--element", "nope"}, "Element 'nope' not found in build inventory. Available: hello"},
      {{"deploy", "-e", v1}, "No repository specified and not a local realm. Cannot deploy without a repository."},
      {{"deploy", "-e", v1, "-r", "hostbits"}, "No repository specified and not a local realm. Cannot deploy without a repository."},
      {{"deploy", "-e", v1, "-r", "nocidr"}, "Unable to determine a local IP address reachable from the realm."},
      {{"deploy", "-e", v1, "-t", "nosuch"}, "Repository nosuch not found in settings"},
      {{"deploy", "-e", v1, "-t", "disk"},
       "Push target 'disk' isn't network-reachable (" + (fsrepo / "zandrel-elements").string() +
           "/). `zandrel deploy` push mode requires a driver that produces an HTTP(S) URL the target realm can fetch from."},
  };
  // Reset before each refusal so the checks below see only that run's requests.
  for (const auto& c : cases) {
    realm.sim().reset();
    auto r = realm.run(c.args);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
    // Nothing was registered in the realm.
    EXPECT_FALSE(sent(realm, "POST", "/v1/repo/")) << c.message;
    EXPECT_FALSE(sent(realm, "PUT", "/v1/repo/")) << c.message;
  }
  // The file-system target was pushed to before it was refused.
  EXPECT_TRUE(fs::exists(fsrepo / "zandrel-elements/hello/1.0.0/inventory.json"));
}

TEST(DeployCommand, MenuChoosesAmongSeveralElements) {
  RealmHome realm;
  fs::path out = realm.dir() / "two";
  // A build output holding two elements, core and alpha, so deploy must ask which one.
  repo_testing::make_build_output(out, {{"core", "1.0.0"}, {"alpha", "0.2.0"}});
  // No answer: nothing chosen, nothing done, status 0.
  testing_support::RunOptions none;
  // An empty answer to the menu selects nothing.
  none.input = "\n";
  auto r = realm.run({"deploy", "-r", "stand", "-e", out.string()}, none);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Select element to deploy"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("No element selected, aborting"), std::string::npos) << r.out;
  // Aborting at the menu registers no repository.
  EXPECT_TRUE(realm.get("/v1/repo/repositories/").empty());

  // The sorted names are offered: 2 is core.
  testing_support::RunOptions second;
  second.input = "2\n";
  r = realm.run({"deploy", "-r", "stand", "-e", out.string()}, second);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Element core (1.0.0) was deployed successfully"), std::string::npos) << r.out;
}

TEST(DeployCommand, DeployedElementUpgradedByTheElementManager) {
  const auto& builds = HelloBuilds::get();
  RealmHome realm;
  auto r = realm.run({"deploy", "-r", "stand", "-e", builds.v1.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The next build's manifest, installed over it through the upload repository.
  fs::path manifest;
  // Keeps the last file the directory yields. directory_iterator order is unspecified, so this
  // relies on any manifest in that directory being a fit for the update.
  for (const auto& f : fs::directory_iterator(builds.v2 / "zandrel-elements/hello/1.1.0/manifests")) manifest = f.path();
  ASSERT_FALSE(manifest.empty());
  // "ee update" with a manifest path and -y upgrades the element that deploy installed.
  r = realm.run({"ee", "update", manifest.string(), "-y"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Element hello (1.0.0 -> 1.1.0) was updated successfully"), std::string::npos) << r.out;
  EXPECT_EQ(installed(realm)[0]["version"], "1.1.0");
  // Back to the deployed version, chosen by name and version.
  r = realm.run({"ee", "update", "hello", "-v", "1.0.0", "-y"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(installed(realm)[0]["version"], "1.0.0");
}
