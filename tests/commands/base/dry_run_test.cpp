// `--dry-run` through the binary: every command that changes something
// prints what it would send or write, and the realm simulator's request log
// and store, the configuration file and the project stay as they were.
#include <gtest/gtest.h>

#include "fake_libvirt.hpp"
#include "realm_test.hpp"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// These ids repeat uuids from kSeed (the project, the user "loner", the domain example.org, the
// repository "low" and the element "app"), so the expected request paths below can be built;
// changing one side alone breaks the name lookups or the path comparison.
const std::string kProject = "c0000000-0000-4000-8000-000000000001";
const std::string kLoner = "a0000000-0000-4000-8000-000000000002";
const std::string kDomain = "d0000000-0000-4000-8000-000000000001";
const std::string kRepo = "a1000000-0000-4000-8000-000000000001";
const std::string kApp = "e1000000-0000-4000-8000-000000000001";

// The profile "blue" starts inactive and "loner" exists, so update, delete, reset_password and
// activate all have a record to resolve by name before printing their request.
const std::string kSeed = R"(
users:
  - {uuid: a0000000-0000-4000-8000-000000000001, username: admin, password: s3cret, email: admin@example.org}
  - {uuid: a0000000-0000-4000-8000-000000000002, username: loner, password: x, email: loner@example.org}
records:
  /v1/dns/domains/:
    - {uuid: d0000000-0000-4000-8000-000000000001, name: example.org, project_id: c0000000-0000-4000-8000-000000000001,
       sync_to_ecosystem: false}
  /v1/compute/hypervisors/:
    - {uuid: b1000000-0000-4000-8000-000000000001, name: rack1, machine_type: HW, all_cores: 64, avail_cores: 60,
       all_ram: 262144, avail_ram: 200000, status: ACTIVE, driver_spec: {b: 2}}
  /v1/vs/profiles/:
    - {uuid: a3000000-0000-4000-8000-000000000001, name: blue, project_id: c0000000-0000-4000-8000-000000000001,
       profile_type: GLOBAL, active: false}
  /v1/repo/repositories/:
    - {uuid: a1000000-0000-4000-8000-000000000001, name: low, priority: 10}
  /v1/repo/elements/:
    - {uuid: e1000000-0000-4000-8000-000000000001, name: app, version: 1.1.0, status: AVAILABLE,
       repository: /v1/repo/repositories/a1000000-0000-4000-8000-000000000001}
)";

// The realm is started once for the whole suite, so every case shares one store; the tests depend
// on dry runs leaving that store as it was, which is also what they check.
class DryRunTest : public RealmTest {
protected:
  static void SetUpTestSuite() { start_realm(kSeed); }
  static void TearDownTestSuite() { stop_realm(); }

  // The simulator's whole store, read through its /__sim/store endpoint, so it can be compared
  // before and after the commands.
  static json store() { return sim().get("/__sim/store").json(); }
  // Requests other than reads and token requests.
  static std::vector<std::string> changing_calls() {
    std::vector<std::string> out;
    // rfind with position 0 matches only at the start, so this is a prefix test: "GET /v1/..." is
    // dropped and every POST, PUT or DELETE call is kept.
    for (const auto& call : api_calls())
      if (call.rfind("GET ", 0) != 0) out.push_back(call);
    return out;
  }
};

}  // namespace

// The flag's position varies between cases (first, or last), and each case must print the request
// it would send, with any secret masked, no success message, and no changing call recorded.
TEST_F(DryRunTest, RequestsThatChangeTheRealmArePrintedNotSent) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> printed;  // lines of the output, the URL after the simulator's address
  };
  const std::vector<Case> cases = {
      {{"iam", "users", "add", "-n", "bob", "-p", "hunter2", "--email", "b@x", "--dry-run"},
       {"POST /v1/iam/users/", "  \"username\": \"bob\"", "  \"password\": \"***\""}},
      // Lookups by name still happen; the change they lead to is printed.
      {{"iam", "users", "update", "loner", "--email", "n@x", "--dry-run"},
       {"PUT /v1/iam/users/" + kLoner, "  \"email\": \"n@x\""}},
      {{"--dry-run", "iam", "users", "delete", kLoner, "-y"}, {"DELETE /v1/iam/users/" + kLoner}},
      {{"iam", "users", "reset_password", kLoner, "-n", "new-secret", "--dry-run"},
       {"POST /v1/iam/users/" + kLoner + "/actions/reset_password/invoke", "  \"new_password\": \"***\""}},
      {{"dns", "domains", "add", "-p", kProject, "-n", "b.org", "--dry-run"}, {"POST /v1/dns/domains/"}},
      {{"dns", "domains", "update", "example.org", "-n", "example.net", "--dry-run"},
       {"PUT /v1/dns/domains/" + kDomain, "  \"name\": \"example.net\""}},
      {{"repo", "add", "-p", kProject, "-n", "main", "--repo-url", "http://127.0.0.1:1/e/", "--dry-run"},
       {"POST /v1/repo/repositories/"}},
      {{"repo", "refresh", "low", "--dry-run"}, {"POST /v1/repo/repositories/" + kRepo + "/actions/refresh/invoke"}},
      {{"ee", "install", "app", "--dry-run"}, {"POST /v1/repo/elements/" + kApp + "/actions/install/invoke"}},
      {{"c", "h", "add", "-n", "plain", "--dry-run"}, {"POST /v1/compute/hypervisors/", "  \"name\": \"plain\""}},
      {{"compute", "hypervisors", "update", "rack1", "--driver-spec", "a=1", "--dry-run"},
       {"PUT /v1/compute/hypervisors/b1000000-0000-4000-8000-000000000001", "    \"a\": 1"}},
      {{"vs", "profiles", "activate", "blue", "--dry-run"},
       {"POST /v1/vs/profiles/a3000000-0000-4000-8000-000000000001/actions/activate/invoke"}},
  };
  // One snapshot taken before all cases, so the final comparison covers every case together.
  const json before = store();
  for (const auto& c : cases) {
    // The request log is reset before each case so the calls checked below come from this command
    // alone.
    sim().reset();
    auto r = admin(c.args, std::nullopt, {{"ZANDREL_PAUSE_SCALE", "0.01"}});
    // Labels failures by the first three arguments; for the case that starts with the flag this
    // reads "--dry-run iam users".
    std::string what = c.args[0] + " " + c.args[1] + " " + c.args[2];
    EXPECT_EQ(r.status, 0) << what << ": " << r.out << r.err;
    for (const auto& line : c.printed) {
      // "METHOD path" is a whole line with the address; body lines are parts.
      bool request = line.rfind("  ", 0) != 0;
      // Example: "DELETE /v1/iam/users/<id>" becomes "DELETE " + sim().url() +
      // "/v1/iam/users/<id>" + "\n", so the full URL must end its line, while a body line may
      // appear anywhere in the output.
      std::string expected =
          request ? line.substr(0, line.find(' ') + 1) + sim().url() + line.substr(line.find(' ') + 1) + "\n" : line;
      EXPECT_TRUE(has(r.out, expected)) << what << ": no " << expected << " in\n" << r.out;
    }
    // Passwords given on the command line must not appear anywhere; the printed body shows them as
    // "***".
    EXPECT_FALSE(has(r.out, "hunter2") || has(r.out, "new-secret")) << r.out;
    // Nothing the command would have said after a change that was not made.
    EXPECT_FALSE(has(r.out, "successfully") || has(r.out, "deleted")) << r.out;
    // Comparing with an empty vector makes a failure print the calls that were actually sent.
    EXPECT_EQ(changing_calls(), std::vector<std::string>{}) << what;
  }
  // The store is unchanged after all cases, so no command changed it by some other request.
  EXPECT_EQ(store(), before);
}

TEST_F(DryRunTest, CommandsThatCannotRunDrySayItAndDoNothing) {
  // Created first so commands that reach virsh or sudo record into virt.dir(), and so the check
  // that "host-calls" does not exist there means no such call happened.
  FakeLibvirt virt;
  // The build target; its absence afterwards shows that build wrote nothing.
  fs::path out = home.path() / "out";
  fs::path element = home.path() / "element";
  // The element directory exists so deploy and push are given a real path.
  fs::create_directories(element);
  const std::vector<std::vector<std::string>> cases = {
      {"deploy", "-e", element.string()},
      {"push", "-t", "web", "-e", element.string()},
      {"bootstrap", "-i", "0.0.6", "--download-only"},
      {"build", ".", "-o", out.string()},
      {"realms", "delete", "zandrel-core"},
      {"compute", "hypervisors", "init"},
      {"ee", "ssh", "app"},
  };
  for (const auto& args : cases) {
    sim().reset();
    auto with_flag = args;
    with_flag.push_back("--dry-run");
    // Unlike the first test, the flag is always appended last here.
    auto r = admin(with_flag);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.out << r.err;
    EXPECT_TRUE(has(r.out, "cannot run dry, so nothing was done")) << args[0] << ": " << r.out;
    // Not even reads reach the simulator, unlike the first test, where lookups by name are still
    // sent.
    EXPECT_EQ(api_requests().size(), 0u) << args[0];
    EXPECT_FALSE(fs::exists(out)) << args[0];
    EXPECT_FALSE(fs::exists(virt.dir() / "host-calls")) << args[0];
  }
}

// settings set-context would change the configuration file; the dry run prints the new file
// instead.
TEST_F(DryRunTest, SettingsWritesShowTheFileInsteadOfWritingIt) {
  fs::path cfg = home.path() / ".zandrel" / "zandrelctl.yaml";
  const std::string original = "realms:\n  stand: {endpoint: 'http://127.0.0.1:9'}\n";
  write_file(cfg, original);
  // The password passed with -p must not be printed, and --current makes the new context the
  // current one in the printed file.
  auto r = run_zandrel(home.path(), {"settings", "set-context", "stand", "-n", "ops", "-u", "op", "-p", "pw-of-op",
                                     "--current", "--dry-run"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // rfind at position 0 returning 0 means the output starts with the "Would write <path>:" header.
  EXPECT_EQ(r.out.rfind("Would write " + cfg.string() + ":\n", 0), 0u) << r.out;
  EXPECT_TRUE(has(r.out, "current-context: ops\n")) << r.out;
  EXPECT_FALSE(has(r.out, "pw-of-op")) << r.out;
  // The file still holds exactly the text written above.
  EXPECT_EQ(read_file(cfg), original);

  // Reading commands of the group run as usual.
  auto view = run_zandrel(home.path(), {"settings", "list-realms", "--dry-run"});
  // list-realms only reads, so it runs normally and prints the endpoint from the file.
  EXPECT_EQ(view.status, 0);
  EXPECT_TRUE(has(view.out, "http://127.0.0.1:9")) << view.out;
}

// Every choice init could ask about is passed as an option, so the run needs no answers on input.
TEST_F(DryRunTest, InitNamesTheFilesItWouldWrite) {
  fs::path project = home.path() / "shop";
  fs::create_directories(project);
  auto r = run_zandrel(home.path(),
                       {"init", "--dry-run", "--project-dir", project.string(), "--project-type", "python", "--ci-cd",
                        "none", "--enable-pgsql", "false", "--project-name", "shop", "--author-name", "Ada",
                        "--author-email", "ada@example.com", "--project-url=https://example.com/shop",
                        "--project-systemd-services", "shop-api", "--project-python-package-manager", "uv",
                        "--manifest-description", "Shop", "--repository", "https://elements.example/zandrel-elements"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The paths printed are under the project directory's corvane folder, yet the check at the end
  // requires the directory to stay empty.
  EXPECT_TRUE(has(r.out, "Would write " + (project / "corvane" / "corvane.yaml").string() + "\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Would write " + (project / "corvane" / "images" / "install.sh").string() + "\n")) << r.out;
  EXPECT_TRUE(sorted_names(project).empty());
}

TEST_F(DryRunTest, BackupNamesTheDomainsAndWhereTheyWouldGo) {
  FakeLibvirt virt;
  // Two running domains, so the --no exclusion below has something to leave out.
  virt.add_domain("web", "<domain type='kvm'><name>web</name><devices/></domain>", "running");
  virt.add_domain("db", "<domain type='kvm'><name>db</name><devices/></domain>", "running");
  fs::path backups = home.path() / "backups";
  fs::create_directories(backups);
  // --no db skips the domain db and -c asks for compression, so only web is named, with ",
  // compressed".
  auto once = run_zandrel(home.path(), {"backup", "--oneshot", "-d", backups.string(), "--no", "db", "-c", "--dry-run"});
  ASSERT_EQ(once.status, 0) << once.out << once.err;
  // The whole output is compared; the run directory is shown as the literal "<run time>" because
  // no run has happened.
  EXPECT_EQ(once.out, "Would back up domain web into " + backups.string() + "/<run time>/web, compressed\n");
  // Without --oneshot, -p 1h and -r 3 give the repeat interval and the number of runs kept, both
  // echoed in the last line; both domains are named.
  auto scheduled = run_zandrel(home.path(), {"backup", "-d", backups.string(), "-p", "1h", "-r", "3", "--dry-run"});
  ASSERT_EQ(scheduled.status, 0) << scheduled.out << scheduled.err;
  EXPECT_TRUE(has(scheduled.out, "Would back up domain db into ")) << scheduled.out;
  EXPECT_TRUE(has(scheduled.out, "Would repeat every 1h, keeping the newest 3 runs\n")) << scheduled.out;
  // Neither run created anything under the backups directory.
  EXPECT_TRUE(sorted_names(backups).empty());
}
