// `sync` end to end: the real rsync copies a git checkout through the fake
// ssh (which runs rsync's far end here) into a local target folder, with key
// secrets registered in the realm simulator for the command's life.
#include <algorithm>

#include "fake_ssh.hpp"
#include "realm_test.hpp"

namespace {

using namespace testing_support;

// Path prefix of the key secrets; key_calls keeps only the API calls whose text contains it.
const std::string kKeys = "/v1/secret/ssh_keys/";

// Element "empty" links the sets web and workers, two nodes each, so one sync reaches four
// addresses. Element "bare" links nothing, which gives the "No nodes and sets found" refusal.
// Element "hostile" links set "odd", whose second node address begins with a dash.
const char* kSeed = R"(
users:
  - {username: admin, password: s3cret, email: admin@example.org}
records:
  /v1/em/elements/:
    - {uuid: e0000000-0000-4000-8000-000000000001, name: empty, status: ACTIVE}
    - {uuid: e0000000-0000-4000-8000-000000000002, name: bare, status: ACTIVE}
    - {uuid: e0000000-0000-4000-8000-000000000003, name: hostile, status: ACTIVE}
  /v1/em/elements/e0000000-0000-4000-8000-000000000003/resources/:
    - {uuid: 50000000-0000-4000-8000-000000000003, name: odd, kind: em_core_compute_sets}
  /v1/em/elements/e0000000-0000-4000-8000-000000000001/resources/:
    - {uuid: 50000000-0000-4000-8000-000000000001, name: web, kind: em_core_compute_sets}
    - {uuid: 50000000-0000-4000-8000-000000000002, name: workers, kind: em_core_compute_sets}
  /v1/compute/sets/:
    - {uuid: 50000000-0000-4000-8000-000000000001, name: web, project_id: c0000000-0000-4000-8000-000000000001,
       status: ACTIVE, nodes: {n1: {ipv4: 10.0.1.1}, n2: {ipv4: 10.0.1.2}}}
    - {uuid: 50000000-0000-4000-8000-000000000002, name: workers, project_id: c0000000-0000-4000-8000-000000000001,
       status: ACTIVE, nodes: {n3: {ipv4: 10.0.2.1}, n4: {ipv4: 10.0.2.2}}}
    - {uuid: 50000000-0000-4000-8000-000000000003, name: odd, project_id: c0000000-0000-4000-8000-000000000001,
       status: ACTIVE, nodes: {n5: {ipv4: 10.0.3.1}, n6: {ipv4: "-oProxyCommand=touch x"}}}
)";

// The realm starts once for the whole suite from kSeed. Each test gets a fresh project checkout, a
// fresh target folder and a fresh fake ssh through the members below.
class SyncTest : public RealmTest {
protected:
  static void SetUpTestSuite() { start_realm(kSeed); }
  static void TearDownTestSuite() { stop_realm(); }

  void SetUp() override {
    RealmTest::SetUp();
    // No .gitignore is written and every file is committed. So the files the first test expects
    // left behind are not kept out by being untracked.
    for (const char* f : {"src/app.txt", ".env", "__pycache__/x.pyc", "output/build.raw", "README"})
      write_file(project / f, std::string("content of ") + f + "\n");
    // The identity is passed inline so the commit works without any global git configuration. The
    // refusal cases need this folder to be the top of a working tree.
    for (std::vector<std::string> git : {std::vector<std::string>{"git", "init", "-q"},
                                         {"git", "add", "-A"},
                                         {"git", "-c", "user.name=t", "-c", "user.email=t@e", "commit", "-qm", "c"}})
      ASSERT_EQ(run_program(git, {.cwd = project.path()}).status, 0);
  }

  // Prepends "sync" so callers pass only its options, and runs it as admin with the fake ssh
  // environment. The optional input answers the per-address prompts.
  RunResult sync(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    auto env = ssh.env();
    env["ZANDREL_PAUSE_SCALE"] = "0.001";
    args.insert(args.begin(), "sync");
    return admin(args, std::move(input), env);
  }
  // Returns only the method word of each non-GET call under kKeys. For example, a call recorded as
  // "POST /v1/secret/ssh_keys/..." yields "POST".
  std::vector<std::string> key_calls() const {
    std::vector<std::string> out;
    for (const auto& c : api_calls())
      if (c.find(kKeys) != std::string::npos && c.rfind("GET", 0) != 0) out.push_back(c.substr(0, c.find(' ')));
    return out;
  }
  // "user@address" of each connection (rsync passes "-l user address").
  std::vector<std::string> destinations() const {
    std::vector<std::string> out;
    for (const auto& call : ssh.calls()) {
      auto l = std::find(call.begin(), call.end(), "-l");
      // The check l + 2 < end ensures both the user and the address follow "-l". A truncated call
      // is skipped.
      if (l != call.end() && l + 2 < call.end()) out.push_back(*(l + 1) + "@" + *(l + 2));
    }
    return out;
  }

  // The ssh member records every connection, and destinations and the key-file check read from it.
  TempDir project, target;
  FakeSsh ssh;
};

TEST_F(SyncTest, CopiesToEveryAddressAndRemovesTheKeys) {
  // The target ends in "/", and the expected message repeats that slash. The project is reported
  // by its resolved path, which is why work is canonicalised.
  auto r = sync({"-n", "empty", "-y", "-t", target.path().string() + "/", project.path().string()});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  std::string work = fs::canonical(project.path()).string();
  for (const char* ip : {"10.0.1.1", "10.0.1.2", "10.0.2.1", "10.0.2.2"})
    EXPECT_NE(r.out.find(std::string("Deployed code from ") + work + " to " + ip + ":" + target.path().string() + "/\n"),
              std::string::npos)
        << ip << "\n" << r.out;
  // Order follows the sets, web before workers. Without --user the connections use "ubuntu".
  EXPECT_EQ(destinations(), (std::vector<std::string>{"ubuntu@10.0.1.1", "ubuntu@10.0.1.2", "ubuntu@10.0.2.1",
                                                      "ubuntu@10.0.2.2"}));
  // Hidden files, caches and build output stay behind.
  EXPECT_EQ(read_file(target / "src/app.txt"), "content of src/app.txt\n");
  EXPECT_TRUE(fs::exists(target / "README"));
  // The .git folder of the checkout is not copied either.
  for (const char* skipped : {".env", ".git", "__pycache__", "output"}) EXPECT_FALSE(fs::exists(target / skipped)) << skipped;
  // One key secret per target, both deleted at the end, and no key file left.
  EXPECT_EQ(key_calls(), (std::vector<std::string>{"POST", "POST", "DELETE", "DELETE"}));
  // The key file passed to ssh with "-i" must be gone once the command returns.
  auto first = ssh.calls().front();
  auto key = std::find(first.begin(), first.end(), "-i");
  ASSERT_NE(key, first.end());
  EXPECT_FALSE(fs::exists(*(key + 1)));
}

TEST_F(SyncTest, AsksForEachAddress) {
  // The four answers apply to the addresses in order. With n, y, n, y, only the second and fourth
  // addresses are deployed to.
  auto r = sync({"-n", "empty", "--user", "deploy", "-t", target.path().string(), project.path().string()}, "n\ny\nn\ny\n");
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_NE((r.out + r.err).find("Do you want to deploy code to 10.0.1.1?"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(destinations(), (std::vector<std::string>{"deploy@10.0.1.2", "deploy@10.0.2.2"}));
  // The created key secret carries the --user value.
  EXPECT_EQ(last_body("POST", kKeys)["user"], "deploy");
}

TEST_F(SyncTest, FailuresStillRemoveTheKeys) {
  // The fake ssh fails with this message. The status is 1 and the message reaches stderr, yet both
  // key secrets are still deleted.
  ssh.fail_with("Permission denied (publickey).");
  auto r = sync({"-n", "empty", "-y", "-t", target.path().string(), project.path().string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Permission denied (publickey)."), std::string::npos) << r.err;
  EXPECT_EQ(key_calls(), (std::vector<std::string>{"POST", "POST", "DELETE", "DELETE"}));
}

// Every refusal happens before any key secret is written or any connection is made. An empty
// element name is a usage error with status 2.
TEST_F(SyncTest, Refusals) {
  TempDir plain;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {{"-n", "bare", "-y", project.path().string()}, 1, "No nodes and sets found for element bare"},
      {{"-n", "", project.path().string()}, 2, "Please specify target directory or element name"},
      {{"-y", (project / "src").string()}, 1, "is not the top directory of a git working tree"},
      {{"-y", plain.path().string()}, 1, "is not the top directory of a git working tree"},
      // Addresses from the platform and user names never reach rsync as options.
      {{"-n", "hostile", "-y", "-t", target.path().string(), project.path().string()},
       1,
       "Invalid machine address '-oProxyCommand=touch x': not an IP address"},
      {{"-n", "empty", "-y", "--user=-oProxyCommand=x", "-t", target.path().string(), project.path().string()},
       1,
       "Invalid user name '-oProxyCommand=x'"},
  };
  for (const auto& c : cases) {
    sim().reset();
    auto r = sync(c.args);
    EXPECT_EQ(r.status, c.status) << c.error;
    EXPECT_NE((r.err + r.out).find(c.error), std::string::npos) << r.err << r.out;
    EXPECT_TRUE(key_calls().empty()) << c.error;
    // ssh.calls() is not cleared between cases. One connection in any case fails this check for
    // every case after it.
    EXPECT_TRUE(ssh.calls().empty());
  }
}

}  // namespace
