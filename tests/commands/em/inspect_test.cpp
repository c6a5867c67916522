// The element manager's read side in process against the realm simulator:
// elements with their resources and addresses, SSH sessions and
// service restarts through the fake ssh, the manifests, services and the
// read-only groups.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "fake_ssh.hpp"
#include "nginx_autoindex.hpp"
#include "realm_test.hpp"

using testing_support::RealmTest;
using testing_support::write_file;
namespace fs = std::filesystem;

namespace {

const std::string kProject = "c0000000-0000-4000-8000-000000000001";
const std::string kDbaas = "e0000000-0000-4000-8000-000000000001";
const std::string kSingle = "e0000000-0000-4000-8000-000000000002";
const std::string kTwins = "e0000000-0000-4000-8000-000000000003";
const std::string kBare = "e0000000-0000-4000-8000-000000000004";
// kTwinA is listed under both single and twins, so the same node belongs to two elements.
const std::string kHead = "10000000-0000-4000-8000-000000000001";
const std::string kTwinA = "10000000-0000-4000-8000-000000000002";
const std::string kTwinB = "10000000-0000-4000-8000-000000000003";
const std::string kPool = "50000000-0000-4000-8000-000000000001";
// Used both as a manifest's UUID and as an installed element's UUID. Manifest show can then list
// that element's resources.
const std::string kManifest = "f0000000-0000-4000-8000-000000000001";
const std::string kOdd = "e0000000-0000-4000-8000-000000000005";
// Node whose address is an option-like string, seeded so ssh has to refuse it.
const std::string kOddNode = "10000000-0000-4000-8000-000000000004";

std::string seed() {
  // One compute node record with its ipv4 under default_network.
  auto node = [](const std::string& uuid, const std::string& name, const std::string& ip) {
    return "    - {uuid: " + uuid + ", name: " + name + ", project_id: " + kProject +
           ", status: ACTIVE, default_network: {ipv4: " + ip + "}}\n";
  };
  auto res = [](const std::string& uuid, const std::string& name, const std::string& kind) {
    // An element's resource entry; full_hash is "h-" plus the name, which show prints in the
    // resources section.
    return "    - {uuid: " + uuid + ", name: " + name + ", kind: " + kind + ", full_hash: h-" + name + ", status: ACTIVE}\n";
  };
  return "users: [{username: admin, password: s3cret}]\n"
         "records:\n"
         "  /v1/em/elements/:\n"
         "    - {uuid: " + kDbaas + ", name: dbaas, version: 1.0.0, status: ACTIVE}\n"
         "    - {uuid: " + kSingle + ", name: single, version: 1.0.0, status: ACTIVE}\n"
         "    - {uuid: " + kTwins + ", name: twins, version: 1.0.0, status: ACTIVE}\n"
         "    - {uuid: " + kBare + ", name: bare, version: 1.0.0, status: ACTIVE}\n"
         "    - {uuid: " + kOdd + ", name: odd, version: 1.0.0, status: ACTIVE}\n"
         // The element installed from the manifest shares its UUID.
         "    - {uuid: " + kManifest + ", name: from-manifest, version: 1.0.0, status: ACTIVE}\n"
         "  /v1/em/elements/" + kDbaas + "/resources/:\n" +
         res(kHead, "head", "em_core_compute_nodes") + res(kPool, "pool", "em_core_compute_sets") +
         "  /v1/em/elements/" + kDbaas + "/imports/:\n"
         "    - {name: db-in, kind: em_import, link: /v1/em/exports/x}\n"
         "  /v1/em/elements/" + kDbaas + "/exports/:\n"
         "    - {name: db-out, kind: em_export, link: /v1/em/imports/y}\n"
         "  /v1/em/elements/" + kSingle + "/resources/:\n" + res(kTwinA, "a", "em_core_compute_nodes") +
         "  /v1/em/elements/" + kTwins + "/resources/:\n" + res(kTwinA, "a", "em_core_compute_nodes") +
         res(kTwinB, "b", "em_core_compute_nodes") +
         "  /v1/em/elements/" + kOdd + "/resources/:\n" + res(kOddNode, "odd", "em_core_compute_nodes") +
         "  /v1/compute/nodes/:\n" + node(kHead, "head", "10.0.0.1") + node(kTwinA, "twin-a", "10.0.0.2") +
         node(kTwinB, "twin-b", "10.0.0.3") + node(kOddNode, "odd", "'-oProxyCommand=touch x'") +
         "  /v1/compute/sets/:\n"
         "    - {uuid: " + kPool + ", name: pool, project_id: " + kProject + ", status: ACTIVE,\n"
         "       nodes: {n1: {ipv4: 10.0.1.1}, n2: {ipv4: 10.0.1.2}, n3: {ipv4: 10.0.1.3}}}\n"
         "  /v1/em/services/:\n"
         "    - {name: on-set, project_id: " + kProject + ", status: ACTIVE, target: {kind: node_set, node_set: " + kPool + "}}\n"
         "    - {name: elsewhere, project_id: " + kProject + ", status: ACTIVE, target: {kind: hypervisor, hypervisor: x}}\n"
         "  /v1/em/manifests/:\n"
         "    - {uuid: " + kManifest + ", name: dbaas, version: 1.0.0, status: ACTIVE, requirements: {},\n"
         "       resources: {$core.compute.nodes: {head: {cores: 1}}}, imports: {}, exports: {out: {kind: x}}}\n"
         "  /v1/em/elements/" + kManifest + "/resources/:\n" + res(kHead, "head", "em_core_compute_nodes") +
         "  /v1/em/exports/:\n"
         "    - {name: db-out, kind: em_export, link: /v1/x, element: /v1/em/elements/" + kDbaas + "}\n";
}


// Each test gets its own FakeSsh, whose environment goes into every run() so ssh calls reach the
// fake and are recorded.
class EmInspect : public RealmTest {
protected:
  static void SetUpTestSuite() { start_realm(seed()); }
  static void TearDownTestSuite() { stop_realm(); }

  testing_support::RunResult run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    std::map<std::string, std::string> env = fake.env();
    // Added on top of the fake's variables for every run.
    env["ZANDREL_PAUSE_SCALE"] = "0.001";
    return admin(std::move(args), std::move(input), env);
  }
  // Bodies of every SSH key registration in the simulator's request log, in order.
  static json ssh_keys_posted() {
    json out = json::array();
    for (const auto& r : api_requests())
      if (r["method"] == "POST" && r["path"] == "/v1/secret/ssh_keys/") out.push_back(r["body"]);
    return out;
  }
  static size_t keys_left() {
    // Reads the simulator's whole store through its internal endpoint; a missing collection counts
    // as zero keys.
    auto store = sim().get("/__sim/store").json();
    return store.contains("/v1/secret/ssh_keys/") ? store["/v1/secret/ssh_keys/"].size() : 0;
  }

  testing_support::FakeSsh fake;
};

TEST_F(EmInspect, ShowListsResourcesImportsAndExports) {
  auto r = run({"ee", "show", "dbaas"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The sections must come in the order Resources, Imports, Exports. Slicing between their
  // positions checks that each item is printed in its own section.
  auto res = r.out.find("Resources:"), imp = r.out.find("Imports:"), exp = r.out.find("Exports:");
  ASSERT_NE(res, std::string::npos);
  EXPECT_LT(res, imp);
  EXPECT_LT(imp, exp);
  EXPECT_TRUE(has(r.out.substr(res, imp - res), "h-pool")) << r.out;
  EXPECT_TRUE(has(r.out.substr(imp, exp - imp), "db-in"));
  EXPECT_TRUE(has(r.out.substr(exp), "db-out"));
  // Exactly four GETs: the element list to find dbaas by name, then its three sub-collections.
  // show looks up no nodes.
  EXPECT_EQ(api_calls(), (std::vector<std::string>{"GET /v1/em/elements/", "GET /v1/em/elements/" + kDbaas + "/resources/",
                                                   "GET /v1/em/elements/" + kDbaas + "/imports/",
                                                   "GET /v1/em/elements/" + kDbaas + "/exports/"}));
}

TEST_F(EmInspect, IpsOfOneNodeSeveralNodesAndNone) {
  auto one = run({"ee", "ips", "single"});
  // A single node prints its bare address; several print name and address per line; none fails
  // with status 1.
  EXPECT_EQ(one.out, "10.0.0.2\n") << one.err;
  auto two = run({"ee", "ips", "twins"});
  EXPECT_EQ(two.out, "Name: twin-a, IP: 10.0.0.2\nName: twin-b, IP: 10.0.0.3\n") << two.err;
  auto none = run({"ee", "ips", "bare"});
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(has(none.out + none.err, "No nodes found for element bare"));
}

TEST_F(EmInspect, SshWithAFreshKeyPairKeptInHome) {
  auto r = run({"ee", "ssh", "single", "-y", "--user", "core"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto posted = ssh_keys_posted();
  ASSERT_EQ(posted.size(), 1u);
  const std::string name = posted[0]["name"];
  std::smatch m;
  // The key name is id_ssh_ plus 8 hex digits, then _for_ and the node name. The first group is
  // the private key's file name under ~/.ssh.
  ASSERT_TRUE(std::regex_match(name, m, std::regex("(id_ssh_[0-9a-f]{8})_for_twin-a"))) << name;
  const fs::path key = home.path() / ".ssh" / m[1].str();
  struct stat st {};
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  // Private key mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(posted[0]["user"], "core");
  EXPECT_EQ(posted[0]["target"], (json{{"kind", "node"}, {"node", kTwinA}}));
  // The registered public key equals the .pub file without its trailing newline.
  EXPECT_EQ(posted[0]["target_public_key"].get<std::string>() + "\n", testing_support::read_file(key.string() + ".pub"));
  // The fake ssh gets -t, user@address, two options that turn off host key checks, and -i with the
  // new private key.
  EXPECT_EQ(fake.calls(), (std::vector<std::vector<std::string>>{{"-t", "core@10.0.0.2", "-o StrictHostKeyChecking=no",
                                                                  "-o UserKnownHostsFile=/dev/null", "-i", key.string()}}));
  EXPECT_TRUE(has(r.out, "Your private key is " + key.string())) << r.out;
  // Unlike a service restart, ssh leaves the registered key in the store.
  EXPECT_EQ(keys_left(), 1u) << "the access stays";
}

TEST_F(EmInspect, SshWithAGivenPublicKeyAndAChosenTarget) {
  write_file(home.path() / "keys/work.pub", "ssh-rsa AAAAwork me\n");
  write_file(home.path() / "keys/work", "private");
  // Two targets: the set is chosen; its first address is declined.
  auto r = run({"ee", "ssh", "dbaas", "-i", (home.path() / "keys/work.pub").string()}, "2\nn\ny\nn\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto posted = ssh_keys_posted();
  ASSERT_EQ(posted.size(), 1u);
  // The name is the key file's stem, work, plus _for_ and the target's name; the user defaults to
  // ubuntu.
  EXPECT_EQ(posted[0]["name"], "work_for_pool");
  EXPECT_EQ(posted[0]["target_public_key"], "ssh-rsa AAAAwork me");
  EXPECT_EQ(posted[0]["user"], "ubuntu");
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0][1], "ubuntu@10.0.1.2");
  // The private key passed to ssh is the given .pub path without its extension.
  EXPECT_EQ(calls[0].back(), (home.path() / "keys/work").string());
  EXPECT_TRUE(has(r.err + r.out, "Do you want ssh to 10.0.1.1?"));
  EXPECT_FALSE(fs::exists(home.path() / ".ssh")) << "no key pair made";
}

TEST_F(EmInspect, SshKeyThatNeverBecomesActive) {
  // With ssh_key_reads at -1 the key never reads as ACTIVE, so the wait runs out and ssh is never
  // started.
  sim().request("POST", "/__sim/settings", R"({"ssh_key_reads": -1})");
  auto r = run({"ee", "ssh", "single", "-y"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out + r.err, "Timeout waiting for waiting ACTIVE status for ssh keys")) << r.out << r.err;
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(EmInspect, AddressesAndUsersThatWouldReadAsOptionsAreRefused) {
  // Each case must fail with status 1 before any key is registered or ssh starts. The cases are a
  // machine address that is not an IP, and user names starting with '-', which ssh would read as
  // options.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"ee", "ssh", "odd", "-y"}, "Invalid machine address '-oProxyCommand=touch x': not an IP address"},
      {{"ee", "ssh", "single", "-y", "--user=-oProxyCommand=x"}, "Invalid user name '-oProxyCommand=x'"},
      {{"em", "services", "restart", "on-set", "-y", "--user=-oProxyCommand=x"}, "Invalid user name '-oProxyCommand=x'"},
  };
  for (const auto& c : cases) {
    sim().reset();
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_TRUE(has(r.out + r.err, c.error)) << r.out << r.err;
    EXPECT_TRUE(fake.calls().empty()) << c.error;
    EXPECT_TRUE(ssh_keys_posted().empty()) << c.error;
  }
}

TEST_F(EmInspect, ServiceRestartReachesEveryAddressAndRemovesItsKeys) {
  auto r = run({"em", "services", "restart", "on-set", "-y"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Every address of the set gets a start line and a result line, carrying the output the fake
  // returns for the remote command.
  for (const char* ip : {"10.0.1.1", "10.0.1.2", "10.0.1.3"}) {
    EXPECT_TRUE(has(r.out, std::string("Restarting service on ") + ip)) << r.out;
    EXPECT_TRUE(has(r.out, std::string("Service on-set restarted on ") + ip + ": restarting service on-set\n")) << r.out;
  }
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0][0], "ubuntu@10.0.1.1");
  // In a restart call the user@address comes first, the key path sits at index 2, and the remote
  // command begins with echo at index 3.
  EXPECT_EQ(calls[0][3], "echo");
  // One key registration covers all three addresses, and none remain in the store afterwards.
  EXPECT_EQ(ssh_keys_posted().size(), 1u);
  EXPECT_EQ(keys_left(), 0u);
  EXPECT_FALSE(fs::exists(fs::path(calls[0][2]))) << "the temporary key pair is gone";
}

TEST_F(EmInspect, ServiceRestartFailureStillRemovesItsKeys) {
  // fail_with makes the fake fail with this message, so the restart ends with status 1.
  fake.fail_with("ssh: connect to host 10.0.1.1 port 22: Connection refused");
  auto r = run({"em", "s", "restart", "on-set", "-y"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out + r.err, "Connection refused")) << r.out << r.err;
  // Even after the failure, the registered key is removed.
  EXPECT_EQ(keys_left(), 0u);

  // A target of another kind: nothing registered, nothing printed.
  sim().reset();
  // With no -y and no input, a service whose target is a hypervisor still ends with status 0, no
  // output and no key.
  auto other = run({"em", "services", "restart", "elsewhere"});
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_EQ(other.out, "");
  EXPECT_TRUE(ssh_keys_posted().empty());
}

TEST_F(EmInspect, ServicesAddAndUpdate) {
  auto add = run({"em", "services", "add", "-p", kProject, "-n", "web"});
  ASSERT_EQ(add.status, 0) << add.err;
  auto body = last_body("POST", "/v1/em/services/");
  EXPECT_EQ(body["name"], "web");
  // A description that is not given is sent as an empty string.
  EXPECT_EQ(body["description"], "");
  EXPECT_EQ(body["project_id"], kProject);
  sim().reset();
  // s u reaches services update; the PUT body holds only the changed field.
  auto update = run({"em", "s", "u", "web", "-D", "front"});
  ASSERT_EQ(update.status, 0) << update.err;
  EXPECT_EQ(last_body("PUT", "/v1/em/services/" + body["uuid"].get<std::string>()), (json{{"description", "front"}}));
}

TEST_F(EmInspect, ManifestShowAndUninstall) {
  auto r = run({"em", "m", "show", "dbaas"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The resources JSON is printed with four-space indent. The requirements and imports sections
  // are left out because they are empty.
  EXPECT_TRUE(has(r.out, "Resources json:\n{\n    \"$core.compute.nodes\": {")) << r.out;
  EXPECT_TRUE(has(r.out, "Exports json:"));
  EXPECT_FALSE(has(r.out, "Requirements json:"));
  EXPECT_FALSE(has(r.out, "Imports json:"));
  // The last "Resources:" section lists the element's resources, reached through the shared UUID.
  EXPECT_TRUE(has(r.out.substr(r.out.rfind("Resources:")), "h-head"));

  sim().reset();
  auto u = run({"em", "manifests", "uninstall", "dbaas"});
  ASSERT_EQ(u.status, 0) << u.err;
  EXPECT_TRUE(has(u.out, "Manifest dbaas (1.0.0) was uninstalled successfully"));
  // Uninstall invokes the action on the manifest's UUID.
  EXPECT_EQ(api_calls().back(), "POST /v1/em/manifests/" + kManifest + "/actions/uninstall/invoke");
}

TEST_F(EmInspect, ManifestValidateAFileOrAPublishedElement) {
  write_file(home.path() / "m.yaml", "name: app\nversion: 1.0.0\n");
  testing_support::TempDir www;
  // A local tree in the layout name/version/manifests, with an inventory.json per version, served
  // with directory listings by nginx.
  write_file(www / "zandrel-elements/app/1.0.0/manifests/app.yaml", "name: app\nversion: 1.0.0\n");
  write_file(www / "zandrel-elements/app/1.2.0/manifests/app.yaml", "name: app\nversion: 1.2.0\n");
  for (const char* v : {"1.0.0", "1.2.0"})
    write_file(www / "zandrel-elements/app" / v / "inventory.json",
               std::string(R"({"name": "app", "version": ")") + v + R"(", "manifests": ["app.yaml"]})");
  testing_support::AutoindexNginx nginx(www.path());
  const std::string repo = nginx.url("/zandrel-elements/");
  auto file = run({"em", "manifests", "validate", (home.path() / "m.yaml").string(), "-r", repo});
  EXPECT_EQ(file.status, 0) << file.out << file.err;
  EXPECT_TRUE(has(file.out, "Manifest app (1.0.0) validated successfully")) << file.out;
  // By name, the higher published version, 1.2.0, is the one validated.
  auto named = run({"em", "manifests", "validate", "app", "-r", repo});
  EXPECT_EQ(named.status, 0) << named.out << named.err;
  EXPECT_TRUE(has(named.out, "Manifest app (1.2.0) validated successfully")) << named.out;
}

TEST_F(EmInspect, ReadOnlyGroups) {
  auto r = run({"em", "exports", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "Element")) << r.out;
  EXPECT_TRUE(has(r.out, "/v1/em/elements/" + kDbaas));
  auto bad = run({"em", "exports", "delete", "db-out"});
  // Status 2: delete is not a subcommand of the exports group, so argument parsing rejects it.
  EXPECT_EQ(bad.status, 2) << "no delete on exports";
}

}  // namespace
