// Run directories compressed into .tar.gz, read back with the real tar and
// gzip.
#include <gtest/gtest.h>

#include <random>

#include "backup/tar_gz.hpp"
#include "test_support.hpp"

using namespace zandrel;
using testing_support::TempDir;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::write_file;

TEST(CompressDir, StandardArchiveWithRelativeMembers) {
  TempDir tmp;
  fs::path run = tmp / "backups" / "2026-01-31-02-00-00";
  std::mt19937 rng(9);
  std::string random(3 * (1 << 20) + 5, '\0');
  for (auto& c : random) c = static_cast<char>(rng());
  write_file(run / "vm-1" / "domain.xml", "<domain/>");
  write_file(run / "vm-1" / "disk.qcow2", random + std::string(2 << 20, '\0') + "tail");
  write_file(run / "vm-1" / "empty", "");
  std::string long_name(120, 'n');
  write_file(run / "vm-2" / long_name, "long");
  fs::create_symlink("domain.xml", run / "vm-1" / "link");

  fs::path out = compress_dir(run, tmp / "backups");
  EXPECT_EQ(out, tmp / "backups" / "2026-01-31-02-00-00.tar.gz");
  EXPECT_FALSE(fs::exists(tmp / "backups" / "2026-01-31-02-00-00.tar.gz.part"));
  auto t = run_program({"gzip", "-t", out.string()});
  EXPECT_EQ(t.status, 0) << t.err;

  auto list = run_program({"tar", "-tzf", out.string()});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "./\n./vm-1/\n./vm-1/disk.qcow2\n./vm-1/domain.xml\n./vm-1/empty\n./vm-1/link\n./vm-2/\n./vm-2/" +
                          long_name + "\n");

  fs::create_directories(tmp / "x");
  auto x = run_program({"tar", "-xzf", out.string(), "-C", (tmp / "x").string()});
  ASSERT_EQ(x.status, 0) << x.err;
  auto diff = run_program({"diff", "-r", "--no-dereference", run.string(), (tmp / "x").string()});
  EXPECT_EQ(diff.status, 0) << diff.out;
}

TEST(CompressDir, OutputDirectoryAndFailures) {
  TempDir tmp;
  write_file(tmp / "run" / "a", "a");
  EXPECT_EQ(compress_dir(tmp / "run/", tmp / "new" / "out"), tmp / "new" / "out" / "run.tar.gz");
  EXPECT_THROW(compress_dir(tmp / "missing", tmp.path()), std::exception);
  EXPECT_FALSE(fs::exists(tmp / "missing.tar.gz"));
  EXPECT_THROW(compress_dir(tmp / "run", tmp.path(), "zip"), std::exception);
}
