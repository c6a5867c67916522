// The hypervisor records in process against the realm simulator, and
// `hypervisors init` through the real binary against the recording fakes.
#include <unistd.h>

#include "infra/host/hypervisor_setup.hpp"
#include "realm_test.hpp"

namespace {

using namespace testing_support;

// kHv is the seeded rack1's UUID; kNew is unseeded, so adding with it makes a new record.
const std::string kHv = "b1000000-0000-4000-8000-000000000001";
const std::string kNew = "b1000000-0000-4000-8000-0000000000ff";
const std::string kHypervisors = "/v1/compute/hypervisors/";

// The seeded driver_spec has two keys so that a merge can be told apart from a replacement.
const char* kSeed = R"(
users:
  - {username: admin, password: s3cret, email: admin@example.org}
records:
  /v1/compute/hypervisors/:
    - {uuid: b1000000-0000-4000-8000-000000000001, name: rack1, machine_type: HW, all_cores: 64, avail_cores: 60,
       all_ram: 262144, avail_ram: 200000, status: ACTIVE, driver_spec: {b: 2, uri: "qemu+tcp://10.0.0.2/system"}}
)";

class HypervisorsTest : public RealmTest {
protected:
  static void SetUpTestSuite() { start_realm(kSeed); }
  static void TearDownTestSuite() { stop_realm(); }
};

// Only the given options go into the body. "hw" is sent as "HW", "1" becomes the integer 1 and
// "true" the boolean true, and repeated --driver-spec flags accumulate into one object.
TEST_F(HypervisorsTest, AddSendsOnlyWhatIsGiven) {
  auto r = admin({"compute", "h", "add", "-u", kNew, "-m", "hw", "--avail-cores", "8", "--cores-ratio", "1.5",
                  "--driver-spec", "a=1", "--driver-spec", "on=true"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  auto body = last_body("POST", kHypervisors);
  EXPECT_EQ(body, (json{{"uuid", kNew},
                        {"name", "hypervisor"},
                        {"description", ""},
                        {"driver_spec", {{"a", 1}, {"on", true}}},
                        {"avail_cores", 8},
                        {"cores_ratio", 1.5},
                        {"machine_type", "HW"}}));
  EXPECT_TRUE(has(r.out, "ACTIVE")) << r.out;

  // Even the plainest add sends uuid, name, description and an empty driver_spec object. An
  // unknown machine type is refused with status 2.
  ASSERT_EQ(admin({"c", "hypervisors", "a", "-n", "plain"}).status, 0);
  auto plain = last_body("POST", kHypervisors);
  EXPECT_EQ(keys(plain), (std::vector<std::string>{"uuid", "name", "description", "driver_spec"}));
  EXPECT_EQ(plain["driver_spec"], json::object());
  EXPECT_EQ(admin({"c", "h", "add", "-m", "vmx"}).status, 2);
}

// Updating by name makes two collection GETs before the PUT, which goes to the UUID. --driver-spec
// merges the new key after the seeded b and uri, and the body holds only the changed fields.
TEST_F(HypervisorsTest, UpdateMergesOrReplacesTheDriverSpec) {
  auto merged = admin({"compute", "hypervisors", "update", "rack1", "--driver-spec", "a=1", "--avail-ram", "1024"});
  ASSERT_EQ(merged.status, 0) << merged.err << merged.out;
  EXPECT_EQ(api_calls(), (std::vector<std::string>{"GET " + kHypervisors, "GET " + kHypervisors,
                                                   "PUT " + kHypervisors + kHv}));
  EXPECT_EQ(last_body("PUT", kHypervisors + kHv),
            (json{{"avail_ram", 1024},
                  {"driver_spec", {{"b", 2}, {"uri", "qemu+tcp://10.0.0.2/system"}, {"a", 1}}}}));

  sim().reset();
  // --driver-spec-full replaces the whole spec, dropping both seeded keys.
  ASSERT_EQ(admin({"c", "h", "u", kHv, "--driver-spec-full", "x=y", "-n", "rack2"}).status, 0);
  EXPECT_EQ(last_body("PUT", kHypervisors + kHv), (json{{"name", "rack2"}, {"driver_spec", {{"x", "y"}}}}));

  sim().reset();
  // The conflict is found before any request is made: status 1 and an empty call log.
  auto both = admin({"c", "h", "u", kHv, "--driver-spec", "a=1", "--driver-spec-full", "x=y"});
  EXPECT_EQ(both.status, 1);
  EXPECT_TRUE(has(both.err, "Error: Both --driver-spec and --driver-spec-full are set. Use only one.")) << both.err;
  EXPECT_TRUE(api_calls().empty());
}

TEST_F(HypervisorsTest, ListColumns) {
  auto rows = json::parse(admin({"compute", "hypervisors", "list", "-o", "json"}).out);
  ASSERT_EQ(rows.size(), 1u);
  // Every value in the list, counts included, is a string, and the columns are renamed with
  // spaces.
  EXPECT_EQ(rows[0], (json{{"uuid", kHv},
                           {"name", "rack1"},
                           {"machine type", "HW"},
                           {"all cores", "64"},
                           {"avail cores", "60"},
                           {"all ram", "262144"},
                           {"avail ram", "200000"},
                           {"status", "ACTIVE"}}));
  // show prints the driver spec, which the list leaves out. delete takes a name but issues DELETE
  // to the UUID.
  EXPECT_TRUE(has(admin({"c", "h", "show", "rack1"}).out, "qemu+tcp://10.0.0.2/system"));
  ASSERT_EQ(admin({"c", "h", "delete", "rack1", "-y"}).status, 0);
  EXPECT_EQ(api_calls().back(), "DELETE " + kHypervisors + kHv);
}

// As root (the test machine's user) nothing is prefixed with sudo: a failing
// package installation stops the preparation at its first command.
TEST(HypervisorInit, FailingPackageInstallEndsTheCommand) {
  // Runs only as root on a Debian-like host; elsewhere the test is skipped, not failed.
  if (geteuid() != 0 || !zandrel::host::is_debian_like({})) GTEST_SKIP() << "needs a Debian-like host and root";
  TempDir home, state;
  RunOptions o;
  // tests/support/bin comes first on PATH so the fakes there are found before the real tools. The
  // assertions below expect calls to be logged to host-calls and apt-get to fail.
  o.env = {{"PATH", (source_dir() / "tests/support/bin").string() + ":/usr/bin:/bin"},
           {"ZANDREL_FAKE_HOST_LOG", (state / "host-calls").string()},
           {"ZANDREL_FAKE_HOST_FAIL", "apt-get"},
           {"ZANDREL_FAKE_VIRSH_DIR", state.path().string()}};
  o.unset_env = {"DEBIAN_FRONTEND"};
  auto r = run_zandrel(home.path(), {"compute", "hypervisors", "init", "--user", "alice"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Installing required packages...\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.find("Error: Command failed: ['apt-get', 'update']\nError: E: Unable to locate package") !=
              std::string::npos)
      << r.out;
  // The log holds exactly one unprefixed call, so nothing ran after the failed "apt-get update".
  EXPECT_EQ(read_file(state / "host-calls"), "apt-get update\n");
}

}  // namespace
