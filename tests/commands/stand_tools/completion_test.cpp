// Shell completion in real shells: `autocomplete` installs the scripts into
// a fresh home, and bash and zsh complete partial command lines by asking
// the built program.
#include <gtest/gtest.h>

#include <algorithm>

#include "test_support.hpp"
#include "shell_completion.hpp"
#include "tmux_session.hpp"

namespace {

using namespace testing_support;

std::string search_path() { return completion_search_path(); }

RunOptions in_home(const TempDir& home) { return completion_home(home); }

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(Completion, BashCompletesCommandsAliasesOptionsAndChoices) {
  TempDir home;
  auto installed = run_zandrel(home.path(), {"autocomplete", "--shell", "bash"});
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(installed.out, "autocomplete updated. Restart your shell\n");
  struct Case {
    std::string line;
    std::vector<std::string> expected;  // sorted
  };
  const Case cases[] = {
      {"zandrel comp", {"compute"}},
      {"zandrel compute h", {"h", "hypervisors"}},
      {"zandrel c hypervisors ", {"a", "add", "d", "delete", "g", "get", "init", "l", "list", "show", "u", "update"}},
      {"zandrel c h init --p", {"--packer", "--pool-name"}},
      {"zandrel --verb", {"--verbose"}},
      {"zandrel -e http://x c h list -o ", {"html", "json", "table", "template-file=", "template=", "yaml"}},
      {"zandrel iam users show x -o template-", {"template-file="}},
      {"zandrel autocomplete --shell z", {"zsh"}},
      // Hidden commands are not offered; arguments are left to the shell.
      {"zandrel opena", {}},
      {"zandrel nosuch ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(bash_complete(home, c.line), c.expected) << c.line;
  // Every visible top-level command is offered, the new ones included.
  auto all = bash_complete(home, "zandrel ");
  for (const char* name : {"ready_api", "hello", "introduction", "autocomplete", "autocomplete_help", "iam", "c"})
    EXPECT_NE(std::find(all.begin(), all.end(), name), all.end()) << name;
}

TEST(Completion, InstallingTwiceKeepsOneSnippet) {
  TempDir home;
  write_file(home / ".bashrc", "export KEEP=1\n");
  for (int i = 0; i < 2; ++i) ASSERT_EQ(run_zandrel(home.path(), {"autocomplete", "-s", "bash"}).status, 0);
  std::string rc = read_file(home / ".bashrc");
  EXPECT_EQ(rc.rfind("export KEEP=1\n", 0), 0u) << rc;
  EXPECT_EQ(count(rc, ".zandrel-complete.bash"), 2u) << rc;  // one snippet: its test and its source line
  EXPECT_EQ(read_file(home / ".zandrel/.zandrel-complete.bash"), read_file(source_dir() / "data/autocomplete/zandrel-complete.bash"));
}

TEST(Completion, ShellOfTheCaller) {
  TempDir home;
  // Started from bash (not exec'd by it), the program finds bash.
  auto r = run_program({"bash", "-c", "zandrel autocomplete; true"}, in_home(home));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "autocomplete updated. Restart your shell\n");
  EXPECT_TRUE(fs::exists(home / ".zandrel/.zandrel-complete.bash"));

  // Another parent is not a shell it supports: nothing changes.
  TempDir other;
  auto s = run_program({"sh", "-c", "zandrel autocomplete; true"}, in_home(other));
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.out, "autocomplete not supported for this shell sh\n");
  EXPECT_FALSE(fs::exists(other / ".zandrel"));
  EXPECT_FALSE(fs::exists(other / ".bashrc"));
}

TEST(Completion, ZshCompletesOnTab) {
  TempDir home;
  ASSERT_EQ(run_zandrel(home.path(), {"autocomplete", "-s", "zsh"}).status, 0);
  EXPECT_NE(read_file(home / ".zshrc").find(".zandrel-complete.zsh"), std::string::npos);
  TmuxSession t("env HOME=" + home.path().string() + " PATH=" + search_path() + " ZANDREL_DATA_DIR=" +
                (source_dir() / "data").string() + " PS1='> ' zsh -i");
  ASSERT_TRUE(t.ok()) << t.error();
  auto wait_for = [&](const std::string& text) {
    for (int i = 0; i < 100 && t.screen().find(text) == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return t.screen().find(text) != std::string::npos;
  };
  ASSERT_TRUE(wait_for(">")) << t.screen();
  t.send({"zandrel compute hyperv"}, true);
  t.send({"Tab"});
  EXPECT_TRUE(wait_for("> zandrel compute hypervisors")) << t.screen();
  // The completed word ends with a blank: the next word follows it.
  t.send({"init --pool"}, true);
  t.send({"Tab"});
  EXPECT_TRUE(wait_for("> zandrel compute hypervisors init --pool-name")) << t.screen();
  t.send({"x"}, true);
  EXPECT_TRUE(wait_for("> zandrel compute hypervisors init --pool-name x")) << t.screen();
  // A value prefix is continued without a blank.
  t.send({"C-u"});
  t.send({"zandrel iam users list -o template-f"}, true);
  t.send({"Tab"});
  t.send({"t.j2"}, true);
  EXPECT_TRUE(wait_for("> zandrel iam users list -o template-file=t.j2")) << t.screen();
}

}  // namespace
