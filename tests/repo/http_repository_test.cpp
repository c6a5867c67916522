// The HTTP repository reader against a real nginx with automatic index
// pages, and against a small local server for error statuses.
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

#include "utils/errors.hpp"
#include "clients/http_errors.hpp"
#include "repo/errors.hpp"
#include "repo/http_repository.hpp"
#include "utils/url.hpp"
#include "nginx_autoindex.hpp"
#include "test_support.hpp"

using namespace zandrel;
using namespace testing_support;

namespace {

// Runs the callable and returns the message of the ManifestNotFound it throws. If nothing is
// thrown, it returns a marker text that no expected message equals, so the comparison fails. Any
// other exception type propagates and fails the test on its own.
std::string message_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const ManifestNotFound& e) {
    return e.what();
  }
  return "<no ManifestNotFound>";
}

// Lays out one version directory as elements/name/version/ with its inventory.json. Each extra
// file path is relative to that directory and may contain subdirectories such as manifests/ or
// artifacts/, so their parents are created before writing.
void version_dir(const fs::path& elements, const std::string& name, const std::string& version,
                 const std::string& inventory_json, const std::map<std::string, std::string>& files) {
  fs::path dir = elements / name / version;
  fs::create_directories(dir);
  write_file(dir / "inventory.json", inventory_json);
  for (const auto& [rel, content] : files) {
    fs::create_directories((dir / rel).parent_path());
    write_file(dir / rel, content);
  }
}

// The API document an element publishes beside its manifests.
std::string core_api() { return fixture_text("core_openapi.yaml"); }

// One temporary tree and one nginx are shared by every test in the suite. They are built once in
// SetUpTestSuite and torn down after the last test, so tests must only read from them.
class NginxRepository : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    fs::path el = dir_->path() / "www" / "zandrel-elements";
    fs::create_directories(el);
    // Root inventory. "core" lists 1.1.0 before 1.0.0, yet RepositoryInventory expects 1.0.0,
    // 1.1.0 back. "app" has no versions at all. Only app, core and plain are listed, although more
    // element directories exist below.
    write_file(el / "inventory.json",
               R"({"elements": {"plain": {"1.9.0": {}}, "core": {"1.1.0": {}, "1.0.0": {}}, "app": {}}})");
    // Two manifests and two artifacts with "openapi" in their names. The second artifact is
    // unparsable YAML, so OpenapiArtifact fails if anything but the first matching artifact is
    // read.
    version_dir(el, "core", "1.0.0",
                R"({"name": "core", "version": "1.0.0", "manifests": ["core.yaml", "extra.yaml"],
                    "artifacts": ["core-openapi.yaml", "other-openapi.yaml"]})",
                {{"manifests/core.yaml", "name: core\nversion: 1.0.0\n"},
                 {"manifests/extra.yaml", "name: extra\nversion: 1.0.0\n"},
                 {"artifacts/core-openapi.yaml", core_api()},
                 {"artifacts/other-openapi.yaml", "not: [the first one"}});
    // The only artifact has no "openapi" in its name and no file behind it, so openapi_spec must
    // return an empty object without fetching it.
    version_dir(el, "core", "1.1.0",
                R"({"name": "core", "version": "1.1.0", "manifests": ["core.yaml"], "artifacts": ["tool.tgz"]})",
                {{"manifests/core.yaml", "name: core\nversion: 1.1.0\n"}});
    // Its inventory claims version 1.1.0, but its manifest carries read_from: latest, which tells
    // the tests this directory was the one read.
    version_dir(el, "core", "latest",
                R"({"name": "core", "version": "1.1.0", "manifests": ["core.yaml"]})",
                {{"manifests/core.yaml", "name: core\nversion: 1.1.0\nread_from: latest\n"}});
    // The "+" in this name is escaped on the index page. The inventory has no manifests list, so
    // get_manifest ends in ManifestNotFound naming the unescaped directory URL.
    version_dir(el, "core", "1.2.0-dev+20240101000000.abcdef12", R"({"name": "core"})", {});
    // 1.9.0 and 1.10.0 order differently as text than as numbers; NewestVersionIsPlainTextOrder
    // relies on that.
    version_dir(el, "plain", "1.9.0", R"({"manifests": ["plain.yaml"]})",
                {{"manifests/plain.yaml", "name: plain\nversion: 1.9.0\n"}});
    version_dir(el, "plain", "1.10.0", R"({"manifests": ["plain.yaml"]})",
                {{"manifests/plain.yaml", "name: plain\nversion: 1.10.0\n"}});
    // An HTML page served where JSON is expected.
    version_dir(el, "broken", "1.0.0", "<html><body>Welcome</body></html>", {});
    // Valid YAML whose top level is a sequence, not a mapping.
    version_dir(el, "listy", "1.0.0", R"({"manifests": ["listy.yaml"]})", {{"manifests/listy.yaml", "- a\n- b\n"}});
    version_dir(el, "badyaml", "1.0.0", R"({"manifests": ["badyaml.yaml"]})",
                {{"manifests/badyaml.yaml", "name: [unclosed\n"}});
    // The inventory names only other.yaml, so no manifest matches the element name.
    version_dir(el, "noman", "1.0.0", R"({"manifests": ["other.yaml"]})", {});
    // Truncated JSON, so the artifact download succeeds but parsing fails.
    version_dir(el, "badart", "1.0.0", R"({"manifests": ["badart.yaml"], "artifacts": ["badart-openapi.json"]})",
                {{"manifests/badart.yaml", "name: badart\nversion: 1.0.0\n"},
                 {"artifacts/badart-openapi.json", "{\"paths\": "}});
    version_dir(el, "apionly", "1.0.0", R"({"manifests": ["apionly.yaml"], "artifacts": ["openapi.yaml"]})",
                {{"manifests/apionly.yaml", "name: apionly\nversion: 1.0.0\n"},
                 {"artifacts/openapi.yaml", core_api()}});
    // The extra location makes /loop/ redirect to itself forever, for
    // RedirectLoopAndUnreachableRepository.
    nginx_ = new AutoindexNginx(dir_->path() / "www", "    location = /loop/ { return 302 /loop/; }\n");
  }
  static void TearDownTestSuite() {
    // nginx is stopped before the directory it serves is removed.
    delete nginx_;
    delete dir_;
  }
  // Has a trailing slash, which the expected error messages below append to directly.
  static std::string repo_url() { return nginx_->url("/zandrel-elements/"); }

  static TempDir* dir_;
  static AutoindexNginx* nginx_;
};
TempDir* NginxRepository::dir_ = nullptr;
AutoindexNginx* NginxRepository::nginx_ = nullptr;

}  // namespace

// Trailing slashes on the base collapse to one separator. An absolute path replaces the whole
// path, a full URL replaces everything, and "//cdn" keeps only the scheme. "../up" climbs from
// core as if core were a directory. In the last case the base carries a query: "core" replaces the
// segment "e" and the query is dropped, unlike the slash-less bases above.
TEST(UrlJoin, FollowsReferenceResolution) {
  struct Case {
    std::string base;
    std::vector<std::string> parts;
    std::string want;
  } cases[] = {
      {"http://h/zandrel-elements/", {"core"}, "http://h/zandrel-elements/core"},
      {"http://h/zandrel-elements", {"core"}, "http://h/zandrel-elements/core"},
      {"http://h/zandrel-elements//", {"core"}, "http://h/zandrel-elements/core"},
      {"http://h/e/core", {"1.0.0", "inventory.json"}, "http://h/e/core/1.0.0/inventory.json"},
      {"http://h/e/core", {"1.0.0", "manifests/", "core.yaml"}, "http://h/e/core/1.0.0/manifests/core.yaml"},
      {"http://h/e/core", {"/abs/core.yaml"}, "http://h/abs/core.yaml"},
      {"http://h/e/core", {"https://other:8443/x/y"}, "https://other:8443/x/y"},
      {"http://h/e/core", {"../up"}, "http://h/e/up"},
      {"http://h/e/core", {"1.0.0", "//cdn/file"}, "http://cdn/file"},
      {"http://h:8080/e?x=1", {"core"}, "http://h:8080/core"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_join(c.base, c.parts), c.want) << c.base;
  // The element URL does not depend on whether the repository URL ends in a slash.
  Repository with("http://h/zandrel-elements/"), without("http://h/zandrel-elements");
  EXPECT_EQ(with.element_url("core"), without.element_url("core"));
}

TEST(HrefLinks, ScansQuotedValuesInPageOrder) {
  // Attribute names match in any case, with single or double quotes. "1.1.0/'" shows that a value
  // ends at the first quote of either kind. The empty value, the unquoted value and the value with
  // no closing quote are all skipped.
  std::string page =
      "<a href=\"../\">..</a> <A HREF='1.0.0/'>x</A> <a href=\"1.1.0/'>odd</a> <a href=\"\">empty</a>"
      " <a href=latest/>unquoted</a> <a hReF=\"2.0.0/\"> <a href=\"unterminated";
  EXPECT_EQ(href_links(page), (std::vector<std::string>{"../", "1.0.0/", "1.1.0/", "2.0.0/"}));
  EXPECT_TRUE(href_links("<html>no links</html>").empty());
}

TEST(HrefLinks, InvalidUtf8BytesAreDropped) {
  // \xff is dropped and the complete two-byte é is kept. The trailing \xe2\x82 is an incomplete
  // three-byte sequence and is dropped as well.
  EXPECT_EQ(drop_invalid_utf8("a\xff" "b\xc3\xa9" "c\xe2\x82"), "ab\xc3\xa9" "c");
}

TEST_F(NginxRepository, VersionsFromTheIndexPage) {
  Repository repo(repo_url());
  // The raw listing keeps the parent link as "..", plus "latest" and the dev build, in page order.
  auto all = repo.get_versions("core");
  EXPECT_EQ(all, (std::vector<std::string>{"..", "1.0.0", "1.1.0", "1.2.0-dev+20240101000000.abcdef12", "latest"}));
  // With std::nullopt, true, true only 1.0.0 and 1.1.0 remain; the parent link, latest and the dev
  // build are filtered out.
  EXPECT_EQ(repo.get_versions("core", std::nullopt, true, true), (std::vector<std::string>{"1.0.0", "1.1.0"}));
  // The index page escapes the "+" of a project version; the name is read
  // back unescaped and still leads to its directory.
  EXPECT_EQ(message_of([&] { repo.get_manifest("core", all[3]); }),
            "Manifest 'core' not found in inventory at " + repo_url() + "core/" + all[3] + "/inventory.json");
  // Unlike get_versions, this drops "latest" but keeps ".." and the dev build.
  EXPECT_EQ(repo.get_element_versions("core"),
            (std::vector<std::string>{"..", "1.0.0", "1.1.0", "1.2.0-dev+20240101000000.abcdef12"}));
}

TEST_F(NginxRepository, NewestVersionIsPlainTextOrder) {
  Repository repo(repo_url());
  // latest wins over every number; without it 1.9.0 beats 1.10.0.
  EXPECT_EQ(repo.get_manifest("core").value("read_from", ""), "latest");
  // An empty version string behaves like no version at all.
  EXPECT_EQ(repo.get_manifest("plain", "").value("version", ""), "1.9.0");
  // Returns the parsed manifest and the inventory it came from as a pair.
  auto [manifest, inventory] = repo.get_element_inventory("core", "1.0.0");
  EXPECT_EQ(manifest["name"], "core");
  EXPECT_EQ(inventory["version"], "1.0.0");
}

TEST_F(NginxRepository, ManifestPathFromInventory) {
  // Three entries belong to core; the expected result is the last of them, /abs/core.yaml, kept as
  // written rather than joined to a URL. The third argument is the inventory URL quoted in the
  // not-found message.
  Json inv = Json::parse(R"({"manifests": ["core.yaml", "extra.yaml", "sub/core.yml.j2", "/abs/core.yaml"]})");
  EXPECT_EQ(Repository::get_manifest_path_from_inventory(inv, "core", "u"), "/abs/core.yaml");
  EXPECT_EQ(Repository::get_manifest_path_from_inventory(inv, "extra", "u"), "extra.yaml");
  EXPECT_EQ(message_of([&] { Repository::get_manifest_path_from_inventory(inv, "db", "http://x/inv.json"); }),
            "Manifest 'db' not found in inventory at http://x/inv.json");
  Repository repo(repo_url());
  EXPECT_EQ(message_of([&] { repo.get_manifest("noman", "1.0.0"); }),
            "Manifest 'noman' not found in inventory at " + repo_url() + "noman/1.0.0/inventory.json");
}

TEST_F(NginxRepository, OpenapiArtifact) {
  Repository repo(repo_url());
  Json spec = repo.openapi_spec("core", "1.0.0");  // the first artifact with "openapi" in its name
  EXPECT_EQ(spec["paths"].begin().key(), "/v1/compute/sets/");
  // 1.1.0 has no artifact with "openapi" in its name, and latest has no artifacts key; both yield
  // an empty object.
  EXPECT_EQ(repo.openapi_spec("core", "1.1.0"), Json::object());
  EXPECT_EQ(repo.openapi_spec("core", "latest"), Json::object());
  // No version asked: the artifact comes from the version that was read.
  EXPECT_EQ(repo.openapi_spec("apionly", "")["openapi"], "3.0.0");
  std::string url = repo_url() + "badart/1.0.0/artifacts/badart-openapi.json";
  // rfind with position 0 is a starts-with check. The parser's own detail follows the colon and is
  // not pinned down.
  EXPECT_EQ(message_of([&] { repo.openapi_spec("badart", "1.0.0"); }).rfind(
                "Failed to download or parse artifact at " + url + ": ", 0),
            0u);
}

TEST_F(NginxRepository, RepositoryInventory) {
  Repository repo(repo_url());
  // Names come from the root inventory.json, not from the index page, so directories such as
  // broken or listy do not appear.
  EXPECT_EQ(repo.get_all_elements(), (std::vector<std::string>{"app", "core", "plain"}));
  EXPECT_EQ(repo.get_element_versions_by_inventory("core"), (std::vector<std::string>{"1.0.0", "1.1.0"}));
  // An element listed with an empty object yields no versions and no error.
  EXPECT_TRUE(repo.get_element_versions_by_inventory("app").empty());
  EXPECT_EQ(message_of([&] { repo.get_element_versions_by_inventory("ghost"); }),
            "Element 'ghost' not found in inventory at " + repo_url() + "inventory.json");
  // Without a root inventory, the 404 is reported against the inventory URL.
  Repository nowhere(nginx_->url("/nothing-here/"));
  EXPECT_EQ(message_of([&] { nowhere.get_all_elements(); }),
            "Failed to access repository: " + nginx_->url("/nothing-here/inventory.json") + ": 404 Not Found");
}

TEST_F(NginxRepository, FailuresNameTheUrl) {
  Repository repo(repo_url());
  EXPECT_EQ(message_of([&] { repo.get_manifest("ghost"); }),
            "Element not found at " + repo_url() + "ghost: 404 Not Found");
  EXPECT_EQ(message_of([&] { repo.get_element_versions("ghost"); }),
            "Element 'ghost' not found at " + repo_url() + "ghost: 404 Not Found");
  // A missing version directory fails on its inventory.json, not on the directory itself.
  EXPECT_EQ(message_of([&] { repo.get_manifest("core", "9.9.9"); }),
            "Failed to download or parse inventory at " + repo_url() + "core/9.9.9/inventory.json: 404 Not Found");
  // HTML where JSON is expected.
  std::string broken = message_of([&] { repo.get_manifest("broken", "1.0.0"); });
  EXPECT_EQ(broken.rfind("Failed to download or parse inventory at " + repo_url() + "broken/1.0.0/inventory.json: ", 0),
            0u)
      << broken;
  // The JSON library's exception name must not leak into the message.
  EXPECT_EQ(broken.find("json.exception"), std::string::npos);
  EXPECT_EQ(message_of([&] { repo.get_manifest("listy", "1.0.0"); }),
            "Manifest at " + repo_url() + "listy/1.0.0/manifests/listy.yaml is not a YAML mapping");
  EXPECT_EQ(message_of([&] { repo.get_manifest("badyaml", "1.0.0"); })
                .rfind("Failed to download or parse manifest at " + repo_url() + "badyaml/1.0.0/manifests/badyaml.yaml: ", 0),
            0u);
  // A version directory without version directories below it.
  std::string none = message_of([&] { repo.get_versions("core", std::string("<pre>empty</pre>")); });
  EXPECT_EQ(none, "No version directories found for element 'core' at " + repo_url() +
                      "core, (html: <pre>empty</pre>)");
}

TEST_F(NginxRepository, RedirectLoopAndUnreachableRepository) {
  Repository loop(nginx_->url("/loop/"));
  std::string msg = message_of([&] { loop.get_manifest("core"); });
  EXPECT_EQ(msg.rfind("Failed to access repository: " + nginx_->url("/loop/") + ": ", 0), 0u) << msg;
  // Only the prefix and the word "redirect" are fixed; the rest of the text comes from the HTTP
  // client.
  EXPECT_NE(msg.find("redirect"), std::string::npos) << msg;

  // An unused port gives a refused connection, reported with the same prefix as the redirect loop.
  int port = free_port();  // nothing listens there
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/zandrel-elements/";
  Repository down(url);
  EXPECT_EQ(message_of([&] { down.get_manifest("core"); }).rfind("Failed to access repository: " + url + ": ", 0), 0u);
}

TEST(RepositoryStatuses, HeadersRedirectsAndPassThrough) {
  httplib::Server srv;
  std::string user_agent;
  std::mutex mu;
  // The handler runs on the server thread, so the recorded User-Agent is guarded by the mutex.
  srv.Get("/repo/", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    user_agent = req.get_header_value("User-Agent");
    res.set_content("<a href=\"el/\">el/</a>", "text/html");
  });
  srv.Get("/repo/inventory.json", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("boom", "text/plain");
  });
  // The element URL without a slash redirects elsewhere; the listing must be read from the
  // redirect target.
  srv.Get("/repo/el", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/moved/el/"); });
  srv.Get("/moved/el/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<a href='../'>..</a><a href='2.0.0/'>2.0.0</a><a href='latest/'>latest</a>", "text/html");
  });
  srv.set_keep_alive_max_count(1);  // so that stop() need not wait for idle connections
  // Binding before the server thread starts makes the port known, and connectable, before any
  // request is sent.
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.listen_after_bind(); });
  std::string base = "http://127.0.0.1:" + std::to_string(port) + "/repo/";

  Repository repo(base);
  // Fetches /repo/, which records the User-Agent checked below.
  repo.check_repo();
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(user_agent, "zandrel/1.0");
  }
  // The redirect is followed. As in VersionsFromTheIndexPage, "latest" is dropped while ".."
  // stays.
  EXPECT_EQ(repo.get_element_versions("el"), (std::vector<std::string>{"..", "2.0.0"}));
  try {
    // A 500 on the root inventory is passed through as HttpStatusError with its status, not turned
    // into a not-found error.
    repo.get_all_elements();
    ADD_FAILURE() << "no error";
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.status(), 500);
  }
  EXPECT_THROW(repo.get_element_versions_by_inventory("el"), HttpStatusError);
  // stop() returns listen_after_bind on the thread, which must then be joined before srv and the
  // captured locals go away.
  srv.stop();
  t.join();
}
