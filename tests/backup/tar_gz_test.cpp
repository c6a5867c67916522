// Run directories compressed into .tar.gz, read back with the real tar and
// gzip.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <random>

#include "backup/tar_gz.hpp"
#include "utils/gzip_stream.hpp"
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
  // 3 MiB + 5 random bytes, 2 MiB of zeros and a short tail: one long incompressible part, one
  // long compressible part, and a total length that is no multiple of 512.
  write_file(run / "vm-1" / "disk.qcow2", random + std::string(2 << 20, '\0') + "tail");
  write_file(run / "vm-1" / "empty", "");
  // 120 characters exceed the 100-byte name field of a classic tar header, so this member needs an
  // extended name record.
  std::string long_name(120, 'n');
  write_file(run / "vm-2" / long_name, "long");
  // A relative symlink, which must be stored as a link; diff --no-dereference compares link
  // targets, not the contents behind them.
  fs::create_symlink("domain.xml", run / "vm-1" / "link");

  fs::path out = compress_dir(run, tmp / "backups");
  EXPECT_EQ(out, tmp / "backups" / "2026-01-31-02-00-00.tar.gz");
  // The archive is written under a ".part" name and renamed once complete, so no ".part" file
  // remains.
  EXPECT_FALSE(fs::exists(tmp / "backups" / "2026-01-31-02-00-00.tar.gz.part"));
  auto t = run_program({"gzip", "-t", out.string()});
  EXPECT_EQ(t.status, 0) << t.err;

  auto list = run_program({"tar", "-tzf", out.string()});
  ASSERT_EQ(list.status, 0) << list.err;
  // Members are relative to the run directory with a "./" prefix, directories end in '/', and
  // entries within each directory come in name order.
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
  // A trailing slash still gives the base name "run", and the missing output directory new/out is
  // created.
  EXPECT_EQ(compress_dir(tmp / "run/", tmp / "new" / "out"), tmp / "new" / "out" / "run.tar.gz");
  // A missing source throws and leaves no archive behind.
  EXPECT_THROW(compress_dir(tmp / "missing", tmp.path()), std::exception);
  EXPECT_FALSE(fs::exists(tmp / "missing.tar.gz"));
  // "zip" as the third argument is refused.
  EXPECT_THROW(compress_dir(tmp / "run", tmp.path(), "zip"), std::exception);
}

// An archive built member by member: members in the order they come, and a
// member whose content fails (an exception, or fewer bytes than announced)
// is taken back out whole, so the archive stays readable.
TEST(TarGzStream, MembersInOrderAndFailedOnesTakenOut) {
  TempDir tmp;
  fs::path run = tmp / "backups" / "run";
  write_file(run / "vm" / "b.txt", "second");
  std::mt19937 rng(3);
  std::string big(3 << 20, '\0');
  for (auto& c : big) c = static_cast<char>(rng());
  // The lstat result for b.txt supplies the header metadata of every add_data member below.
  struct stat meta {};
  ASSERT_EQ(::lstat((run / "vm" / "b.txt").c_str(), &meta), 0);
  {
    TarGzStream archive(run, tmp / "backups");
    // The ".part" file exists from construction on.
    EXPECT_TRUE(fs::exists(tmp / "backups" / "run.tar.gz.part"));
    archive.add_directory("./vm", run / "vm");
    archive.add_file("./vm/b.txt", run / "vm" / "b.txt");
    // The callback writes half of the announced size and then throws; the same runtime_error
    // reaches the caller, and the partial member is removed from the archive.
    EXPECT_THROW(archive.add_data("./vm/broken", meta, big.size(),
                                  [&](GzipWriter& gz) {
                                    gz.write(big.data(), big.size() / 2);
                                    throw std::runtime_error("read error");
                                  }),
                 std::runtime_error);
    // Writing 3 bytes against 10 announced is also an error, and that member is taken out as well.
    EXPECT_THROW(archive.add_data("./vm/short", meta, 10, [&](GzipWriter& gz) { gz.write("abc", 3); }), std::exception);
    // After both failures the archive is still usable for further members.
    EXPECT_FALSE(archive.broken());
    archive.add_data("./vm/a.bin", meta, big.size(), [&](GzipWriter& gz) { gz.write(big.data(), big.size()); });
    // commit renames the ".part" file to the final name; without a commit the destructor discards
    // it, as the block below shows.
    archive.commit();
  }
  fs::path out = tmp / "backups" / "run.tar.gz";
  EXPECT_FALSE(fs::exists(tmp / "backups" / "run.tar.gz.part"));
  auto list = run_program({"tar", "-tzf", out.string()});
  ASSERT_EQ(list.status, 0) << list.err;
  // "./" comes first although no call added it; broken and short are absent, and the remaining
  // members keep the order of the calls rather than name order.
  EXPECT_EQ(list.out, "./\n./vm/\n./vm/b.txt\n./vm/a.bin\n");
  fs::create_directories(tmp / "x");
  ASSERT_EQ(run_program({"tar", "-xzf", out.string(), "-C", (tmp / "x").string()}).status, 0);
  EXPECT_EQ(read_file(tmp / "x" / "vm" / "b.txt"), "second");
  EXPECT_EQ(read_file(tmp / "x" / "vm" / "a.bin"), big);

  // Never committed: nothing is left under either name.
  { TarGzStream abandoned(run, tmp / "other"); }
  // Construction created the output directory, and destruction without a commit removed its
  // ".part" file, so the directory is empty.
  EXPECT_TRUE(fs::is_empty(tmp / "other"));
}
