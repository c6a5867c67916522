// Nodes and sets run in process against an in-memory platform: the add and
// update commands they share, what they send, and that everything they
// print, the wait's progress included, goes to the run's own streams.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fake_platform.hpp"

namespace {

using namespace testing_support;
using zandrel::Json;

// Project UUID passed with -p to every add, and the project_id of both seeded records.
const std::string kProject = "c0000000-0000-4000-8000-000000000001";
// UUID handed to add with -u, so the created record and the wait's polling use a known key.
const std::string kNew = "a1000000-0000-4000-8000-0000000000ff";
// UUID of the seeded node named "big", which the update cases reach by name.
const std::string kBig = "a1000000-0000-4000-8000-000000000001";
const std::string kPool = "a2000000-0000-4000-8000-000000000001";

// Machines turn active on their second read, as the platform's do.
class SlowStartApi : public FakeApi {
public:
  // Counts reads per UUID and reports ACTIVE from the second read on, whatever the stored status.
  // In WaitProgressGoesToTheRunsOutput the first poll of the new node prints the waiting line with
  // the status FakeApi returned, and the second poll ends the wait with ACTIVE.
  Json get(const std::string& collection, const std::string& uuid) override {
    Json record = FakeApi::get(collection, uuid);
    if (++reads_[uuid] >= 2) record["status"] = "ACTIVE";
    return record;
  }

private:
  // Keyed by UUID alone, not by collection, so records in different collections that share a UUID
  // share one count.
  std::map<std::string, int> reads_;
};

class MachinesInProcess : public ::testing::Test {
protected:
  // setenv with overwrite 1 replaces any value already set. The variable is set once for the suite
  // and never unset, so it stays in force for later tests in the same process.
  static void SetUpTestSuite() { setenv("ZANDREL_PAUSE_SCALE", "0.001", 1); }

  // One node and one set, both ACTIVE with a root_disk image "deb". The update case relies on that
  // image surviving a resize. The node's size of 20 differs from the add default of 10, so the add
  // assertion shows that 10 is not copied from a stored record.
  void SetUp() override {
    p.api->seed("/v1/compute/nodes/", Json::array({{{"uuid", kBig},
                                                     {"name", "big"},
                                                     {"project_id", kProject},
                                                     {"cores", 2},
                                                     {"status", "ACTIVE"},
                                                     {"disk_spec", {{"kind", "root_disk"}, {"size", 20}, {"image", "deb"}}}}}));
    p.api->seed("/v1/compute/sets/", Json::array({{{"uuid", kPool},
                                                    {"name", "pool"},
                                                    {"project_id", kProject},
                                                    {"replicas", 3},
                                                    {"status", "ACTIVE"},
                                                    {"disk_spec", {{"kind", "root_disk"}, {"size", 10}, {"image", "deb"}}}}}));
  }
  int run(std::vector<std::string> args, TestIo& io) { return p.run(std::move(args), io); }
  Json last(const std::string& method, const std::string& collection) const { return p.last(method, collection); }

  // SlowStartApi as the platform's API type, so every read through the run sees the delayed ACTIVE
  // status.
  FakePlatform<SlowStartApi> p;
};

// Both kinds go through identical commands and checks: nodes through the top-level "cn" group,
// sets through "compute sets".
TEST_F(MachinesInProcess, AddAndUpdateOfBothKinds) {
  struct Case {
    std::vector<std::string> group;
    std::string collection, existing;
    // The exact key order expected in the create body. Sets carry "replicas" just before
    // "disk_spec".
    std::vector<std::string> add_fields;
  } cases[] = {
      {{"cn"}, "/v1/compute/nodes/", "big",
       {"uuid", "project_id", "cores", "ram", "name", "description", "disk_spec"}},
      {{"compute", "sets"}, "/v1/compute/sets/", "pool",
       {"uuid", "project_id", "cores", "ram", "name", "description", "replicas", "disk_spec"}},
  };
  for (const auto& c : cases) {
    // Builds a full argument vector by putting the case's group words before the subcommand and
    // its options.
    auto cmd = [&](std::vector<std::string> tail) {
      std::vector<std::string> args = c.group;
      args.insert(args.end(), tail.begin(), tail.end());
      return args;
    };
    TestIo add;
    // -i sets only the disk image. The size comes out as the default 10 and the kind as root_disk,
    // as the disk_spec check below expects.
    ASSERT_EQ(run(cmd({"add", "-p", kProject, "-i", "deb12", "-n", "fresh", "-u", kNew}), add), 0) << add.err();
    Json body = last("create", c.collection);
    std::vector<std::string> keys;
    // The keys are gathered in the order the body yields them, and the comparison is against an
    // ordered vector. A field added, dropped or moved fails the test.
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, c.add_fields) << c.collection;
    EXPECT_EQ(body["disk_spec"], (Json{{"kind", "root_disk"}, {"size", 10}, {"image", "deb12"}}));
    EXPECT_TRUE(contains(add.out(), "fresh")) << add.out();

    // Only what is given is sent; the disk keeps its image.
    TestIo update;
    // "u" is the short form of update. -r gives ram and -d gives disk size. The disk spec sent is
    // rebuilt from the stored one, so its kind and image "deb" are kept and only the size becomes
    // 50.
    ASSERT_EQ(run(cmd({"u", "-u", c.existing, "-r", "4096", "-d", "50"}), update), 0) << update.err();
    EXPECT_EQ(last("update", c.collection),
              (Json{{"ram", 4096}, {"disk_spec", {{"kind", "root_disk"}, {"size", 50}, {"image", "deb"}}}}));
    EXPECT_TRUE(contains(update.out(), c.existing)) << update.out();

    TestIo none, missing;
    // An update that names a target but no field fails with status 1 and this exact message on
    // stderr.
    EXPECT_EQ(run(cmd({"update", "-u", c.existing}), none), 1);
    EXPECT_EQ(none.err(), "Error: No updates provided\n");
    // A name that matches no record fails with status 1, even though a field is given.
    EXPECT_EQ(run(cmd({"update", "-u", "ghost", "-c", "2"}), missing), 1);
    EXPECT_TRUE(contains(missing.err(), "with UUID or name ghost not found")) << missing.err();
  }
}

// A node update accepts --wait and succeeds. A set update rejects the option at parse time with
// status 2, naming --wait on stderr.
TEST_F(MachinesInProcess, OnlyNodeUpdatesWait) {
  TestIo node;
  ASSERT_EQ(run({"cn", "update", "-u", "big", "-c", "4", "--wait"}, node), 0) << node.err();
  TestIo set;
  EXPECT_EQ(run({"compute", "sets", "update", "-u", "pool", "-c", "4", "--wait"}, set), 2);
  EXPECT_TRUE(contains(set.err(), "--wait")) << set.err();
}

TEST_F(MachinesInProcess, WaitProgressGoesToTheRunsOutput) {
  TestIo io;
  // With --wait, add polls the new record through SlowStartApi until it reports ACTIVE.
  ASSERT_EQ(run({"cn", "add", "-p", kProject, "-i", "deb", "-u", kNew, "--wait"}, io), 0) << io.err();
  const std::string out = io.out();
  EXPECT_TRUE(contains(out, "Waiting for node to be ready. Status: None\n")) << out;
  EXPECT_TRUE(contains(out, "ACTIVE")) << out;
  // The waiting line must come before the ACTIVE status in the run's own output.
  EXPECT_LT(out.find("Waiting for node"), out.find("ACTIVE"));
}

}  // namespace
