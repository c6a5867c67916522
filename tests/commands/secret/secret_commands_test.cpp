// The secret commands against the realm simulator, in process; an update
// of a shared secret runs the binary end to end.
#include "realm_test.hpp"

namespace {

using namespace testing_support;

const std::string kProject = "c0000000-0000-4000-8000-000000000001";
const std::string kOtherProject = "c0000000-0000-4000-8000-000000000002";
const std::string kPassword = "f1000000-0000-4000-8000-000000000001";
const std::string kNode = "10000000-0000-4000-8000-000000000001";
// kNode and kNode2 are seeded as nodes `head` and `lonely`, in kProject and kOtherProject
// respectively.
const std::string kNode2 = "10000000-0000-4000-8000-000000000002";
const std::string kSet = "50000000-0000-4000-8000-000000000001";
const std::string kSshKeys = "/v1/secret/ssh_keys/";

// Element dbaas owns both nodes, listing `lonely` first, which fixes the order of the keys below.
// Element bare has no resources, and set pool belongs to kProject.
const char* kSeed = R"(
users:
  - {username: admin, password: s3cret, email: admin@example.org}
records:
  /v1/secret/passwords/:
    - {uuid: f1000000-0000-4000-8000-000000000001, name: db, project_id: c0000000-0000-4000-8000-000000000001}
  /v1/em/elements/:
    - {uuid: e0000000-0000-4000-8000-000000000001, name: dbaas, status: ACTIVE}
    - {uuid: e0000000-0000-4000-8000-000000000002, name: bare, status: ACTIVE}
  /v1/em/elements/e0000000-0000-4000-8000-000000000001/resources/:
    - {uuid: 10000000-0000-4000-8000-000000000002, name: lonely, kind: em_core_compute_nodes}
    - {uuid: 10000000-0000-4000-8000-000000000001, name: head, kind: em_core_compute_nodes}
  /v1/compute/nodes/:
    - {uuid: 10000000-0000-4000-8000-000000000001, name: head, project_id: c0000000-0000-4000-8000-000000000001,
       status: ACTIVE}
    - {uuid: 10000000-0000-4000-8000-000000000002, name: lonely, project_id: c0000000-0000-4000-8000-000000000002,
       status: ACTIVE}
  /v1/compute/sets/:
    - {uuid: 50000000-0000-4000-8000-000000000001, name: pool, project_id: c0000000-0000-4000-8000-000000000001,
       status: ACTIVE, nodes: {}}
)";

// The realm is started once for the whole suite and shared by every test, so tests that need a
// clean log reset the simulator themselves.
class SecretTest : public RealmTest {
protected:
  static void SetUpTestSuite() { start_realm(kSeed); }
  static void TearDownTestSuite() { stop_realm(); }

  // Bodies of the keys the service stored.
  static std::vector<json> created_keys() {
    // Only POSTs to the ssh_keys collection that got 201 are counted. A rejected attempt such as a
    // conflict therefore does not add to the total.
    std::vector<json> out;
    for (const auto& r : api_requests())
      if (r["method"] == "POST" && r["path"] == kSshKeys && r["status"] == 201) out.push_back(r["body"]);
    return out;
  }
};

// The same add, given only a project, runs through each of the three groups. The name defaults to
// test_<entity>, the description to an empty string, and the body keys must come in the order
// shown.
TEST_F(SecretTest, SharedAddAndUpdate) {
  struct Case {
    std::string group, alias, entity, collection;
  };
  const Case cases[] = {{"certificates", "c", "certificate", "/v1/secret/certificates/"},
                        {"passwords", "p", "password", "/v1/secret/passwords/"},
                        {"rsa_keys", "r", "rsa_key", "/v1/secret/rsa_keys/"}};
  for (const auto& c : cases) {
    auto r = admin({"s", c.alias, "a", "-p", kProject});
    ASSERT_EQ(r.status, 0) << c.group << r.err;
    auto body = last_body("POST", c.collection);
    EXPECT_EQ(keys(body), (std::vector<std::string>{"uuid", "project_id", "name", "description"}));
    EXPECT_EQ(body["name"], "test_" + c.entity);
    EXPECT_EQ(body["description"], "");
    EXPECT_TRUE(has(r.out, "test_" + c.entity));
    // Each group's help text names its own entity.
    auto help = admin({"secret", c.group, "add", "--help"});
    EXPECT_TRUE(has(help.out, "Add a new " + c.entity + " to the Zandrel installation")) << help.out;
  }
  // No options: an empty object still goes out; a name is looked up.
  auto empty = admin_binary({"secret", "passwords", "update", "db"});
  // This update runs the real binary.
  ASSERT_EQ(empty.status, 0) << empty.err;
  // The name db was resolved to kPassword, which appears in the PUT path.
  EXPECT_EQ(last_body("PUT", "/v1/secret/passwords/" + kPassword), json::object());
  // `p` and `u` are aliases of passwords and update. -n and -D fill in name and description, and
  // only the given fields are sent.
  ASSERT_EQ(admin({"secret", "p", "u", kPassword, "-n", "db2", "-D", "main"}).status, 0);
  EXPECT_EQ(last_body("PUT", "/v1/secret/passwords/" + kPassword), (json{{"name", "db2"}, {"description", "main"}}));
}

TEST_F(SecretTest, SshKeysOnePerTargetInOrder) {
  write_file(home / "id.pub", "ssh-rsa AAAAB3Nza test@host\n");
  // The element's nodes first, then --node (a repeat keeps its first place),
  // then --node-set; the project is the first target's.
  auto r = admin({"secret", "ssh_keys", "add", "--element", "dbaas", "--node", "head", "--node", kNode, "--node-set",
                  "pool", "--target_public_key", "~/id.pub"},
                 std::nullopt, {{"HOME", home.path().string()}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto keys_sent = created_keys();
  ASSERT_EQ(keys_sent.size(), 3u);
  // For example, the element gives lonely and then head. `--node head` and `--node kNode` repeat
  // head, so they add nothing. The set adds pool, giving three keys in that order.
  EXPECT_EQ(keys_sent[0]["target"], (json{{"kind", "node"}, {"node", kNode2}}));
  EXPECT_EQ(keys_sent[0]["name"], "ssh_key_to_lonely");
  EXPECT_EQ(keys_sent[1]["target"], (json{{"kind", "node"}, {"node", kNode}}));
  EXPECT_EQ(keys_sent[1]["name"], "ssh_key_to_head");
  EXPECT_EQ(keys_sent[2]["target"], (json{{"kind", "node_set"}, {"node_set", kSet}}));
  for (const auto& k : keys_sent) {
    // lonely is the first target, so its project, kOtherProject, is used for every key, including
    // the ones for head and pool, which are in kProject.
    EXPECT_EQ(k["project_id"], kOtherProject);
    // The user defaults to ubuntu. The key text is read from ~/id.pub, with HOME taken from the
    // run's environment and the trailing newline removed.
    EXPECT_EQ(k["user"], "ubuntu");
    EXPECT_EQ(k["description"], "");
    EXPECT_EQ(k["target_public_key"], "ssh-rsa AAAAB3Nza test@host");
    EXPECT_TRUE(has(r.out, "ssh_key " + k["uuid"].get<std::string>() + " to target "));
  }
  // Each key gets its own uuid, which the conflict case below relies on.
  EXPECT_NE(keys_sent[0]["uuid"], keys_sent[1]["uuid"]);
  EXPECT_TRUE(has(r.out, "to target pool created"));

  // The same node twice makes one key; the given project and key text win.
  sim().reset(true);
  // kNode and `head` are the same node, so only one key is made. The explicit -p and --user
  // replace the derived values, and the surrounding spaces are trimmed from the key text.
  auto once = admin({"s", "s", "a", "--node", kNode, "--node", "head", "-p", kProject, "--user", "root",
                     "--target_public_key", "  ssh-ed25519 AAAAC3 me  "});
  ASSERT_EQ(once.status, 0) << once.err;
  keys_sent = created_keys();
  ASSERT_EQ(keys_sent.size(), 1u);
  EXPECT_EQ(keys_sent[0]["project_id"], kProject);
  EXPECT_EQ(keys_sent[0]["user"], "root");
  EXPECT_EQ(keys_sent[0]["target_public_key"], "ssh-ed25519 AAAAC3 me");

  // The whole realm: every node, nothing else.
  sim().reset(true);
  // --current-realm adds a key for each of the two seeded nodes, and the --node-set is not added
  // to them. Without --target_public_key, the field is left out of the body.
  ASSERT_EQ(admin({"secret", "ssh_keys", "add", "--current-realm", "--node-set", "pool"}).status, 0);
  keys_sent = created_keys();
  ASSERT_EQ(keys_sent.size(), 2u);
  EXPECT_FALSE(keys_sent[0].contains("target_public_key"));
}

TEST_F(SecretTest, SshKeysFailuresCreateNothingOrStopAtTheConflict) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
    size_t created;
  };
  // Each case gives the extra arguments, the expected error text, and how many keys must exist
  // once the command has failed.
  const Case cases[] = {
      {{}, "Either node or node-set or element or current-realm must be specified", 0},
      {{"--element", "bare"}, "No nodes and sets found for element bare", 0},
      {{"--node", "nowhere"}, "entity (/v1/compute/nodes/) with name nowhere not found", 0},
      {{"--node-set", "nowhere"}, "entity (/v1/compute/sets/) with name nowhere not found", 0},
      // One UUID for two targets: the first key is made, the second conflicts.
      {{"--element", "dbaas", "-u", "f2000000-0000-4000-8000-000000000001"},
       "Already exists: {'description': '', 'user': 'ubuntu', 'uuid': 'f2000000-0000-4000-8000-000000000001'", 1},
  };
  for (const auto& c : cases) {
    // Each case starts from a reset simulator, so created_keys counts only that case's requests.
    sim().reset(true);
    std::vector<std::string> args{"secret", "ssh_keys", "add"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = admin(args);
    // Every failure, including the partial one, ends with status 1.
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(has(r.out + r.err, c.error)) << r.out << r.err;
    EXPECT_EQ(created_keys().size(), c.created);
  }
  // A realm without nodes.
  auto token = sim().login("admin", "s3cret");
  // Both nodes are deleted straight through the simulator with an admin token, bypassing the CLI.
  for (const auto& node : {kNode, kNode2}) sim().request("DELETE", "/v1/compute/nodes/" + node, "", Simulator::bearer(token));
  sim().reset();
  // With no nodes left in the realm, --current-realm fails with status 1 and creates no key.
  auto empty = admin({"secret", "ssh_keys", "add", "--current-realm"});
  EXPECT_EQ(empty.status, 1);
  EXPECT_TRUE(has(empty.err, "No nodes and node_sets found")) << empty.err;
  EXPECT_TRUE(created_keys().empty());
}

}  // namespace
