// Repository records, manifest upload, the catalog waits, pushing a build
// output, and a whole deployment against the realm simulator.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <thread>

#include "utils/errors.hpp"
#include "clients/collection_client.hpp"
#include "clients/collections.hpp"
#include "catalog/catalog.hpp"
#include "catalog/deploy.hpp"
#include "repo/file_server.hpp"
#include "repo/fs_driver.hpp"
#include "repo/push.hpp"
#include "build_output.hpp"
#include "local_http_server.hpp"
#include "simulator.hpp"

using testing_support::error_of;

using namespace zandrel;
using testing_support::Simulator;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Polling pauses shrink a hundredfold for the whole executable.
const bool kScaled = [] {
  // Initialising a namespace-scope constant makes this setenv run during static initialisation,
  // before any test starts polling.
  setenv("ZANDREL_PAUSE_SCALE", "0.01", 1);
  return true;
}();

// authenticate does nothing, so every request carries the one token obtained from the simulator's
// login when the Realm was built.
class TokenAuth : public Authenticator {
public:
  explicit TokenAuth(std::string t) : token_(std::move(t)) {}
  void authenticate() override {}
  HttpHeaders get_auth_header() override { return {{"Authorization", "Bearer " + token_}}; }

private:
  std::string token_;
};

// The two repositories share the name "twin", so any lookup by that name is ambiguous. The admin
// user is the one Realm logs in as.
const char* kSeed = R"(
users: [{username: admin, password: admin}]
records:
  /v1/repo/repositories/:
    - {uuid: 11111111-1111-4111-8111-111111111111, name: twin}
    - {uuid: 22222222-2222-4222-8222-222222222222, name: twin}
)";

// Each Realm runs its own simulator seeded from a temporary file. dir is declared before sim so
// the seed file exists when the simulator starts.
struct Realm {
  TempDir dir;
  std::unique_ptr<Simulator> sim;
  std::unique_ptr<CollectionBaseClient> client;
  Realm() {
    write_file(dir / "seed.yaml", kSeed);
    sim = std::make_unique<Simulator>(std::vector<std::string>{"--seed", (dir / "seed.yaml").string()});
    client = std::make_unique<CollectionBaseClient>(sim->url(), nullptr,
                                                    std::make_shared<TokenAuth>(sim->login("admin", "admin")));
  }
  // Reduces the simulator's recorded requests to "METHOD path" strings, so a test can compare the
  // whole sequence of calls at once.
  nlohmann::ordered_json methods_sent() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (auto& r : sim->requests()) out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return out;
  }
};


// Answers GETs with a scripted sequence of bodies, the last one repeated.
struct ScriptedRealm : testing_support::LocalHttpServer {
  // served counts every GET. The reply index is min(served, size-1), so once the script runs out,
  // the last body is repeated. The mutex guards served and the index because the handler runs on
  // the server's threads.
  std::vector<std::string> bodies;
  size_t served = 0;
  std::mutex mu;
  explicit ScriptedRealm(std::vector<std::string> script) : bodies(std::move(script)) {
    server.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu);
      res.set_content(bodies[std::min(served++, bodies.size() - 1)], "application/json");
    });
    start();
  }
};

}  // namespace

// The last argument is the number of consecutive ACTIVE reads required, here 3. The final busy
// body is never read, because the wait stops on the sixth read.
TEST(CatalogWaits, ActiveStreakRestartsAfterAnyOtherStatus) {
  const std::string active = R"([{"name":"core","status":"ACTIVE"}])";
  const std::string busy = R"([{"name":"core","status":"IN_PROGRESS"}])";
  ScriptedRealm realm({active, busy, active, "[]", active, active, busy});
  CollectionBaseClient client(realm.url());
  wait_for_element_active(client, "core", "1.0.0", 60, 3);
  // ACTIVE, IN_PROGRESS (restart), ACTIVE, empty (no change), ACTIVE, ACTIVE.
  EXPECT_EQ(realm.served, 6u);

  // An ERROR status ends the wait at once with an error instead of waiting for the timeout.
  ScriptedRealm failing({busy, R"([{"status":"ERROR"}])"});
  CollectionBaseClient c2(failing.url());
  EXPECT_EQ(error_of([&] { wait_for_element_active(c2, "core", "1.0.0", 60, 10); }),
            "Element 'core' failed to install (status ERROR)");

  // With a timeout of 0.5 seconds and only busy replies, the wait gives up with a timeout message.
  ScriptedRealm never({busy});
  CollectionBaseClient c3(never.url());
  EXPECT_EQ(error_of([&] { wait_for_element_active(c3, "core", "1.0.0", 0.5, 1); }),
            "Timed out waiting for element 'core' to become ACTIVE");
}

TEST(CatalogWaits, ProgressSaysWhatWasSeen) {
  const std::string active = R"([{"name":"core","status":"ACTIVE"}])";
  const std::string busy = R"([{"name":"core","status":"IN_PROGRESS"}])";
  ScriptedRealm realm({"[]", busy, active, active});
  CollectionBaseClient client(realm.url());
  std::vector<std::string> seen;
  // Everything from the last ", " on is dropped, so only the fixed front of each progress message
  // is compared.
  auto report = [&](const std::string& s) { seen.push_back(s.substr(0, s.rfind(", "))); };
  wait_for_element_active(client, "core", "1.0.0", 60, 3, report);
  // There are four reports for five reads: the third ACTIVE read completes the streak and returns
  // without a report.
  EXPECT_EQ(seen, (std::vector<std::string>{"not installed yet", "status IN_PROGRESS", "ACTIVE 1 of 3 checks",
                                            "ACTIVE 2 of 3 checks"}));

  ScriptedRealm catalog({"[]", R"([{"uuid":"c","repository":"/v1/repo/repositories/mine/","status":"SYNCING"}])",
                         R"([{"uuid":"c","repository":"/v1/repo/repositories/mine/","status":"AVAILABLE"}])"});
  CollectionBaseClient c2(catalog.url());
  seen.clear();
  // The read that finds AVAILABLE ends the wait and is not reported; only the two earlier reads
  // are.
  wait_for_repo_element(c2, "mine", "core", "1.0.0", {"AVAILABLE"}, 60, report);
  EXPECT_EQ(seen, (std::vector<std::string>{"not in the catalog yet", "status SYNCING"}));
}

TEST(CatalogWaits, RepoElementMatchesRepositoryAndStatus) {
  // Entry a points to another repository, and entry b points to "mine/" but has status NEW, so
  // neither matches. The trailing slash is tolerated, and c from the second reply is returned.
  ScriptedRealm realm({R"([{"uuid":"a","repository":"/v1/repo/repositories/other","status":"AVAILABLE"},
                          {"uuid":"b","repository":"/v1/repo/repositories/mine/","status":"NEW"}])",
                       R"([{"uuid":"c","repository":"/v1/repo/repositories/mine/","status":"AVAILABLE"}])"});
  CollectionBaseClient client(realm.url());
  EXPECT_EQ(wait_for_repo_element(client, "mine", "core", "1.0.0", {"AVAILABLE"}, 60)["uuid"], "c");

  ScriptedRealm empty({"[]"});
  CollectionBaseClient c2(empty.url());
  // Even a zero timeout reads the catalog once. The message lists the wanted statuses in braces,
  // each in single quotes.
  EXPECT_EQ(error_of([&] { wait_for_repo_element(c2, "r1", "core", "1.0.0", {"AVAILABLE"}, 0); }),
            "Timed out waiting for element 'core' (1.0.0) to become {'AVAILABLE'} in the repository catalog.");
  EXPECT_EQ(empty.served, 1u);  // read once even without time
  try {
    wait_for_repo_element(c2, "r1", "core", "1.0.0", {"AVAILABLE"}, 0);
    ADD_FAILURE();
  } catch (const CatalogError& e) {
    // What the command line needs to point at the repository.
    EXPECT_EQ(e.kind(), CatalogError::Kind::SyncTimeout);
    EXPECT_EQ(e.subject(), "r1");
  }
  EXPECT_EQ(error_of([&] { wait_for_repo_element(c2, "r1", "core", "1", {"AVAILABLE", "INSTALLED"}, 0); }),
            "Timed out waiting for element 'core' (1) to become {'AVAILABLE', 'INSTALLED'} in the repository "
            "catalog.");

  // A repository field that is not text, or is missing, gives an empty string rather than an
  // error.
  EXPECT_EQ(extract_repository_uuid(Json{{"repository", 5}}), "");
  EXPECT_EQ(extract_repository_uuid(Json::object()), "");
}

// ensure_repository creates the record the first time, with a fixed description and refresh_rate.
// A second call with the same name updates that same record. The update body shown below holds no
// project_id, which is why the project stays unchanged.
TEST(RealmRepositories, EnsureCreatesOnceThenRepoints) {
  Realm realm;
  Json spec = nginx_driver_spec("http://h/zandrel-elements/");
  Json created = ensure_repository(*realm.client, "dev", spec, "00000000-0000-0000-0000-000000000000", 4096, "copy");
  EXPECT_EQ(created["description"], "Managed by `zandrel deploy`");
  EXPECT_EQ(created["refresh_rate"], 31536000);
  EXPECT_EQ(created["project_id"], "00000000-0000-0000-0000-000000000000");

  Json moved = ensure_repository(*realm.client, "dev", nginx_driver_spec("http://other/e/", "u", "p"),
                                 "c0000000-0000-4000-8000-000000000001", 10, "lazy");
  EXPECT_EQ(moved["uuid"], created["uuid"]);
  EXPECT_EQ(moved["driver_spec"], Json::parse(R"({"kind":"nginx","url":"http://other/e/","username":"u","password":"p"})"));
  EXPECT_EQ(moved["priority"], 10);
  EXPECT_EQ(moved["sync_mode"], "lazy");
  // The project stays what it was.
  EXPECT_EQ(moved["project_id"], "00000000-0000-0000-0000-000000000000");
  auto last = realm.sim->requests().back();
  EXPECT_EQ(last["body"], Json::parse(R"({"driver_spec":{"kind":"nginx","url":"http://other/e/","username":"u",
    "password":"p"},"priority":10,"sync_mode":"lazy","refresh_rate":31536000})"));

  // reset clears the recorded requests. A duplicate name fails after a single listing GET, with no
  // write sent.
  realm.sim->reset();
  EXPECT_EQ(error_of([&] { ensure_repository(*realm.client, "twin", spec, "x", 1, "copy"); }),
            "Multiple repositories found with name 'twin'");
  EXPECT_EQ(realm.methods_sent(), Json::parse(R"(["GET /v1/repo/repositories/"])"));
}

// The manifest is checked before anything is sent. A missing file sends no request at all, and
// invalid manifests lead only to GETs.
TEST(RealmRepositories, UploadChecksTheManifestBeforeSending) {
  Realm realm;
  TempDir dir;
  write_file(dir / "list.yaml", "- a\n");
  write_file(dir / "noname.yaml", "version: 1.0.0\n");
  write_file(dir / "noversion.yaml", "name: core\nversion: ''\n");
  write_file(dir / "core.yaml", "name: core\nversion: 1.2.0\nresources: {}\n");
  realm.sim->reset();
  EXPECT_EQ(error_of([&] { do_upload(zandrel::Io::standard(), *realm.client, "x", dir / "missing.yaml"); }),
            "Manifest file " + (dir / "missing.yaml").string() + " does not exist");
  EXPECT_EQ(realm.sim->requests().size(), 0u);
  for (auto [file, message] : {std::pair{"list.yaml", "Manifest file must be a valid YAML dictionary"},
                               {"noname.yaml", "Manifest must contain 'name' field"},
                               {"noversion.yaml", "Manifest must contain 'version' field"}})
    EXPECT_EQ(error_of([&] { do_upload(zandrel::Io::standard(), *realm.client, "11111111-1111-4111-8111-111111111111", dir / file); }), message);
  for (auto& r : realm.sim->requests()) EXPECT_EQ(r["method"], "GET");

  // The repository is then named "up", and the upload resolves that name to its uuid for the
  // invoke path.
  Json repo = realm.client->create(REPOSITORY_COLLECTION, Json{{"name", "up"}});
  auto uploaded = do_upload(zandrel::Io::standard(), *realm.client, "up", dir / "core.yaml");
  EXPECT_EQ(uploaded.name, "core");
  EXPECT_EQ(uploaded.version, "1.2.0");
  auto sent = realm.sim->requests().back();
  EXPECT_EQ(sent["path"], "/v1/repo/repositories/" + repo["uuid"].get<std::string>() + "/actions/upload/invoke");
  EXPECT_EQ(sent["body"], Json::parse(R"({"element_name":"core","element_version":"1.2.0",
    "manifest":{"name":"core","version":"1.2.0","resources":{}},"description":""})"));
  // A zero timeout suffices because the simulator already lists the uploaded element as AVAILABLE
  // on the single read that is always made.
  EXPECT_EQ(wait_for_repo_element(*realm.client, repo["uuid"], "core", "1.2.0", {"AVAILABLE"}, 0)["name"], "core");
}

namespace {

// Each line is tagged "E " or "W " so the tests can tell errors from warnings; info messages are
// dropped.
class RecordingLogger : public AbstractLogger {
public:
  std::vector<std::string> lines;
  void error(const std::string& m) override { lines.push_back("E " + m); }
  void warning(const std::string& m) override { lines.push_back("W " + m); }
  void info(const std::string&) override {}
};

}  // namespace

TEST(Push, EveryElementOnceExistingOnesSkippedOrForced) {
  TempDir dir;
  repo_testing::make_build_output(dir / "output", {{"core", "1.0.0"}, {"extra", "0.1.0"}});
  FSRepoDriver target(dir / "repo", "fs_repo", std::make_shared<DummyLogger>());
  RecordingLogger log;
  // core lands under 1.0.0, while extra lands under latest. Nothing is logged on a push into an
  // empty repository.
  do_push(target, dir / "output", false, true, log);
  EXPECT_TRUE(fs::exists(dir / "repo/zandrel-elements/core/1.0.0/inventory.json"));
  EXPECT_TRUE(fs::exists(dir / "repo/zandrel-elements/extra/latest/inventory.json"));
  EXPECT_TRUE(log.lines.empty());

  write_file(dir / "repo/zandrel-elements/core/1.0.0/images/stale", "x");
  // Without forcing, each existing element is logged as an error and left untouched, stale file
  // included.
  do_push(target, dir / "output", false, false, log);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"E Element core version 1.0.0 already exists.",
                                                 "E Element extra version 0.1.0 already exists."}));
  EXPECT_TRUE(fs::exists(dir / "repo/zandrel-elements/core/1.0.0/images/stale"));
  log.lines.clear();
  // Forcing replaces the version directory, so the stale file disappears.
  do_push(target, dir / "output", true, false, log);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_FALSE(fs::exists(dir / "repo/zandrel-elements/core/1.0.0/images/stale"));

  // A missing output directory throws instead of logging.
  EXPECT_THROW(do_push(target, dir / "nothing", false, false, log), FileNotFoundError);
}

// Each build output is served over HTTP only inside its block. The dev repository is pointed at
// the served URL before deploy_element installs from it, and leaving the block stops the server.
TEST(Deploy, ServedBuildIsInstalledThenUpgraded) {
  Realm realm;
  TempDir dir;
  repo_testing::make_build_output(dir / "v1", {{"core", "1.0.0"}});
  repo_testing::make_build_output(dir / "v2", {{"core", "1.1.0"}});
  Json repo;
  {
    auto served = serve_directory(dir / "v1", "127.0.0.1");
    repo = ensure_repository(*realm.client, DEV_REPO_NAME, nginx_driver_spec(served->base_url() + "zandrel-elements/"),
                             "00000000-0000-0000-0000-000000000000", 4096, "copy");
    deploy_element(zandrel::Io::standard(), *realm.client, repo, "core", "1.0.0", 60, false);
  }
  Json installed = realm.client->filter(ELEMENT_COLLECTION, Json{{"name", "core"}});
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0]["version"], "1.0.0");
  EXPECT_EQ(installed[0]["status"], "ACTIVE");

  // The same version again needs forcing; with it the old copy is cleaned up.
  EXPECT_EQ(error_of([&] { deploy_element(zandrel::Io::standard(), *realm.client, repo, "core", "1.0.0", 60, false); }),
            "Element 'core' (1.0.0) already exists in repository");
  {
    auto served = serve_directory(dir / "v2", "127.0.0.1");
    repo = ensure_repository(*realm.client, DEV_REPO_NAME, nginx_driver_spec(served->base_url() + "zandrel-elements/"),
                             "00000000-0000-0000-0000-000000000000", 4096, "copy");
    deploy_element(zandrel::Io::standard(), *realm.client, repo, "core", "1.1.0", 60, false);
  }
  installed = realm.client->filter(ELEMENT_COLLECTION, Json{{"name", "core"}});
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0]["version"], "1.1.0");
  // The test only proves that some request used the upgrade action; it does not check which
  // request it was.
  bool upgraded = false;
  for (auto& r : realm.sim->requests())
    upgraded = upgraded || r["path"].get<std::string>().find("/actions/upgrade/invoke") != std::string::npos;
  EXPECT_TRUE(upgraded);

  // A repository that can't be read never syncs: the wait times out.
  repo = ensure_repository(*realm.client, DEV_REPO_NAME, nginx_driver_spec("http://127.0.0.1:1/zandrel-elements/"),
                           "x", 4096, "copy");
  EXPECT_EQ(error_of([&] { deploy_element(zandrel::Io::standard(), *realm.client, repo, "core", "1.2.0", 0.5, false); }),
            "Timed out waiting for element 'core' (1.2.0) to become {'AVAILABLE'} in the repository catalog.");
}
