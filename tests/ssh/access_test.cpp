// Compute targets and SSH key secrets against the realm simulator, and ssh
// itself: through the fake for the exact command lines, and once through a
// real sshd with a freshly generated key.
#include <gtest/gtest.h>

#include <cstdlib>

#include "clients/collections.hpp"
#include "fake_ssh.hpp"
#include "real_sshd.hpp"
#include "sim_client.hpp"
#include "simulator.hpp"
#include "ssh/key_secrets.hpp"
#include "ssh/keys.hpp"
#include "ssh/session.hpp"
#include "ssh/targets.hpp"
#include "utils/errors.hpp"
#include "utils/process.hpp"
#include "utils/uuid_text.hpp"

using namespace zandrel;
using testing_support::error_of;
using testing_support::FakeSsh;
using testing_support::Simulator;
using testing_support::TempDir;

namespace {

const bool kScaled = [] {
  setenv("ZANDREL_PAUSE_SCALE", "0.001", 1);
  return true;
}();

constexpr const char* kProject = "c0000000-0000-4000-8000-000000000001";
constexpr const char* kElement = "e0000000-0000-4000-8000-000000000001";
constexpr const char* kBare = "e0000000-0000-4000-8000-000000000002";
constexpr const char* kNode = "10000000-0000-4000-8000-000000000001";
constexpr const char* kNode2 = "10000000-0000-4000-8000-000000000002";
constexpr const char* kSet = "50000000-0000-4000-8000-000000000001";

const char* kSeed = R"(
users: [{username: admin, password: admin}]
records:
  /v1/em/elements/:
    - {uuid: e0000000-0000-4000-8000-000000000001, name: dbaas, status: ACTIVE}
    - {uuid: e0000000-0000-4000-8000-000000000002, name: bare, status: ACTIVE}
  /v1/em/elements/e0000000-0000-4000-8000-000000000001/resources/:
    - {uuid: 50000000-0000-4000-8000-000000000001, name: pool, kind: em_core_compute_sets}
    - {uuid: 10000000-0000-4000-8000-000000000001, name: head, kind: em_core_compute_nodes}
    - {uuid: 90000000-0000-4000-8000-000000000001, name: dns, kind: em_core_dns_records}
  /v1/compute/nodes/:
    - {uuid: 10000000-0000-4000-8000-000000000001, name: head, project_id: c0000000-0000-4000-8000-000000000001,
       status: ACTIVE, default_network: {ipv4: 10.0.0.1}}
    - {uuid: 10000000-0000-4000-8000-000000000002, name: lonely, project_id: c0000000-0000-4000-8000-000000000002,
       status: ACTIVE, default_network: {}}
  /v1/compute/sets/:
    - {uuid: 50000000-0000-4000-8000-000000000001, name: pool, project_id: c0000000-0000-4000-8000-000000000001,
       status: ACTIVE, nodes: {n3: {ipv4: 10.0.1.3}, n1: {ipv4: 10.0.1.1}, n2: {ipv4: 10.0.1.2}}}
)";

class SshAccess : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    testing_support::write_file(dir_->path() / "seed.yaml", kSeed);
    sim_ = new Simulator({"--seed", (dir_->path() / "seed.yaml").string()});
  }
  static void TearDownTestSuite() {
    delete sim_;
    delete dir_;
  }
  void SetUp() override {
    sim_->reset(true);
    client = testing_support::simulator_client(*sim_, "admin", "admin");
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (auto& r : sim_->requests())
      if (r["path"].get<std::string>().find("get_token") == std::string::npos)
        out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return out;
  }
  Json element(const char* uuid) { return client->get(ELEMENT_COLLECTION, uuid); }

  static inline TempDir* dir_ = nullptr;
  static inline Simulator* sim_ = nullptr;
  std::shared_ptr<CollectionBaseClient> client;
};

using Ips = std::vector<std::optional<std::string>>;

TEST_F(SshAccess, ElementTargetsNodesBeforeSetsWithTheirAddresses) {
  auto targets = get_compute_targets_from_element(*client, element(kElement));
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].target, (Json{{"kind", "node"}, {"node", kNode}}));
  EXPECT_EQ(targets[0].ips, (Ips{"10.0.0.1"}));
  EXPECT_EQ(targets[0].name, "head");
  EXPECT_EQ(targets[0].project_id, kProject);
  EXPECT_EQ(targets[0].uuid, kNode);
  EXPECT_EQ(targets[1].target, (Json{{"kind", "node_set"}, {"node_set", kSet}}));
  EXPECT_EQ(targets[1].ips, (Ips{"10.0.1.3", "10.0.1.1", "10.0.1.2"})) << "in the set's map order";
  EXPECT_EQ(targets[1].uuid, kSet);
  auto sent = calls();
  ASSERT_GE(sent.size(), 5u);
  EXPECT_EQ(sent[1], std::string("GET /v1/em/elements/") + kElement + "/resources/");
  EXPECT_EQ(sent[3], std::string("GET /v1/compute/nodes/") + kNode);
  EXPECT_EQ(sent[4], std::string("GET /v1/compute/sets/") + kSet);
  auto log = sim_->requests();
  EXPECT_EQ(log[log.size() - 4]["query"]["kind"][0], "em_core_compute_nodes");
  EXPECT_EQ(log[log.size() - 3]["query"]["kind"][0], "em_core_compute_sets");
}

TEST_F(SshAccess, ElementWithoutMachinesFails) {
  try {
    get_compute_targets_from_element(*client, element(kBare));
    FAIL() << "no error";
  } catch (const ZandrelException& e) {
    EXPECT_STREQ(e.what(), "No nodes and sets found for element bare");
  }
}

TEST_F(SshAccess, ServiceAndRealmTargets) {
  struct Case {
    Json target;
    std::vector<std::string> names;
  } cases[] = {
      {Json{{"kind", "node"}, {"node", kNode2}}, {"lonely"}},
      {Json{{"kind", "node_set"}, {"node_set", std::string("/v1/compute/sets/") + kSet}}, {"pool"}},
      {Json{{"kind", "hypervisor"}, {"hypervisor", kNode}}, {}},
      {Json(nullptr), {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> names;
    for (auto& t : get_compute_targets_from_service(*client, Json{{"name", "svc"}, {"target", c.target}}))
      names.push_back(t.name);
    EXPECT_EQ(names, c.names) << c.target.dump();
  }
  auto all = get_compute_targets_all(*client);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].ips, (Ips{std::nullopt})) << "a node without an address";
  EXPECT_FALSE(all[1].uuid) << "only element targets carry the uuid";
}

TEST_F(SshAccess, RegisteredKeyIsWaitedForUntilActive) {
  auto target = get_compute_targets_from_element(*client, element(kElement)).at(1);
  sim_->reset();
  Json key = register_ssh_key(*client, target, "id_ssh_00c0ffee", "ssh-rsa AAAAB3 test", "ubuntu");
  EXPECT_EQ(key["status"], "NEW");
  auto sent = sim_->requests().back()["body"];
  EXPECT_EQ(sent["user"], "ubuntu");
  EXPECT_EQ(sent["target_public_key"], "ssh-rsa AAAAB3 test");
  EXPECT_EQ(sent["name"], "id_ssh_00c0ffee_for_pool");
  EXPECT_TRUE(is_valid_uuid(sent["uuid"].get<std::string>()));
  EXPECT_EQ(sent["target"], target.target);
  EXPECT_EQ(sent["project_id"], kProject);

  std::vector<Json> keys{key};
  wait_for_ssh_keys(*client, keys);
  EXPECT_EQ(keys[0]["status"], "ACTIVE");
  auto path = std::string("GET /v1/secret/ssh_keys/") + sent["uuid"].get<std::string>();
  EXPECT_EQ(calls(), (std::vector<std::string>{"POST /v1/secret/ssh_keys/", path, path}));
}

TEST_F(SshAccess, KeyThatNeverTurnsActiveTimesOutAfterTheLastRead) {
  sim_->request("POST", "/__sim/settings", R"({"ssh_key_reads": -1})");
  auto target = get_compute_targets_all(*client).at(0);
  std::vector<Json> keys{register_ssh_key(*client, target, "k", "ssh-rsa AAAA", "ubuntu")};
  sim_->reset();
  try {
    wait_for_ssh_keys(*client, keys, 1.0, 3);
    FAIL() << "no time-out";
  } catch (const ZandrelException& e) {
    EXPECT_STREQ(e.what(), "Timeout waiting for waiting ACTIVE status for ssh keys");
  }
  EXPECT_EQ(calls().size(), 4u) << "attempts + 1 reads";

  // The last read is judged too: a key that turns active on exactly that read is accepted.
  sim_->request("POST", "/__sim/settings", R"({"ssh_key_reads": 4})");
  std::vector<Json> late{register_ssh_key(*client, target, "late", "ssh-rsa AAAA", "ubuntu")};
  EXPECT_NO_THROW(wait_for_ssh_keys(*client, late, 1.0, 3));
}

TEST_F(SshAccess, TemporaryKeysAreDeletedAlsoAfterAFailure) {
  auto targets = get_compute_targets_from_element(*client, element(kElement));
  sim_->reset();
  try {
    TemporarySshKeys keys(*client);
    for (auto& t : targets) keys.add(t, "tmp", "ssh-rsa AAAA", "ubuntu");
    keys.wait_active();
    throw std::runtime_error("ssh failed");
  } catch (const std::runtime_error&) {
  }
  auto store = sim_->get("/__sim/store").json();
  EXPECT_TRUE(!store.contains("/v1/secret/ssh_keys/") || store["/v1/secret/ssh_keys/"].empty()) << store.dump();
  auto sent = calls();
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](auto& c) { return c.rfind("DELETE ", 0) == 0; }), 2);
}

TEST_F(SshAccess, SimulatorRefusesKeysForUnknownTargets) {
  auto token = sim_->login("admin", "admin");
  for (const char* target : {R"({"kind": "node", "node": "10000000-0000-4000-8000-00000000dead"})",
                             R"({"kind": "router", "router": "x"})", R"("node")"}) {
    auto r = sim_->post("/v1/secret/ssh_keys/",
                        Json::parse(std::string(R"({"user": "u", "project_id": "p", "target": )") + target + "}"),
                        Simulator::bearer(token));
    EXPECT_EQ(r.status, 400) << target;
  }
}

TEST(SshCommands, InteractiveAndRemoteCommandLines) {
  EXPECT_EQ(interactive_ssh_command("ubuntu", "10.0.0.1", std::nullopt),
            (std::vector<std::string>{"ssh", "-t", "ubuntu@10.0.0.1", "-o StrictHostKeyChecking=no",
                                      "-o UserKnownHostsFile=/dev/null"}));
  EXPECT_EQ(interactive_ssh_command("core", "10.0.0.2", std::filesystem::path("/k/id")),
            (std::vector<std::string>{"ssh", "-t", "core@10.0.0.2", "-o StrictHostKeyChecking=no",
                                      "-o UserKnownHostsFile=/dev/null", "-i", "/k/id"}));
  EXPECT_EQ(remote_ssh_command("ubuntu", "10.0.0.1", "/k/id", {"echo", "restarting service web"}),
            (std::vector<std::string>{"ssh", "ubuntu@10.0.0.1", "-i", "/k/id", "echo", "'restarting service web'"}));
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_quote("plain-word_1.2"), "plain-word_1.2");
  EXPECT_EQ(shell_quote(""), "''");
}

TEST(SshCommands, OnlyIpAddressesAndPlainUsersReachTheCommandLine) {
  struct Case {
    std::string user, ip, error;
  } cases[] = {
      {"ubuntu", "-oProxyCommand=touch x", "Invalid machine address '-oProxyCommand=touch x': not an IP address"},
      {"ubuntu", "a b", "Invalid machine address 'a b'"},
      {"ubuntu", "$(touch x)", "Invalid machine address '$(touch x)'"},
      {"ubuntu", "10.0.0.1/x", "Invalid machine address '10.0.0.1/x'"},
      {"ubuntu", "host.example.org", "not an IP address"},
      {"ubuntu", "", "Invalid machine address ''"},
      {"-oProxyCommand=x", "10.0.0.1", "Invalid user name '-oProxyCommand=x'"},
      {"a@b", "10.0.0.1", "Invalid user name 'a@b'"},
      {"", "10.0.0.1", "Invalid user name ''"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(error_of([&] { interactive_ssh_command(c.user, c.ip, std::nullopt); }).find(c.error), std::string::npos)
        << c.user << " " << c.ip;
    EXPECT_NE(error_of([&] { remote_ssh_command(c.user, c.ip, "/k/id", {"true"}); }).find(c.error), std::string::npos);
  }
  EXPECT_EQ(ssh_destination("core", "fd00::2"), "core@fd00::2");
}

TEST(SshCommands, ThroughTheFakeSsh) {
  FakeSsh fake;
  EXPECT_EQ(open_ssh_session("ubuntu", "10.0.0.9", std::filesystem::path("/k/id")), 0);
  auto out = run_remote_command("ubuntu", "10.0.0.9", "/k/id", {"echo", "restarting service a; touch pwned"});
  EXPECT_EQ(out.out, "restarting service a; touch pwned\n") << "platform text stays one word for the remote shell";
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  auto expected = interactive_ssh_command("ubuntu", "10.0.0.9", std::filesystem::path("/k/id"));
  expected.erase(expected.begin());  // the fake logs its arguments only
  EXPECT_EQ(calls[0], expected);
  fake.fail_with("ssh: connect to host 10.0.0.9 port 22: Connection refused");
  try {
    run_remote_command("ubuntu", "10.0.0.9", "/k/id", {"echo", "x"});
    FAIL() << "no error";
  } catch (const RunException& e) {
    EXPECT_STREQ(e.what(), "ssh: connect to host 10.0.0.9 port 22: Connection refused\n");
  }
  EXPECT_EQ(open_ssh_session("ubuntu", "10.0.0.9", std::nullopt), 255);
}

TEST(SshCommands, GeneratedKeyLogsInToARealSshd) {
  if (!testing_support::RealSshd::available()) GTEST_SKIP() << "openssh-server is not installed";
  auto keys = generate_keys(generate_random_ssh_key_name());
  testing_support::RealSshd sshd(keys.public_key_text());
  const std::string old_path = std::getenv("PATH");
  setenv("PATH", (sshd.client_dir().string() + ":" + old_path).c_str(), 1);
  const std::string user = testing_support::RealSshd::user();
  CommandOutput out, session;
  std::string error;
  try {
    out = run_remote_command(user, "127.0.0.1", keys.private_key(), {"echo", "restarting service it's $HOME"});
    // The session's command line as the real client parses it (options given
    // as one argument each), with a command so that it ends by itself.
    auto argv = interactive_ssh_command(user, "127.0.0.1", keys.private_key());
    argv.push_back("echo session");
    session = run_command(argv, false);
  } catch (const std::exception& e) {
    error = e.what();
  }
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(error, "");
  EXPECT_EQ(out.out, "restarting service it's $HOME\n");
  EXPECT_EQ(session.exit_code, 0) << session.err;
  EXPECT_EQ(session.out, "session\n");
}

}  // namespace
