/*
 * Exercises three kinds of setup against fakes: writing root-owned files through a fake sudo whose
 * calls are logged, registering an agent and writing its key against the simulator, and
 * registering a realm with or without an organisation token. FakeSudo must be built before any
 * write so that the log path and the private TMPDIR are in the environment; its destructor puts
 * TMPDIR back. leftover_temp_files counts the temporary files in that private folder before and
 * after each write, so an unchanged count shows the temporary copy was removed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <regex>

#include "utils/errors.hpp"
#include "clients/http_errors.hpp"
#include "utils/process.hpp"
#include "clients/collections.hpp"
#include "clients/iam_auth.hpp"
#include "clients/registration.hpp"
#include "fake_libvirt.hpp"
#include "simulator.hpp"
#include "utils/root_file.hpp"
#include "utils/uuid_text.hpp"

using namespace zandrel;
using testing_support::Simulator;
using testing_support::TempDir;
namespace fs = std::filesystem;

namespace {

// Sudo and its calls, in a fresh log, for the life of the object. Temporary
// files go to a private folder, so that counting them is not disturbed by
// tests running at the same time.
struct FakeSudo {
  // Declared first on purpose: members are initialised in declaration order, so lv.dir() already
  // exists when log and tmp below are computed from it.
  testing_support::FakeLibvirt lv;  // puts the fake sudo first on PATH
  fs::path log = lv.dir() / "sudo.log";
  fs::path tmp = lv.dir() / "tmp";
  // Captured before the constructor overwrites TMPDIR; an empty value is treated as "was unset" on
  // restore.
  std::string old_tmpdir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  FakeSudo() {
    fs::create_directories(tmp);
    // Points the fake sudo's log at this object's own folder, so each test starts from an empty
    // log.
    setenv("ZANDREL_FAKE_SUDO_LOG", log.c_str(), 1);
    setenv("TMPDIR", tmp.c_str(), 1);
  }
  ~FakeSudo() {
    unsetenv("ZANDREL_FAKE_SUDO_LOG");
    if (old_tmpdir.empty())
      unsetenv("TMPDIR");
    else
      setenv("TMPDIR", old_tmpdir.c_str(), 1);
  }
  // One entry per logged line; when nothing was logged the file is absent, the stream fails at
  // once and the result is empty.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

// An authenticator that never logs in and always sends the token it was given as a Bearer header.
class FixedToken : public Authenticator {
public:
  explicit FixedToken(std::string token) : token_(std::move(token)) {}
  void authenticate() override {}
  HttpHeaders get_auth_header() override { return {{"Authorization", "Bearer " + token_}}; }

private:
  std::string token_;
};

// Returns the permission bits including setuid, setgid and sticky; if stat fails the zeroed struct
// gives 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Counts only names with the write helper's prefix in the temp directory, which FakeSudo has
// redirected to its private folder; each match adds the bool as 0 or 1.
size_t leftover_temp_files() {
  size_t n = 0;
  for (auto& e : fs::directory_iterator(fs::temp_directory_path()))
    n += e.path().filename().string().starts_with("zandrel-root-file-");
  return n;
}

}  // namespace

TEST(RootOwnedFiles, InstalledWithExactlyTheModeAskedAndNoTraceLeft) {
  FakeSudo sudo;
  TempDir dir;
  size_t before = leftover_temp_files();
  auto dest = dir / "etc" / "agent" / "key";
  // The mode is passed as octal text, so "640" must come out as 0640.
  write_root_owned_file("c2VjcmV0", dest.string(), "640");
  EXPECT_EQ(testing_support::read_file(dest), "c2VjcmV0");
  EXPECT_EQ(mode_of(dest), 0640u);
  // The private-key helper uses the same path but always asks for 0600.
  write_agent_private_key("b3RoZXI=", dest.string());
  EXPECT_EQ(mode_of(dest), 0600u);
  auto calls = sudo.calls();
  // Each of the two writes makes one mkdir and one install call, giving four.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], "mkdir -p " + (dir / "etc" / "agent").string());
  // The temporary source name is the prefix plus six word characters, installed straight onto the
  // destination.
  EXPECT_TRUE(std::regex_match(calls[1], std::regex("install -m 640 /.*/zandrel-root-file-\\w{6} " + dest.string())))
      << calls[1];
  EXPECT_EQ(leftover_temp_files(), before);
}

TEST(RootOwnedFiles, FailuresRaiseAndStillRemoveTheTemporaryFile) {
  FakeSudo sudo;
  TempDir dir;
  size_t before = leftover_temp_files();
  try {
    // No mode given, so the default 600 appears in the failing sudo command checked below.
    write_root_owned_file("x", "/proc/zandrel-test-key");  // nobody may create files there
    FAIL();
  } catch (const RunException& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Command failed: ['sudo', 'install', '-m', '600', '")) << e.what();
  }
  EXPECT_EQ(leftover_temp_files(), before);
  // A mode that is not plain octal digits is refused with ValueError.
  EXPECT_THROW(write_root_owned_file("x", (dir / "k").string(), "u+rwx"), ValueError);
  // A destination that would read as an option is refused as well.
  EXPECT_THROW(write_root_owned_file("x", "--target-directory=/"), ValueError);
  // Both refusals happen before sudo is run, so only the first call's mkdir and install are
  // logged.
  EXPECT_EQ(sudo.calls().size(), 2u);  // mkdir and install of the first call only
}

TEST(AgentRegistration, RegistersIssuesAndWritesTheKey) {
  FakeSudo sudo;
  Simulator sim;
  sim.seed("users: [{username: admin, password: secret}]");
  CollectionBaseClient client(sim.url(), nullptr, std::make_shared<FixedToken>(sim.login("admin", "secret")));
  // Clears the request log so that the indexes below start at the first registration.
  sim.reset();  // forget the login
  TempDir dir;
  const std::string node = "3f1c2d4e-0000-4000-8000-000000000001";
  auto key_path = dir / "agent.key";
  // With no agent UUID given, the node UUID doubles as the agent UUID, and the name takes its
  // first eight characters.
  register_agent_and_write_key(client, node, key_path.string(), std::nullopt, {"exec"});
  auto first = testing_support::read_file(key_path);
  EXPECT_EQ(zandrel::base64_decode(first).size(), 32u);
  EXPECT_EQ(mode_of(key_path), 0600u);

  // Registered already: the conflict is fine, a new key is issued and written.
  register_agent_and_write_key(client, node, key_path.string());
  EXPECT_NE(testing_support::read_file(key_path), first);

  auto log = sim.requests();
  // Register, issue key, register again (answered 409), issue key again.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0]["path"], "/v1/ua/agents/");
  // Capabilities and facts are each wrapped in an object under their own key; facts is an empty
  // array here.
  EXPECT_EQ(log[0]["body"], (nlohmann::ordered_json{{"uuid", node},
                                                    {"name", "universal_agent_3f1c2d4e"},
                                                    {"node", node},
                                                    {"capabilities", {{"capabilities", {"exec"}}}},
                                                    {"facts", {{"facts", nlohmann::ordered_json::array()}}}}));
  EXPECT_EQ(log[1]["path"], "/v1/ua/agents/" + node + "/actions/issue_key/invoke");
  EXPECT_EQ(log[1]["body"], nlohmann::ordered_json::object());
  EXPECT_EQ(log[2]["status"], 409);

  // Another agent UUID for the same node.
  register_agent_and_write_key(client, node, key_path.string(), "9a000000-0000-4000-8000-000000000009");
  // The fifth request is the third registration; its name takes the first eight characters of the
  // given agent UUID.
  EXPECT_EQ(sim.requests()[4]["body"]["name"], "universal_agent_9a000000");
}

TEST(RealmRegistration, AnonymousAndWithOrganisationToken) {
  Simulator sim;
  sim.seed("records: {/api/ecosystem/v1/organization_tokens/: [{name: acme, token: org-1}]}");

  // A trailing slash on the base still yields a single slash before the path checked below.
  auto anon = register_realm(sim.url() + "/", std::nullopt);
  EXPECT_TRUE(is_valid_uuid(anon.uuid));
  // The generated secret is 128 lowercase hex characters.
  EXPECT_TRUE(std::regex_match(anon.secret, std::regex("[0-9a-f]{128}")));
  EXPECT_TRUE(anon.tokens.empty());
  auto sent = sim.requests()[0];
  EXPECT_EQ(sent["path"], "/api/ecosystem/v1/realms/");
  EXPECT_EQ(sent["body"], (nlohmann::ordered_json{{"uuid", anon.uuid}, {"secret", anon.secret}}));
  // Without a token no Authorization header is sent and no tokens come back.
  EXPECT_FALSE(sent["headers"].contains("Authorization"));

  // The organisation token is sent as a Bearer header and access and refresh tokens come back.
  auto org = register_realm(sim.url(), std::string("org-1"));
  EXPECT_NE(org.uuid, anon.uuid);
  EXPECT_NE(org.secret, anon.secret);
  EXPECT_TRUE(org.tokens["access_token"].get<std::string>().starts_with("eco-access-"));
  EXPECT_TRUE(org.tokens["refresh_token"].get<std::string>().starts_with("eco-refresh-"));
  EXPECT_EQ(sim.requests()[1]["headers"]["Authorization"], "Bearer org-1");

  try {
    // A token the service does not know turns into RegistrationError with a fixed message.
    register_realm(sim.url(), std::string("stale"));
    FAIL();
  } catch (const RegistrationError& e) {
    EXPECT_STREQ(e.what(), "Invalid or expired organization token. Please check your org_token and try again.");
  }
}

// A realm call answered with 500 still yields a locally made UUID and secret with no tokens, but
// only when no token was given; with a token the HTTP error propagates.
TEST(RealmRegistration, FailingEcosystemIsSkippedOnlyWithoutToken) {
  Simulator sim;
  sim.seed("records: {/api/ecosystem/v1/faults/: [{name: realms, status: 500}]}");
  auto anon = register_realm(sim.url(), std::nullopt);
  EXPECT_TRUE(is_valid_uuid(anon.uuid));
  EXPECT_EQ(anon.secret.size(), 128u);
  EXPECT_TRUE(anon.tokens.empty());
  EXPECT_THROW(register_realm(sim.url(), std::string("org-1")), HttpStatusError);

  // Connection refused behaves the same way: ignored without a token, TransportError with one.
  int port = testing_support::free_port();  // nobody listens there
  auto offline = register_realm("http://127.0.0.1:" + std::to_string(port), std::nullopt);
  EXPECT_TRUE(offline.tokens.empty());
  EXPECT_THROW(register_realm("http://127.0.0.1:" + std::to_string(port), std::string("org-1")), TransportError);
}
