// Disk copies keep their holes and their bytes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/sparse_copy.hpp"
#include "test_support.hpp"

using namespace zandrel;
using testing_support::TempDir;
using testing_support::read_file;
using testing_support::write_file;

TEST(SparseCopy, KeepsHolesAndBytes) {
  TempDir tmp;
  fs::path src = tmp / "disk.qcow2";
  {
    int fd = ::open(src.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 64 << 20), 0);
    std::string data(1 << 20, 'd');
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(::pwrite(fd, "end", 3, (32 << 20) + 5), 3);
    ::close(fd);
  }
  copy_file_sparse(src, tmp / "copy");
  EXPECT_EQ(read_file(tmp / "copy"), read_file(src));
  struct stat a {}, b {};
  ::stat(src.c_str(), &a);
  ::stat((tmp / "copy").c_str(), &b);
  EXPECT_LE(b.st_blocks, a.st_blocks + 64) << "holes were filled";
  EXPECT_FALSE(fs::exists(tmp / "copy.tmp"));

  write_file(tmp / "empty", "");
  copy_file_sparse(tmp / "empty", tmp / "empty2");
  EXPECT_EQ(fs::file_size(tmp / "empty2"), 0u);

  EXPECT_THROW(copy_file_sparse(tmp / "missing", tmp / "m"), std::exception);
  EXPECT_FALSE(fs::exists(tmp / "m"));
  EXPECT_FALSE(fs::exists(tmp / "m.tmp"));
}
