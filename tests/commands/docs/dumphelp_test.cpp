// `dumphelp` through the real binary: the Markdown reference and the manual
// pages of the whole command tree.
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(Dumphelp, GroupReachableTwiceKeepsBothReferences) {
  TempDir home, docs;
  auto r = run_zandrel(home.path(), {"dumphelp"}, {.cwd = docs.path()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  fs::path cli = docs.path() / "docs" / "cli";
  // `cn list` is reachable at the top and under `compute`: one file each, by
  // the whole path where the parent-and-name file would be shared.
  struct Case {
    const char* file;
    const char* usage;
  } cases[] = {
      {"cn_list.md", "Usage: zandrel cn list"},
      {"compute_cn_list.md", "Usage: zandrel compute cn list"},
      {"ee_install.md", "Usage: zandrel ee install"},
      {"em_ee_install.md", "Usage: zandrel em ee install"},
      // Names that meet nothing else keep the parent-and-name form.
      {"users_list.md", "Usage: zandrel iam users list"},
      {"zandrel_bootstrap.md", "Usage: zandrel bootstrap"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fs::exists(cli / c.file)) << c.file;
    EXPECT_TRUE(has(read_file(cli / c.file), c.usage)) << c.file;
  }
  EXPECT_TRUE(has(read_file(cli / "compute_cn_list.md"), "# compute_cn_list\n"));
}

TEST(Dumphelp, ManualPagesPerGroupReadBackThroughMan) {
  TempDir home, out;
  auto r = run_zandrel(home.path(), {"dumphelp", "--man", (out / "man").string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "manual pages written to"));
  for (const char* page : {"zandrel.1", "zandrel-compute.1", "zandrel-compute-cn.1", "zandrel-cn.1", "zandrel-em-ee.1",
                           "zandrel-ee.1", "zandrel-iam-users.1"})
    EXPECT_TRUE(fs::exists(out / "man" / page)) << page;
  // Hidden commands have no page.
  EXPECT_FALSE(fs::exists(out / "man" / "zandrel-dumphelp.1"));
  if (!fs::exists("/usr/bin/man")) GTEST_SKIP() << "man is not installed";
  // man renders the page without complaint, commands and options included.
  auto man = run_program({"man", "--warnings", "-l", (out / "man" / "zandrel.1").string()},
                         {.env = {{"MANWIDTH", "200"}}});
  ASSERT_EQ(man.status, 0) << man.err;
  EXPECT_EQ(man.err, "");
  for (const char* text : {"zandrel - ", "SYNOPSIS", "zandrel bootstrap", "[env var: INVENTORY]", "--project-id",
                           "compute (c)", "zandrel-compute(1)"})
    EXPECT_TRUE(has(man.out, text)) << text << "\n" << man.out.substr(0, 2000);
  auto cn = run_program({"man", "--warnings", "-l", (out / "man" / "zandrel-compute-cn.1").string()},
                        {.env = {{"MANWIDTH", "200"}}});
  ASSERT_EQ(cn.status, 0) << cn.err;
  EXPECT_EQ(cn.err, "");
  EXPECT_TRUE(has(cn.out, "zandrel compute cn list")) << cn.out;
  EXPECT_TRUE(has(cn.out, "zandrel-compute(1)")) << cn.out;
}

}  // namespace
