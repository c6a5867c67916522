// The HTTP repository driver against a real nginx with WebDAV.
#include <gtest/gtest.h>

#include "utils/errors.hpp"
#include "clients/http_errors.hpp"
#include "clients/http.hpp"
#include "repo/http_repository.hpp"
#include "nginx_webdav.hpp"
#include "repo/nginx_driver.hpp"
#include "utils/url.hpp"
#include "build_output.hpp"

using testing_support::error_of;

using namespace zandrel;
using repo_testing::make_build;
using testing_support::NginxServer;
using testing_support::TempDir;
using testing_support::read_file;
using testing_support::write_file;

namespace {


// A plain unauthenticated GET, as a repository reader does it.
HttpResponse get(const std::string& url) {
  // No credentials are set, so this also shows which paths anonymous readers can fetch.
  HttpRequest req;
  req.url = url;
  return http_session().perform(req);
}

// Entries of an index page in page order, with the trailing slash of directory links removed so
// that directories and files compare alike.
std::vector<std::string> page_entries(const std::string& url) {
  std::vector<std::string> out;
  for (auto link : href_links(get(url).body)) {
    if (link.back() == '/') link.pop_back();
    out.push_back(link);
  }
  return out;
}

// Every test of this fixture is skipped when nginx with WebDAV is missing. The DummyLogger keeps
// driver output out of the test log.
class NginxRepo : public testing::Test {
protected:
  void SetUp() override {
    if (!testing_support::nginx_available()) GTEST_SKIP() << "nginx with the WebDAV modules is not installed";
  }
  TempDir dir;
  std::shared_ptr<AbstractLogger> quiet = std::make_shared<DummyLogger>();
};

}  // namespace

TEST(NginxUrls, EncodingAndLinks) {
  // The unreserved characters ~.-_ stay as they are, while '/' and each UTF-8 byte are encoded.
  // Decoding leaves a malformed escape such as %zz untouched.
  EXPECT_EQ(percent_encode("a b/ü~.-_"), "a%20b%2F%C3%BC~.-_");
  EXPECT_EQ(percent_decode("a%20b%2F%C3%BC%zz"), "a b/ü%zz");
  // Links are taken from either quote style and from upper-case tags alike.
  EXPECT_EQ(href_links("<a href=\"../\">..</a><A HREF='1.0.0/'>x</A><a href=\"latest/\">"),
            (std::vector<std::string>{"../", "1.0.0/", "latest/"}));
  // A URL that already ends in zandrel-elements/ has that segment removed for url(), and
  // elements_path adds it back.
  NginxRepoDriver d("http://h:1/repo/zandrel-elements/");
  EXPECT_EQ(d.url(), "http://h:1/repo/");
  EXPECT_EQ(d.elements_path(), "http://h:1/repo/zandrel-elements/");
}

TEST_F(NginxRepo, PushListPullRemoveRoundTrip) {
  NginxServer server(dir / "nginx");
  NginxRepoDriver repo(server.url(), "web", std::nullopt, quiet);
  // Before init_repo, listing reports a missing repository.
  EXPECT_THROW(repo.list(), RepoNotFoundError);
  repo.init_repo();
  EXPECT_EQ(Json::parse(read_file(server.root() / "zandrel-repo-meta.json")),
            Json::parse(R"({"schema_version": 1, "name": "zandrel-elements"})"));
  // A second init is refused because the meta file already exists.
  EXPECT_EQ(error_of([&] { repo.init_repo(); }), "Repo " + server.url() + " already initialized.");

  ElementInventory core = make_build(dir / "build", "core", "1.0.0");
  // An image of a few MiB with a pattern, to catch any reordering or loss.
  std::string big(5 * 1024 * 1024 + 123, '\0');
  // 251 is prime and 7919 mod 251 is 138, for example byte 1 is 138. A shift of k bytes leaves the
  // data unchanged only when k is a multiple of 251, so a block of any power-of-two size that is
  // dropped or moved shows up.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) % 251);
  write_file(core.images().at(0), big);
  repo.push(core);
  repo.push(make_build(dir / "build", "db", "0.1.0"));

  // Each version is stored under zandrel-elements/<name>/<version>/ with images, artifacts and
  // manifests directories.
  fs::path vdir = server.root() / "zandrel-elements" / "core" / "1.0.0";
  EXPECT_EQ(read_file(vdir / "images" / "core.qcow2"), big);
  // The expected string is built with an explicit length of 8 so that its leading NUL is kept.
  EXPECT_EQ(read_file(vdir / "artifacts" / "dist.tar.zst"), std::string("\0\x01binary", 8));
  Json stored = Json::parse(read_file(vdir / "inventory.json"));
  EXPECT_EQ(stored, core.to_dict_with_file_names());

  // The message of a duplicate push, then its exception type.
  EXPECT_EQ(error_of([&] { repo.push(core); }), "Element core version 1.0.0 already exists.");
  EXPECT_THROW(repo.push(core), ElementAlreadyExistsError);

  // What a reader sees with plain GETs: the repository inventory and the index pages.
  std::string elements = repo.elements_path();
  // A repository-wide inventory.json at the elements root holds each stored inventory under
  // elements/<name>/<version>.
  Json inventory = Json::parse(get(elements + "inventory.json").body);
  // sorted_json makes the comparison independent of key order.
  EXPECT_EQ(sorted_json(inventory["elements"]["core"]["1.0.0"]), sorted_json(stored));
  EXPECT_EQ(inventory["elements"]["db"]["0.1.0"]["version"], "0.1.0");
  EXPECT_EQ(repo.inventories(), inventory["elements"]);
  // The expected listing puts ".." first and the directories before inventory.json.
  EXPECT_EQ(page_entries(elements + "core/"), (std::vector<std::string>{"..", "1.0.0"}));
  EXPECT_EQ(page_entries(elements + "core/1.0.0/"),
            (std::vector<std::string>{"..", "artifacts", "images", "manifests", "inventory.json"}));

  // list maps each element name to its versions.
  auto listed = repo.list();
  EXPECT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed["core"], std::vector<std::string>{"1.0.0"});

  // A file already in the target directory must survive the pull.
  write_file(dir / "pulled" / "keep.txt", "mine");
  repo.pull(core, dir / "pulled");
  EXPECT_EQ(read_file(dir / "pulled" / "images" / "core.qcow2"), big);
  EXPECT_EQ(read_file(dir / "pulled" / "keep.txt"), "mine");
  EXPECT_EQ(Json::parse(read_file(dir / "pulled" / "inventory.json")), stored);
  // Pulling a version that is not in the repository fails with ValueError.
  EXPECT_THROW(repo.pull(ElementInventory("core", "9.9.9"), dir / "none"), ValueError);

  // delete_repo refuses while any element remains.
  EXPECT_EQ(error_of([&] { repo.delete_repo(); }), "Repo " + server.url() + " is not empty.");
  repo.remove(core);
  // Removing a version deletes its directory and its entry in the repository inventory, and leaves
  // the other element alone.
  EXPECT_FALSE(fs::exists(vdir));
  Json after = Json::parse(get(elements + "inventory.json").body);
  EXPECT_FALSE(after["elements"].contains("core"));
  EXPECT_TRUE(after["elements"].contains("db"));
  repo.remove(core);  // already gone: fine
  repo.push(core);    // and pushable again

  // Both versions are gone after this, but their element directories stay and would block
  // delete_repo.
  repo.remove(core);
  repo.remove(ElementInventory("db", "0.1.0"));
  // Element directories left empty still count as elements.
  fs::remove_all(server.root() / "zandrel-elements" / "core");
  fs::remove_all(server.root() / "zandrel-elements" / "db");
  // Deleting removes both the elements directory and the meta file.
  repo.delete_repo();
  EXPECT_FALSE(fs::exists(server.root() / "zandrel-elements"));
  EXPECT_FALSE(fs::exists(server.root() / "zandrel-repo-meta.json"));
}

TEST_F(NginxRepo, LatestWithAndWithoutServerSideCopy) {
  // The same checks run with nginx's server-side COPY enabled and disabled, and latest must end up
  // with the same content either way.
  for (bool allow_copy : {true, false}) {
    TempDir here;
    NginxServer server(here / "nginx", {.auth = false, .allow_copy = allow_copy});
    NginxRepoDriver repo(server.url(), "web", std::nullopt, quiet);
    repo.init_repo();
    // The second argument true also writes the pushed version into core/latest.
    repo.push(make_build(here / "b", "core", "1.2.0"), true);
    fs::path latest = server.root() / "zandrel-elements" / "core" / "latest";
    EXPECT_EQ(read_file(latest / "images" / "core.qcow2"), "qcow2 of core 1.2.0") << allow_copy;
    EXPECT_EQ(Json::parse(read_file(latest / "inventory.json"))["version"], "1.2.0");

    repo.push(make_build(here / "b", "core", "1.3.0-dev1"), true);
    // A pre-release such as 1.3.0-dev1 does not replace 1.2.0 in latest.
    EXPECT_EQ(Json::parse(read_file(latest / "inventory.json"))["version"], "1.2.0");
    repo.push(make_build(here / "b", "core", "1.3.0"), true);
    EXPECT_EQ(read_file(latest / "images" / "core.qcow2"), "qcow2 of core 1.3.0") << allow_copy;
    // Versions are listed in text order, and latest shows up because it is a directory.
    EXPECT_EQ(repo.list()["core"], (std::vector<std::string>{"1.2.0", "1.3.0", "1.3.0-dev1", "latest"}));
    // latest is a directory of the element, not a version of the inventory.
    EXPECT_FALSE(repo.inventories()["core"].contains("latest"));

    // A version that does not parse is refused before any directory is created.
    EXPECT_EQ(error_of([&] { repo.push(make_build(here / "b", "core", "nightly"), true); }), "Invalid version: 'nightly'");
    EXPECT_FALSE(fs::exists(server.root() / "zandrel-elements" / "core" / "nightly"));
  }
}

TEST_F(NginxRepo, TheHttpReaderReadsWhatWasPushed) {
  NginxServer server(dir / "nginx");
  NginxRepoDriver writer(server.url(), "web", std::nullopt, quiet);
  writer.init_repo();
  writer.push(make_build(dir / "b", "core", "1.0.0"), true);
  // Only 1.0.0 was pushed with latest, so latest/ still holds 1.0.0 after 1.1.0 is pushed.
  writer.push(make_build(dir / "b", "core", "1.1.0"));
  writer.push(make_build(dir / "b", "db", "2.0.0"));

  Repository reader(writer.elements_path());
  // The reader works only from plain GETs on the elements URL, with element names in sorted order.
  EXPECT_EQ(reader.get_all_elements(), (std::vector<std::string>{"core", "db"}));
  EXPECT_EQ(reader.get_element_versions_by_inventory("core"), (std::vector<std::string>{"1.0.0", "1.1.0"}));
  EXPECT_EQ(reader.get_versions("core", std::nullopt, true, true), (std::vector<std::string>{"1.0.0", "1.1.0"}));
  // The newest by name is latest/, which holds 1.0.0.
  EXPECT_EQ(reader.get_manifest("core")["version"], "1.0.0");
  EXPECT_EQ(reader.get_manifest("core", "1.1.0")["version"], "1.1.0");
  EXPECT_EQ(reader.get_manifest("db")["name"], "db");
}

TEST_F(NginxRepo, BasicAuthForWrites) {
  // Writes need basic auth, while the plain GETs below still read anonymously.
  NginxServer server(dir / "nginx", {.auth = true});
  ElementInventory core = make_build(dir / "build", "core", "1.0.0");

  NginxRepoDriver anonymous(server.url(), "web", std::nullopt, quiet);
  try {
    // Without credentials the first write gets status 401 as an HttpStatusError.
    anonymous.init_repo();
    FAIL() << "init without credentials succeeded";
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.status(), 401);
  }
  NginxRepoDriver wrong(server.url(), "web", NginxRepoDriver::Credentials{"pusher", "nope"}, quiet);
  EXPECT_THROW(wrong.push(core), HttpStatusError);

  // Credentials given to make_repo_driver as an "auth" list reach the writes.
  auto repo = make_repo_driver("nginx", Json{{"url", server.url()}, {"auth", {"pusher", "s3cret"}}, {"name", "web"}});
  repo->init_repo();
  repo->push(core, true);
  EXPECT_EQ(Json::parse(get(repo->elements_path() + "inventory.json").body)["elements"]["core"]["1.0.0"]["name"], "core");
  EXPECT_EQ(get(repo->elements_path() + "core/latest/manifests/core.yaml").body, "name: core\nversion: 1.0.0\n");
  // Anonymous removal is refused just as anonymous init was.
  EXPECT_THROW(anonymous.remove(core), HttpStatusError);
  repo->remove(core);
}

TEST_F(NginxRepo, RefusesBadInputBeforeWriting) {
  NginxServer server(dir / "nginx");
  NginxRepoDriver repo(server.url(), "web", std::nullopt, quiet);
  repo.init_repo();
  write_file(dir / "f.raw", "x");
  // Each push below is refused: an element named "..", a version containing '/', and an image file
  // that does not exist.
  EXPECT_THROW(repo.push(ElementInventory("..", "1.0.0", {(dir / "f.raw").string()})), ValueError);
  EXPECT_THROW(repo.push(ElementInventory("a", "1/2")), ValueError);
  EXPECT_THROW(repo.push(ElementInventory("a", "1.0.0", {(dir / "missing.raw").string()})), FileNotFoundError);
  // The listing stays empty, so none of the refused pushes created anything.
  EXPECT_TRUE(repo.list().empty());

  // A repository inventory that names files outside the version directory.
  write_file(server.root() / "zandrel-elements" / "evil" / "1.0.0" / "inventory.json",
             R"({"name": "evil", "version": "1.0.0", "images": ["../../../../etc/passwd"]})");
  // A path in the inventory that escapes the version directory is refused before any images
  // directory is created locally.
  EXPECT_THROW(repo.pull(ElementInventory("evil", "1.0.0"), dir / "out"), ValueError);
  EXPECT_FALSE(fs::exists(dir / "out" / "images"));
}

TEST_F(NginxRepo, UnreachableServerIsATransportError) {
  int port = testing_support::free_port();
  // The port is free and nothing listens on it.
  NginxRepoDriver repo("http://127.0.0.1:" + std::to_string(port) + "/", "web", std::nullopt, quiet);
  // Both reads and writes report the refused connection as TransportError.
  EXPECT_THROW(repo.list(), TransportError);
  EXPECT_THROW(repo.push(make_build(dir / "b", "core", "1.0.0")), TransportError);
}
