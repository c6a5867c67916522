// The stand utility commands: the readiness probe and the OpenAPI
// description in process against the realm simulator, and the texts through
// the real binary.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>

#include "raw_server.hpp"
#include "realm_test.hpp"

namespace {

using namespace testing_support;

const char* kSeed = R"(
users:
  - {username: admin, password: s3cret, email: admin@example.org}
)";

class StandToolsTest : public RealmTest {
protected:
  static void SetUpTestSuite() { start_realm(kSeed); }
  static void TearDownTestSuite() { stop_realm(); }
};

// A peer that takes connections and never answers.
class SilentPeer {
public:
  // A zeroed address with port 0 lets the kernel pick a free loopback port, and getsockname reads
  // it back. The socket listens but never accepts, so a client's connection completes through the
  // backlog and then waits forever for a reply.
  SilentPeer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // Closing the listening socket also drops the connections still waiting in its backlog.
  ~SilentPeer() { close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
  int fd_;
  int port_;
};

// A healthy realm is probed with exactly one GET / and succeeds.
TEST_F(StandToolsTest, ReadyApi) {
  auto ok = admin({"ready_api"});
  ASSERT_EQ(ok.status, 0) << ok.err << ok.out;
  EXPECT_NE(ok.out.find("Zandrel Api ready to use\n"), std::string::npos) << ok.out;
  EXPECT_EQ(api_calls(), std::vector<std::string>{"GET /"});

  SilentPeer silent;
  // One byte every 0.3 s never ends the read time-out, only the probe's own
  // one-second bound does.
  TrickleServer trickling(trickled_json_head(1000), std::string(1000, ' '), 300);
  // free_port supplies the port, and connecting to it is expected to be refused.
  const std::string refused = "http://127.0.0.1:" + std::to_string(free_port());
  // Three ways to fail: no answer, refused connection, and an answer that never finishes. Each
  // must fail with status 1 and name the endpoint in its error.
  for (const auto& endpoint : {silent.url(), refused, trickling.url()}) {
    auto started = std::chrono::steady_clock::now();
    // -e points the run at the given endpoint instead of the configured realm.
    auto r = run_zandrel_in_process(home.path(), {"-e", endpoint, "-u", "admin", "-p", "s3cret", "ready_api"});
    // The 2.5 s bound leaves room above the probe's one-second limit while ruling out any wait on
    // a socket time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500)) << endpoint;
    EXPECT_EQ(r.status, 1) << endpoint;
    EXPECT_NE(r.err.find("Error: Zandrel Api (" + endpoint + ") not ready to use"), std::string::npos) << r.err;
  }
}

// By default the spec is fetched from GET /specifications/3.0.3 and written to .openapi.yaml in
// the home directory.
TEST_F(StandToolsTest, OpenapiWritesYaml) {
  auto r = admin({"openapi"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  auto target = home / ".openapi.yaml";
  EXPECT_NE(r.out.find("OpenAPI spec written to " + target.string()), std::string::npos) << r.out;
  std::string yaml = read_file(target);
  // rfind with position 0 checks that the text starts with the given prefix.
  EXPECT_EQ(yaml.rfind("openapi: 3.0.3\n", 0), 0u) << yaml.substr(0, 200);
  EXPECT_NE(yaml.find("servers:\n  - url: /\n"), std::string::npos);
  EXPECT_NE(yaml.find("  /v1/compute/hypervisors/:\n"), std::string::npos);
  EXPECT_EQ(api_calls(), std::vector<std::string>{"GET /specifications/3.0.3"});

  // From a URL, into a named file; a failing status writes nothing.
  TempDir out;
  // -u gives the source URL and the positional argument gives the file. The result must be
  // identical to the default fetch.
  auto by_url = run_zandrel_in_process(home.path(), {"openapi", "-u", sim().url() + "/specifications/3.0.3", (out / "api.yaml").string()});
  ASSERT_EQ(by_url.status, 0) << by_url.err << by_url.out;
  EXPECT_EQ(read_file(out / "api.yaml"), yaml);
  // A URL that answers with an error status leaves no file behind.
  auto missing = run_zandrel_in_process(home.path(), {"openapi", "-u", sim().url() + "/nowhere", (out / "none.yaml").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_FALSE(fs::exists(out / "none.yaml"));
}

// These commands run in a fresh home that has no configuration file.
TEST(StandTexts, HelloIntroductionAndHelp) {
  TempDir home;
  auto hello = run_zandrel(home.path(), {"hello"});
  ASSERT_EQ(hello.status, 0) << hello.err;
  // The hello text begins with a newline and ends with a blank line, and it holds exactly five
  // newlines in total.
  EXPECT_EQ(hello.out.front(), '\n');
  EXPECT_EQ(hello.out.substr(hello.out.size() - 2), "\n\n");
  EXPECT_EQ(std::count(hello.out.begin(), hello.out.end(), '\n'), 5) << hello.out;
  EXPECT_TRUE(hello.err.empty()) << hello.err;  // no notice of a missing configuration

  auto intro = run_zandrel(home.path(), {"introduction"});
  ASSERT_EQ(intro.status, 0) << intro.err;
  // `at` moves to each match, so every part must appear at or after the start of the previous one.
  // This checks the parts' order, not only that they are present.
  size_t at = 0;
  for (const char* part : {"Welcome to Zandrel CLI!", "Zandrel CLI is now installed and ready to use. Next steps:",
                           "Development", "zandrel init", "Build your project as an Zandrel element:", "zandrel build",
                           "Local Deployment", "To set up a local Zandrel platform instance:",
                           "zandrel bootstrap -i latest -m core --ssh-public-key /path/to/your/public/key",
                           "References", "Documentation", "Quick Start Guide",
                           "Use zandrel autocomplete to enable autocomplete for your shell.",
                           "Use zandrel --help to see all available commands."}) {
    auto found = intro.out.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << "\n" << intro.out;
    at = found;
  }
  auto help = run_zandrel(home.path(), {"autocomplete_help"});
  // The autocomplete help must match the data file byte for byte.
  EXPECT_EQ(help.out, read_file(source_dir() / "data/autocomplete/autocomplete_help"));
  EXPECT_TRUE(help.err.empty()) << help.err;
}

}  // namespace
