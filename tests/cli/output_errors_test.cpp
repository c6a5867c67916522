// Standard output that can't be written: a reader that stops early
// (`zandrel ... | head -1`) ends the run quietly, as git does; any other
// write failure is an error, never a success.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "realm_home.hpp"
#include "test_support.hpp"

using namespace testing_support;

TEST(OutputErrors, ListingPipedIntoHeadEndsQuietly) {
  RealmHome realm;
  std::string seed = "users:\n";
  for (int i = 0; i < 3000; ++i)
    seed += "  - {username: user" + std::to_string(i) + ", password: p, email: user" + std::to_string(i) +
            "@example.com, first_name: First, last_name: Last}\n";
  realm.sim().seed(seed);

  // zandrel iam users list | head -1, with the exit of zandrel itself seen.
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  int err = ::open((realm.dir() / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(err, 0);
  pid_t pid = start_program({zandrel_binary().string(), "iam", "users", "list"}, out[1], err,
                            {{"HOME", realm.home().string()},
                             {"NO_COLOR", "1"},
                             {"ZANDREL_DATA_DIR", (source_dir() / "data").string()}});
  ::close(out[1]);
  ::close(err);
  std::string first;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') first += c;
  ::close(out[0]);
  EXPECT_FALSE(first.empty());

  int st = 0;
  auto start = std::chrono::steady_clock::now();
  while (::waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(30)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      FAIL() << "still running after its reader left";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << WTERMSIG(st);
  EXPECT_EQ(WEXITSTATUS(st), 141);
  EXPECT_EQ(read_file(realm.dir() / "stderr"), "");
}

TEST(OutputErrors, OutputThatCannotBeWrittenFailsTheRun) {
  TempDir home;
  auto r = run_program({"sh", "-c", "\"$0\" --help >/dev/full", zandrel_binary().string()},
                       {.env = {{"HOME", home.path().string()}}});
  EXPECT_EQ(r.status, 1);
  // The reason is known only when the last flush is the one that failed.
  EXPECT_EQ(r.err.rfind("Error: cannot write the output", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}
