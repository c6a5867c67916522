// Files created new and replaced through temporary files: links at the
// names, leftovers of killed writers and live writers beside each other.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>


#include "utils/fs.hpp"
#include "utils/new_file.hpp"
#include "test_support.hpp"

using namespace zandrel;
using testing_support::TempDir;
using testing_support::read_file;
using testing_support::sorted_names;
using testing_support::write_file;

TEST(NewFile, NeverOpensWhatIsAlreadyThere) {
  TempDir tmp;
  write_file(tmp / "victim", "precious");
  fs::create_symlink(tmp / "victim", tmp / "link");
  write_file(tmp / "plain", "old");
  for (const char* name : {"link", "plain"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(create_new_file(tmp / name), std::exception);
  }
  EXPECT_EQ(read_file(tmp / "victim"), "precious");
  EXPECT_EQ(read_file(tmp / "plain"), "old");

  // A fixed temporary name that is taken is an error unless leftovers may
  // be replaced; a link there is then removed, never followed.
  EXPECT_THROW(PendingFile(tmp / "out", {.temp_name = tmp / "link"}), std::exception);
  {
    PendingFile f(tmp / "out", {.temp_name = tmp / "link", .replace_leftover = true});
    write_all(f.fd(), "new", 3, f.path());
    f.commit();
  }
  EXPECT_EQ(read_file(tmp / "out"), "new");
  EXPECT_EQ(read_file(tmp / "victim"), "precious");
}

// A killed save leaves ".<name>.<digits>.tmp" behind; the next save of the
// same file removes such leftovers, but not a file another writer is still
// writing, nor temporary files of other names.
TEST(NewFile, NextSaveRemovesLeftoversOfItsOwnNamingOnly) {
  TempDir tmp;
  const fs::path cfg = tmp / "zandrelctl.yaml";
  write_file(tmp / ".zandrelctl.yaml.1234.tmp", "killed writer");
  write_file(tmp / ".zandrelctl.yaml.99.tmp", "live writer");
  write_file(tmp / ".zandrelctl.yaml.x1.tmp", "not our naming");
  write_file(tmp / ".other.yaml.5.tmp", "another file's");
  int live = ::open((tmp / ".zandrelctl.yaml.99.tmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);

  atomic_write_file(cfg, "a: 1\n", OWNER_ONLY);
  ::close(live);

  EXPECT_EQ(read_file(cfg), "a: 1\n");
  EXPECT_EQ(fs::status(cfg).permissions(), OWNER_ONLY);
  EXPECT_EQ(sorted_names(tmp.path()), (std::vector<std::string>{".other.yaml.5.tmp", ".zandrelctl.yaml.99.tmp",
                                                         ".zandrelctl.yaml.x1.tmp", "zandrelctl.yaml"}));
}

// A writer that gives up, or is interrupted, leaves nothing.
TEST(NewFile, UncommittedFileIsRemoved) {
  TempDir tmp;
  write_file(tmp / "target", "old");
  {
    PendingFile f(tmp / "target");
    write_all(f.fd(), "half", 4, f.path());
    EXPECT_TRUE(is_pending_name(f.path().filename().string())) << f.path();
  }
  EXPECT_EQ(sorted_names(tmp.path()), (std::vector<std::string>{"target"}));
  EXPECT_EQ(read_file(tmp / "target"), "old");
}
