// Completion of names: realms and contexts from the configuration file,
// users, projects, elements and repositories from the realm with the token
// the cache holds. A Tab never asks, never signs in, never prints an error
// and never waits long for a realm.
#include <gtest/gtest.h>

#include <chrono>

#include "raw_server.hpp"
#include "realm_test.hpp"
#include "shell_completion.hpp"
#include "tmux_session.hpp"

namespace {

using namespace testing_support;

const char* kSeed = R"(users:
  - {uuid: a0000000-0000-4000-8000-000000000001, username: admin, password: s3cret, permissions: [realm.admin]}
  - {uuid: a0000000-0000-4000-8000-000000000002, username: alice, password: x}
  - {uuid: a0000000-0000-4000-8000-000000000003, username: albert, password: x}
records:
  /v1/iam/projects/:
    - {uuid: c0000000-0000-4000-8000-000000000001, name: demo}
    - {uuid: c0000000-0000-4000-8000-000000000002, name: staging}
  /v1/em/elements/:
    - {uuid: b0000000-0000-4000-8000-000000000001, name: shop}
    - {uuid: b0000000-0000-4000-8000-000000000002, name: shelf}
  /v1/repo/repositories/:
    - {uuid: 90000000-0000-4000-8000-000000000001, name: nightly}
)";

class CompletionNames : public RealmTest {
protected:
  static void SetUpTestSuite() { start_realm(kSeed); }
  static void TearDownTestSuite() { stop_realm(); }

  // Two realms: `sim` (current, context `admin` current) and `lab`, whose
  // endpoint is `lab_endpoint`.
  void configure(const std::string& lab_endpoint = "http://127.0.0.1:9") {
    write_file(home / ".zandrel/zandrelctl.yaml",
               "current-realm: sim\n"
               "realms:\n"
               "  sim:\n"
               "    endpoint: " + sim().url() + "\n"
               "    current-context: admin\n"
               "    contexts:\n"
               "      admin: {user: admin, password: s3cret}\n"
               "      ops: {user: ops}\n"
               "  lab:\n"
               "    endpoint: " + lab_endpoint + "\n"
               "    current-context: night\n"
               "    contexts:\n"
               "      night: {user: admin}\n"
               "      day: {user: admin}\n");
  }
  // Signs in once, as a user would, which leaves the token in the cache.
  void sign_in() {
    auto r = run_zandrel(home.path(), {"--no-check-updates", "iam", "users", "list", "-o", "json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  void install(const std::string& shell) {
    ASSERT_EQ(run_zandrel(home.path(), {"autocomplete", "-s", shell}).status, 0);
  }
  // The program asked directly, as the scripts ask it.
  RunResult ask(const std::vector<std::string>& words, std::map<std::string, std::string> env = {}) {
    RunOptions o = completion_home(home);
    o.env["ZANDREL_COMPLETE"] = "bash";
    o.env["COMP_CWORD"] = std::to_string(words.size());
    for (const auto& [k, v] : env) o.env[k] = v;
    std::vector<std::string> argv{zandrel_binary().string()};
    argv.insert(argv.end(), words.begin(), words.end());
    return run_program(argv, o);
  }
  size_t token_requests() {
    size_t n = 0;
    for (const auto& r : sim().requests())
      if (r["path"] == kTokenPath) ++n;
    return n;
  }
};

TEST_F(CompletionNames, BashOffersNamesForTheArgumentsThatTakeThem) {
  configure();
  install("bash");
  sign_in();
  struct Case {
    std::string line;
    std::vector<std::string> expected;  // sorted
  };
  const Case cases[] = {
      // From the configuration file.
      {"zandrel -r ", {"lab", "sim"}},
      {"zandrel --realm l", {"lab"}},
      {"zandrel -c ", {"admin", "ops"}},
      {"zandrel -r lab -c ", {"day", "night"}},
      {"zandrel settings use-realm s", {"sim"}},
      {"zandrel settings use-context -r lab ", {"day", "night"}},
      {"zandrel deploy -r ", {"lab", "sim"}},
      // From the realm.
      {"zandrel iam users show al", {"albert", "alice"}},
      {"zandrel iam users delete admin al", {"albert", "alice"}},
      {"zandrel iam projects show ", {"demo", "staging"}},
      {"zandrel -P c0000000-0000-4000-8000-00000000000", {"c0000000-0000-4000-8000-000000000001",
                                                          "c0000000-0000-4000-8000-000000000002"}},
      {"zandrel ee show sh", {"shelf", "shop"}},
      {"zandrel e elements uninstall sho", {"shop"}},
      {"zandrel repo show ", {"nightly"}},
      // A command's second argument, or one that takes no names: nothing.
      {"zandrel iam users show alice x", {}},
      {"zandrel settings set-realm sim ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(bash_complete(home, c.line), c.expected) << c.line;
}

TEST_F(CompletionNames, NeverSignsInNorPrintsWithoutACachedToken) {
  configure();
  size_t before = token_requests();
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"iam", "users", "show", ""},        // password in the file, but no cached token
           {"-c", "ops", "iam", "users", "show", ""},  // no password at all: it would prompt
           {"-r", "lab", "iam", "users", "show", ""},   // a realm that is not there
       }) {
    auto r = ask(words);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(token_requests(), before);
  // A cached token that the realm refuses gives nothing either.
  sign_in();
  sim().reset(true);  // forgets issued tokens
  auto r = ask({"iam", "users", "show", ""});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST_F(CompletionNames, ASilentRealmIsGivenUpQuickly) {
  // Accepts the connection and never answers.
  RawServer silent([](const std::string&) { return std::string(); }, 5000);
  configure(silent.url());
  auto start = std::chrono::steady_clock::now();
  auto r = ask({"-r", "lab", "-a", "tok", "iam", "users", "show", ""});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_GE(silent.connections(), 1);
  EXPECT_LT(took, std::chrono::milliseconds(1500));
}

TEST_F(CompletionNames, OnlyNamesFromTheRealmLoadTheHttpLibrary) {
  configure();
  sign_in();
  // The dynamic loader reports every library it opens.
  auto commands = ask({"iam", "us"}, {{"LD_DEBUG", "files"}});
  EXPECT_EQ(commands.out, "users\n");
  EXPECT_EQ(commands.err.find("libcurl"), std::string::npos);
  auto configured = ask({"-r", ""}, {{"LD_DEBUG", "files"}});
  EXPECT_EQ(configured.out, "sim\nlab\n");  // in the file's order
  EXPECT_EQ(configured.err.find("libcurl"), std::string::npos);
  auto names = ask({"iam", "users", "show", "ali"}, {{"LD_DEBUG", "files"}});
  EXPECT_EQ(names.out, "alice\n");
  EXPECT_NE(names.err.find("libcurl"), std::string::npos);
}

// Typed into real interactive shells on a pseudo-terminal.
TEST_F(CompletionNames, TabCompletesNamesInBashAndZsh) {
  configure();
  sign_in();
  for (const std::string shell : {"bash", "zsh"}) {
    install(shell);
    TmuxSession t("env HOME=" + home.path().string() + " PATH=" + completion_search_path() + " ZANDREL_DATA_DIR=" +
                  (source_dir() / "data").string() + " PS1='> ' " + shell + " -i");
    ASSERT_TRUE(t.ok()) << t.error();
    // The system's start-up files may set a prompt of their own.
    t.send({"PS1='> '", "Enter"});
    ASSERT_TRUE(t.wait_for("> ")) << t.screen();
    t.send({"zandrel iam users show alic"}, true);
    t.send({"Tab"});
    EXPECT_TRUE(t.wait_for("> zandrel iam users show alice")) << shell << "\n" << t.screen();
    t.send({"C-u"});
    t.send({"zandrel -r la"}, true);
    t.send({"Tab"});
    EXPECT_TRUE(t.wait_for("> zandrel -r lab")) << shell << "\n" << t.screen();
  }
}

}  // namespace
