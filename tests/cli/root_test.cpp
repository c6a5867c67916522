// The root command end to end: help, start-up, errors and the release check.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "release_server.hpp"
#include "test_support.hpp"

using namespace testing_support;

namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// A working directory of our own, where the reference writer puts docs/cli.
struct Sandbox {
  TempDir home;
  TempDir project;
  RunOptions opts() const {
    RunOptions o;
    o.cwd = project.path();
    return o;
  }
  RunResult run(const std::vector<std::string>& args, RunOptions extra = {}) const {
    RunOptions o = opts();
    for (auto& [k, v] : extra.env) o.env[k] = v;
    o.input = extra.input;
    return run_zandrel(home.path(), args, o);
  }
};

}  // namespace

TEST(Root, NoArgumentsPrintsHelpAndTouchesNothing) {
  Sandbox sb;
  auto r = sb.run({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "Usage: zandrel [OPTIONS] COMMAND [ARGS]..."));
  EXPECT_TRUE(contains(r.out, "Provides all the necessary tools for work with Zandrel Platform"));
  for (const char* opt : {"--config FILE", "-e, --endpoint TEXT", "-vvv, --verbose", "-P, --project-id UUID",
                          "--check-updates / --no-check-updates", "--refresh-ttl FLOAT", "Path to YAML config file",
                          "http://localhost:11010"})
    EXPECT_TRUE(contains(r.out, opt)) << opt;
  EXPECT_FALSE(contains(r.out, "dumphelp"));  // hidden
  EXPECT_FALSE(std::filesystem::exists(sb.home / ".zandrel"));
}

TEST(Root, UsageErrorsExitWithStatus2) {
  Sandbox sb;
  TempDir dir;
  struct Case { std::vector<std::string> args; std::string message; } cases[] = {
      {{"nosuchcommand"}, "Error: No such command 'nosuchcommand'."},
      {{"--no-such-option", "dumphelp"}, "No such option: --no-such-option"},
      {{"--config", dir.path().string(), "dumphelp"}, "is a directory."},
      {{"-P", "not-a-uuid", "dumphelp"}, "'not-a-uuid' is not a valid UUID."},
      {{"--ttl", "soon", "dumphelp"}, "'soon' is not a valid float."},
      {{"version", "a", "b c", "d"}, "Error: Got unexpected extra arguments (a b c d)"},
      {{"dumphelp", "only"}, "Error: Got unexpected extra argument (only)"},
      {{"settings", "nosuch", "x"}, "Error: No such command 'nosuch'."},
      {{"iam", "users", "nosuch"}, "Error: No such command 'nosuch'."},
  };
  for (auto& c : cases) {
    auto r = sb.run(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0] << r.out << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    EXPECT_TRUE(contains(r.err, "Usage: zandrel")) << r.err;
  }
}

TEST(Root, BadConfigurationStopsWithErrorReadingSettings) {
  Sandbox sb;
  for (const char* content : {"realms: [unclosed\n", "- just\n- a list\n", "42\n"}) {
    write_file(sb.home / "bad.yaml", content);
    auto r = sb.run({"--config", (sb.home / "bad.yaml").string(), "dumphelp"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Error: Error reading settings: ")) << r.out << r.err;
    EXPECT_FALSE(std::filesystem::exists(sb.project / "docs"));
  }
}

TEST(Root, MissingConfigurationNotice) {
  Sandbox sb;
  auto r = sb.run({"dumphelp"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string cfg = (sb.home / ".zandrel" / "zandrelctl.yaml").string();
  EXPECT_TRUE(contains(r.out, "You don't have a configuration file " + cfg + ". Please, read the docs ")) << r.out;
  EXPECT_FALSE(contains(sb.run({"-s", "dumphelp"}).out, "You don't have"));
  EXPECT_FALSE(contains(sb.run({"-e", "http://x", "-u", "bob", "dumphelp"}).out, "You don't have"));
  EXPECT_FALSE(contains(sb.run({"-e", "http://x", "-a", "t", "--refresh-token", "r", "dumphelp"}).out, "You don't have"));
  EXPECT_TRUE(contains(sb.run({"-u", "bob", "dumphelp"}).out, "You don't have"));
}

TEST(Root, ContextErrors) {
  Sandbox sb;
  write_file(sb.home / ".zandrel" / "zandrelctl.yaml",
             "current-realm: r\nrealms:\n  r:\n    contexts:\n      a:\n        user: x\n");
  auto r = sb.run({"dumphelp"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "Error: No current context")) << r.err;
  r = sb.run({"-c", "zz", "dumphelp"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "Error: context 'zz' not found for realm 'r'")) << r.err;
  EXPECT_EQ(sb.run({"-c", "a", "dumphelp"}).status, 0);
  // A realm named on the command line that the file lacks has no contexts.
  EXPECT_EQ(sb.run({"-r", "other", "dumphelp"}).status, 0);
}

TEST(Root, DumphelpWritesTheMarkdownReference) {
  Sandbox sb;
  auto r = sb.run({"-vvv", "-s", "dumphelp"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string root = read_file(sb.project / "docs" / "cli" / "zandrel.md");
  EXPECT_EQ(root.rfind("# zandrel\n\nProvides all the necessary tools for work with Zandrel Platform\n\n## Usage\n\n```console\n"
                       "Usage: zandrel [OPTIONS] COMMAND [ARGS]...\n```\n\n## Options\n\n",
                       0),
            0u)
      << root;
  EXPECT_TRUE(contains(root, "* `config`:\n    * Type: path\n    * Default: `" + (sb.home / ".zandrel" / "zandrelctl.yaml").string() + "`"));
  EXPECT_TRUE(contains(root, "* `verbose`:\n    * Type: boolean\n    * Default: `false`\n    * Usage: `-vvv\n--verbose`\n\n    Verbose logs\n"));
  EXPECT_TRUE(contains(root, "## CLI Help\n\n```console\nUsage: zandrel"));
  EXPECT_TRUE(std::filesystem::exists(sb.project / "docs" / "cli" / "zandrel_dumphelp.md"));
}

TEST(ReleaseCheck, NewerReleaseOnceAnHourAndNeverWhenTurnedOff) {
  ReleaseServer srv("v99.0.0");
  Sandbox sb;
  write_file(sb.home / ".zandrel" / "zandrelctl.yaml",
             "current-realm: r\nrealms:\n  r:\n    check_updates: true\n    endpoint: http://127.0.0.1:1\n");
  RunOptions env;
  env.env["ZANDREL_RELEASES_URL"] = srv.url();
  env.env["ZANDREL_REPO_BASE_URL"] = "https://repo.example";
  auto r = sb.run({"--no-check-updates", "dumphelp"}, env);
  EXPECT_EQ(srv.requests, 0);
  EXPECT_FALSE(std::filesystem::exists(sb.home / ".zandrel" / "zandrelctl.last_version_check"));

  r = sb.run({"dumphelp"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(srv.requests, 1);
  EXPECT_TRUE(contains(r.out, "New version available: v99.0.0 (current: ")) << r.out;
  EXPECT_TRUE(contains(r.out, ") Update by:\ncurl -fsSL https://repo.example/install.sh | sh\n")) << r.out;
  EXPECT_TRUE(std::filesystem::exists(sb.home / ".zandrel" / "zandrelctl.last_version_check"));

  sb.run({"dumphelp"}, env);
  EXPECT_EQ(srv.requests, 1);  // within the hour: no second request

  // A damaged time file stops the checks.
  write_file(sb.home / ".zandrel" / "zandrelctl.last_version_check", "yesterday");
  sb.run({"dumphelp"}, env);
  EXPECT_EQ(srv.requests, 1);
  // An empty one makes a check due.
  write_file(sb.home / ".zandrel" / "zandrelctl.last_version_check", "  \n");
  sb.run({"dumphelp"}, env);
  EXPECT_EQ(srv.requests, 2);
}

TEST(ReleaseCheck, FailuresAreOneRedLineAndNeverStopTheProgram) {
  ReleaseServer srv("v0.0.1", 500);
  Sandbox sb;
  RunOptions env;
  env.env["ZANDREL_RELEASES_URL"] = srv.url();
  auto r = sb.run({"--check-updates", "-s", "dumphelp"}, env);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.out, "Failed to check for the latest version on GitHub: ")) << r.out;
  EXPECT_TRUE(contains(r.out, "Docs written to"));

  srv.status = 200;  // older release: no notice
  std::filesystem::remove(sb.home / ".zandrel" / "zandrelctl.last_version_check");
  r = sb.run({"--check-updates", "-s", "dumphelp"}, env);
  EXPECT_FALSE(contains(r.out, "New version")) << r.out;
  EXPECT_FALSE(contains(r.out, "Failed")) << r.out;

  // Nothing listening: the 1-second limit applies and the command goes on.
  std::filesystem::remove(sb.home / ".zandrel" / "zandrelctl.last_version_check");
  env.env["ZANDREL_RELEASES_URL"] = "http://127.0.0.1:1/releases";
  r = sb.run({"--check-updates", "-s", "dumphelp"}, env);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.out, "Failed to check for the latest version on GitHub: ")) << r.out;
}

// The missing-file notice is left out for commands registered as working
// without a configuration file, and for no other.
TEST(Root, MissingConfigNoticeOnlyForCommandsThatNeedIt) {
  Sandbox sb;
  const std::string notice = "You don't have a configuration file";
  struct Case { std::vector<std::string> args; bool noticed; } cases[] = {
      {{"version"}, false},
      {{"settings", "current-realm"}, false},
      {{"get-version", "/nonexistent"}, false},
      {{"-e", "http://127.0.0.1:1", "iam", "introspect"}, true},
  };
  for (auto& c : cases) {
    auto r = sb.run(c.args);
    EXPECT_EQ(contains(r.out, notice), c.noticed) << c.args[0] << "\n" << r.out << r.err;
  }
}

TEST(Root, MistypedNamesGetASuggestion) {
  Sandbox sb;
  struct Case { std::vector<std::string> args; std::string message; } cases[] = {
      {{"deplyo"}, "Error: No such command 'deplyo'.\nDid you mean 'deploy'?\n"},
      {{"setings", "view"}, "Error: No such command 'setings'.\nDid you mean 'settings'?\n"},
      {{"iam", "usres", "list"}, "Error: No such command 'usres'.\nDid you mean 'users'?\n"},
      {{"settings", "list-relams"}, "Error: No such command 'list-relams'.\nDid you mean 'list-realms'?\n"},
      {{"build", "--forse"}, "Error: No such option: --forse\nDid you mean '--force'?\n"},
      {{"--endpiont=x", "version"}, "Error: No such option: --endpiont=x\nDid you mean '--endpoint'?\n"},
      {{"settings", "list-realms", "--show-sensitiv"}, "Error: No such option: --show-sensitiv\nDid you mean '--show-sensitive'?\n"},
      // Nothing near: the line alone.
      {{"frobnicate"}, "Error: No such command 'frobnicate'.\n"},
      {{"x"}, "Error: No such command 'x'.\n"},
      {{"build", "--colour-scheme"}, "Error: No such option: --colour-scheme\n"},
  };
  for (const auto& c : cases) {
    auto r = sb.run(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_TRUE(r.err.ends_with(c.message)) << r.err;
  }
}

TEST(Root, VersionOptionPrintsWhatTheVersionCommandPrints) {
  Sandbox sb;
  auto command = sb.run({"version"});
  ASSERT_EQ(command.status, 0) << command.err;
  auto option = sb.run({"--version"});
  EXPECT_EQ(option.status, 0) << option.err;
  EXPECT_EQ(option.out, command.out);
  EXPECT_EQ(option.err, command.err);
}
