// The compute node and set commands end to end against the realm simulator,
// whose machines turn active on their second read.
#include "realm_test.hpp"

namespace {

using namespace testing_support;

// These UUIDs match the seed below. kNew is in no seed record, so it serves both for creating a
// node and for the "not found" refusal.
const std::string kProject = "c0000000-0000-4000-8000-000000000001";
const std::string kBig = "a1000000-0000-4000-8000-000000000001";
const std::string kBare = "a1000000-0000-4000-8000-000000000002";
const std::string kOdd = "a1000000-0000-4000-8000-000000000003";
const std::string kPool = "a2000000-0000-4000-8000-000000000001";
const std::string kNew = "a1000000-0000-4000-8000-0000000000ff";
// Record URLs are these collection paths followed by a UUID, e.g. kNodes + kBig for big's PUT.
const std::string kNodes = "/v1/compute/nodes/";
const std::string kSets = "/v1/compute/sets/";

// The three nodes differ only where the tests need them to: big has a two-disk spec and a default
// network address, bare has neither, and odd has a disk spec kind no command understands.
const char* kSeed = R"(
users:
  - {username: admin, password: s3cret, email: admin@example.org}
records:
  /v1/compute/nodes/:
    - {uuid: a1000000-0000-4000-8000-000000000001, name: big, project_id: c0000000-0000-4000-8000-000000000001,
       cores: 2, ram: 2048, status: ACTIVE, default_network: {ipv4: 10.0.0.7},
       disk_spec: {kind: disks, disks: [{size: 20, image: deb}, {size: 30, image: data}]}}
    - {uuid: a1000000-0000-4000-8000-000000000002, name: bare, project_id: c0000000-0000-4000-8000-000000000001,
       cores: 1, ram: 512, status: ACTIVE}
    - {uuid: a1000000-0000-4000-8000-000000000003, name: odd, project_id: c0000000-0000-4000-8000-000000000001,
       cores: 1, ram: 512, status: ACTIVE, disk_spec: {kind: weird}}
  /v1/compute/sets/:
    - {uuid: a2000000-0000-4000-8000-000000000001, name: pool, project_id: c0000000-0000-4000-8000-000000000001,
       cores: 1, ram: 1024, replicas: 3, node_type: VM, status: ACTIVE,
       disk_spec: {kind: root_disk, size: 10, image: deb}}
)";

// Extra environment passed only through quick(), which each --wait run uses.
const std::map<std::string, std::string> kQuickPauses{{"ZANDREL_PAUSE_SCALE", "0.01"}};

class ComputeTest : public RealmTest {
protected:
  // The realm is started once for the whole suite, not per test.
  static void SetUpTestSuite() { start_realm(kSeed); }
  static void TearDownTestSuite() { stop_realm(); }
  ComputeTest() { admin_through_binary = true; }
  // Same as admin() with kQuickPauses added to the command's environment.
  RunResult quick(std::vector<std::string> args) const { return admin(std::move(args), std::nullopt, kQuickPauses); }
  // The search restarts one character after each hit, so overlapping matches count: count("aaa",
  // "aa") is 2.
  static size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
};

// With only a project and an image, the body carries the defaults: 1 core, 1024 RAM, name "node",
// an empty description and a 10-size root disk. The order of keys is checked too.
TEST_F(ComputeTest, NodeAddSendsTheSizeAndImage) {
  auto r = admin({"cn", "add", "-p", kProject, "-i", "deb"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto body = last_body("POST", kNodes);
  EXPECT_EQ(keys(body), (std::vector<std::string>{"uuid", "project_id", "cores", "ram", "name", "description", "disk_spec"}));
  EXPECT_EQ(body["cores"], 1);
  EXPECT_EQ(body["ram"], 1024);
  EXPECT_EQ(body["name"], "node");
  EXPECT_EQ(body["description"], "");
  EXPECT_EQ(body["disk_spec"], (json{{"kind", "root_disk"}, {"size", 10}, {"image", "deb"}}));
  // Without --wait the record is shown as created.
  EXPECT_EQ(api_calls(), std::vector<std::string>{"POST " + kNodes});
  // Without --wait the output shows the status from the POST reply, before any read has turned the
  // node active.
  EXPECT_TRUE(has(r.out, "IN_PROGRESS")) << r.out;
  EXPECT_FALSE(has(r.out, "Waiting"));
}

// Two waiting lines with two GETs: the POST reply and the first GET both report IN_PROGRESS, and
// the second GET returns ACTIVE and ends the wait.
TEST_F(ComputeTest, AddWaitsUntilActive) {
  auto r = quick({"c", "n", "a", "-p", kProject, "-i", "deb", "-u", kNew, "-c", "4", "-r", "4096", "-d", "40", "--wait"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count(r.out, "Waiting for node to be ready. Status: IN_PROGRESS\n"), 2u) << r.out;
  EXPECT_EQ(api_calls(), (std::vector<std::string>{"POST " + kNodes, "GET " + kNodes + kNew, "GET " + kNodes + kNew}));
  EXPECT_TRUE(has(r.out, "ACTIVE"));
  EXPECT_EQ(last_body("POST", kNodes)["disk_spec"]["size"], 40);

  // The call log and bodies from the node run are cleared so the set's waiting lines and POST body
  // are checked on their own.
  sim().reset();
  auto set = quick({"compute", "sets", "add", "-p", kProject, "-i", "deb", "--replicas", "3", "--wait"});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(count(set.out, "Waiting for set to be ready. Status: IN_PROGRESS\n"), 2u) << set.out;
  auto body = last_body("POST", kSets);
  EXPECT_EQ(keys(body), (std::vector<std::string>{"uuid", "project_id", "cores", "ram", "name", "description",
                                                  "replicas", "disk_spec"}));
  EXPECT_EQ(body["replicas"], 3);
  EXPECT_EQ(body["name"], "set");
}

// Given only an image, the PUT carries just disk_spec. The image changes on the first disk only;
// the sizes and the second disk are sent back unchanged.
TEST_F(ComputeTest, UpdateChangesOnlyTheRootDisk) {
  auto r = admin({"cn", "update", "-u", "big", "-i", "deb12"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(last_body("PUT", kNodes + kBig),
            (json{{"disk_spec", {{"kind", "disks"}, {"disks", {{{"size", 20}, {"image", "deb12"}}, {{"size", 30}, {"image", "data"}}}}}}}));

  // Zero and empty values keep the current ones.
  EXPECT_EQ(admin({"compute", "nodes", "u", "-u", kBig, "-d", "0", "-i", "", "-n", "large"}).status, 0);
  // Size 0 and an empty image leave the first disk as the previous update made it (20, deb12),
  // while -n still sends the new name.
  EXPECT_EQ(last_body("PUT", kNodes + kBig)["disk_spec"]["disks"][0], (json{{"size", 20}, {"image", "deb12"}}));
  EXPECT_EQ(last_body("PUT", kNodes + kBig)["name"], "large");

  // For a set's root_disk spec, a new size keeps the seeded image, and only the changed cores go
  // alongside it.
  auto set = admin({"compute", "s", "update", "-u", "pool", "-c", "2", "-d", "15"});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(last_body("PUT", kSets + kPool),
            (json{{"cores", 2}, {"disk_spec", {{"kind", "root_disk"}, {"size", 15}, {"image", "deb"}}}}));

  // A change of size rebuilds the node; --wait waits for it.
  sim().reset();
  // Changing cores on big is the size change that starts the wait, again ending on the second
  // read.
  auto waited = quick({"cn", "u", "-u", kBig, "-c", "3", "--wait"});
  ASSERT_EQ(waited.status, 0) << waited.err << waited.out;
  EXPECT_EQ(count(waited.out, "Waiting for node to be ready. Status: IN_PROGRESS\n"), 2u) << waited.out;
}

// Every refusal exits with status 1, prints its error to stderr, and may read but never write.
// Refusals caught while parsing the arguments exit with status 2 instead, as the last three checks
// show.
TEST_F(ComputeTest, UpdateRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"cn", "update", "-u", "big"}, "Error: No updates provided"},
      {{"cn", "update", "-u", "ghost", "-c", "2"}, "Error: Node with UUID or name ghost not found"},
      {{"cn", "update", "-u", kNew, "-c", "2"}, "Error: Node with UUID or name " + kNew + " not found"},
      {{"compute", "sets", "update", "-u", "ghost", "-c", "2"}, "Error: Set with UUID or name ghost not found"},
      {{"cn", "update", "-u", "odd", "-i", "deb"}, "Error: Unsupported disk spec kind: weird"},
      {{"cn", "update", "-u", "bare", "-d", "20"}, "Error: Unsupported disk spec kind: None"},
  };
  for (const auto& c : cases) {
    sim().reset();
    auto r = admin(c.args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(has(r.err, c.error)) << r.err;
    // Each recorded call must begin with "GET ", so no refused update reaches a PUT or POST.
    for (const auto& call : api_calls()) EXPECT_EQ(call.rfind("GET ", 0), 0u) << call;
  }
  EXPECT_EQ(admin({"compute", "sets", "update", "-u", "pool", "-c", "2", "--wait"}).status, 2);
  EXPECT_EQ(admin({"cn", "add", "-p", kProject}).status, 2);
  EXPECT_EQ(admin({"cn", "add", "-p", kProject, "-i", "deb", "-c", "two"}).status, 2);
}

// add-or-update on an existing node sends every option's value, defaults included. Here that
// overwrites big's 2 cores and 2048 RAM with 1 and 1024.
TEST_F(ComputeTest, AddOrUpdate) {
  // An existing node takes the options' values, defaults included.
  auto r = admin({"cn", "add-or-update", "-p", kProject, "-u", kBig, "-i", "deb13"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(api_calls(), (std::vector<std::string>{"GET " + kNodes + kBig, "PUT " + kNodes + kBig}));
  EXPECT_EQ(last_body("PUT", kNodes + kBig),
            (json{{"cores", 1}, {"ram", 1024}, {"name", "node"}, {"description", ""},
                  {"disk_spec", {{"kind", "root_disk"}, {"size", 10}, {"image", "deb13"}}}}));

  sim().reset();
  auto created = quick({"cn", "add-or-update", "-p", kProject, "-u", kNew, "-i", "deb", "--wait"});
  ASSERT_EQ(created.status, 0) << created.err;
  // Index 1 is the POST; index 0 is the GET that found no record for kNew.
  EXPECT_EQ(api_calls()[1], "POST " + kNodes);
  EXPECT_EQ(last_body("POST", kNodes)["uuid"], kNew);
  EXPECT_TRUE(has(created.out, "Waiting for node to be ready"));

  sim().reset();
  // With no -u there is nothing to look up, so the only call is the POST.
  EXPECT_EQ(admin({"cn", "add-or-update", "-p", kProject, "-i", "deb"}).status, 0);
  EXPECT_EQ(api_calls(), std::vector<std::string>{"POST " + kNodes});
}

// Rows follow seed order. big's ip comes from default_network.ipv4, its disk sizes are joined with
// a comma, and its image is the first disk's. bare lacks both, so ip reads lowercase "unknown" and
// disks and image read "Unknown". odd's unrecognised kind also gives "Unknown".
TEST_F(ComputeTest, ListsShowDisksImagesAndAddresses) {
  auto nodes = json::parse(admin({"compute", "cn", "list", "-o", "json"}).out);
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(keys(nodes[0]), (std::vector<std::string>{"uuid", "project", "name", "cores", "ram", "ip", "disks", "image",
                                                      "status"}));
  EXPECT_EQ(nodes[0]["ip"], "10.0.0.7");
  EXPECT_EQ(nodes[0]["disks"], "20,30");
  EXPECT_EQ(nodes[0]["image"], "deb");
  EXPECT_EQ(nodes[1]["ip"], "unknown");
  EXPECT_EQ(nodes[1]["disks"], "Unknown");
  EXPECT_EQ(nodes[1]["image"], "Unknown");
  EXPECT_EQ(nodes[2]["disks"], "Unknown");

  auto sets = json::parse(admin({"compute", "sets", "list", "-o", "json"}).out);
  EXPECT_EQ(keys(sets[0]), (std::vector<std::string>{"uuid", "project", "name", "cores", "ram", "disks", "image",
                                                     "nodetype", "status"}));
  // A root_disk set lists its single size.
  EXPECT_EQ(sets[0]["disks"], "10");
}

TEST_F(ComputeTest, HelpListsTheNewGroupsWithAliases) {
  // Aliases appear in parentheses after each group's name, e.g. "compute (c)".
  auto help = admin({"--help"});
  for (const char* line : {"cn ", "compute (c)", "dns ", "network "}) EXPECT_TRUE(has(help.out, line)) << help.out;
  auto compute = admin({"compute", "--help"});
  EXPECT_TRUE(has(compute.out, "cn (n,nodes)")) << compute.out;
  EXPECT_TRUE(has(compute.out, "sets (s)"));
  EXPECT_TRUE(has(admin({"cn", "--help"}).out, "add-or-update"));
  TempDir docs;
  // The reference goes to docs/cli under the current directory.
  auto dump = run_zandrel(home.path(), {"dumphelp"}, {.cwd = docs.path()});
  ASSERT_EQ(dump.status, 0) << dump.err;
  // All dumped files are joined into one text so each command heading can be found without knowing
  // which file holds it.
  std::string all;
  for (const auto& f : fs::recursive_directory_iterator(docs.path() / "docs" / "cli"))
    if (f.is_regular_file()) all += read_file(f.path());
  for (const char* name : {"zandrel compute cn [OPTIONS]", "zandrel cn add-or-update", "zandrel network borders snat-add",
                           "zandrel dns records update"})
    EXPECT_TRUE(has(all, name)) << name;
}

}  // namespace
