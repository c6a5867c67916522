// get_project_version on real repositories made with the git tool.
#include "git/project_version.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <stdexcept>

#include "utils/errors.hpp"
#include "git_repo.hpp"
#include "test_support.hpp"

using namespace zandrel;
using namespace testing_support;

namespace {

std::string version_of(const GitRepo& repo, const std::vector<std::string>& rc_branches = RC_BRANCHES,
                       const StartVersion& start = {}) {
  return get_project_version(repo.path(), rc_branches, start);
}

}  // namespace

TEST(ProjectVersion, PathChecks) {
  TempDir dir;
  try {
    get_project_version(dir / "missing");
    FAIL() << "no error";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "File " + (dir / "missing").string() + " not found");
  }
  write_file(dir / "file.txt", "x");
  try {
    get_project_version(dir / "file.txt");
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "Path " + (dir / "file.txt").string() + " is not a directory");
  }
  fs::create_directories(dir / "plain");
  try {
    get_project_version(dir / "plain");
    FAIL() << "no error";
  } catch (const ZandrelException& e) {
    EXPECT_NE(std::string(e.what()).find("not a git repository"), std::string::npos) << e.what();
  }
}

TEST(ProjectVersion, RepositoryWithoutCommits) {
  GitRepo repo;
  EXPECT_THROW(version_of(repo), ZandrelException);
}

TEST(ProjectVersion, UntaggedHistoryStartsAtStartVersion) {
  // The stamp is UTC whatever the local zone of the caller.
  const char* old_tz = std::getenv("TZ");
  const std::optional<std::string> saved_tz = old_tz ? std::optional<std::string>(old_tz) : std::nullopt;
  setenv("TZ", "America/Los_Angeles", 1);
  tzset();
  struct RestoreTz {
    std::optional<std::string> tz;
    ~RestoreTz() {
      if (tz) setenv("TZ", tz->c_str(), 1); else unsetenv("TZ");
      tzset();
    }
  } restore{saved_tz};

  GitRepo repo;
  // 23:30 at +05:00 is 18:30 UTC the same day; 01:15 at +03:00 is the day before.
  repo.commit("one", "2024-03-05T23:30:00+05:00");
  EXPECT_EQ(version_of(repo), "0.0.1-rc+20240305183000." + repo.head().substr(0, 8));
  repo.commit("two", "2024-03-06T01:15:09+03:00");
  EXPECT_EQ(version_of(repo), "0.0.1-rc+20240305221509." + repo.head().substr(0, 8));
  EXPECT_EQ(version_of(repo), "0.0.1-rc+" + repo.label());
  EXPECT_EQ(version_of(repo, RC_BRANCHES, {2, 7, 9}), "2.7.10-rc+" + repo.label());
}

TEST(ProjectVersion, TagOnHeadIsReturnedAsItIs) {
  GitRepo repo;
  repo.commit("one");
  repo.git({"tag", "1.4.0-rc1"});
  repo.git({"tag", "1.4.0"});
  repo.git({"tag", "1.3.9"});
  repo.git({"tag", "zzz-not-a-version"});
  EXPECT_EQ(version_of(repo), "1.4.0");

  repo.commit("two");
  repo.git({"tag", "alpha"});
  repo.git({"tag", "beta"});
  EXPECT_EQ(version_of(repo), "beta");  // no versions: highest as text

  repo.commit("three");
  repo.git({"tag", "v2.0.0"});  // not checked for the format when on HEAD
  EXPECT_EQ(version_of(repo), "v2.0.0");
  repo.git({"tag", "-a", "-m", "release", "2.0.0"});
  EXPECT_EQ(version_of(repo), "2.0.0");  // equal versions: the name that sorts first
}

TEST(ProjectVersion, NearestTagAndBranches) {
  GitRepo repo;
  repo.commit("base");
  repo.git({"tag", "1.4.0"});
  repo.commit("a");
  repo.commit("b");
  repo.commit("c");
  EXPECT_EQ(version_of(repo), "1.4.1-rc+" + repo.label());

  repo.git({"checkout", "-q", "-b", "feature"});
  EXPECT_EQ(version_of(repo), "1.4.1-dev+" + repo.label());
  repo.git({"checkout", "-q", "--detach"});
  EXPECT_EQ(version_of(repo), "1.4.1-dev+" + repo.label());
  repo.git({"checkout", "-q", "-b", "master"});
  EXPECT_EQ(version_of(repo), "1.4.1-rc+" + repo.label());

  // Branch list given by the caller.
  repo.git({"checkout", "-q", "-b", "release/1.4"});
  EXPECT_EQ(version_of(repo, {"release/1.4"}), "1.4.1-rc+" + repo.label());
  EXPECT_EQ(version_of(repo, {"main"}), "1.4.1-dev+" + repo.label());
}

TEST(ProjectVersion, NearestTagWinsOverHigherOlderTag) {
  GitRepo repo;
  repo.commit("one");
  repo.git({"tag", "3.0.0"});
  repo.commit("two");
  repo.git({"tag", "-a", "-m", "annotated", "0.9.0"});
  repo.commit("three");
  EXPECT_EQ(version_of(repo), "0.9.1-rc+" + repo.label());
  // Same answer once the tags live in packed-refs with their peeled ids.
  repo.git({"pack-refs", "--all"});
  EXPECT_EQ(version_of(repo), "0.9.1-rc+" + repo.label());
  // Numbers are read as numbers.
  repo.git({"tag", "-d", "0.9.0"});
  repo.git({"tag", "09.010.0099", "HEAD~"});
  EXPECT_EQ(version_of(repo), "9.10.100-rc+" + repo.label());
}

TEST(ProjectVersion, NearestTagMustBeMajorMinorPatch) {
  for (const std::string tag : {"v1.4.0", "1.4", "1.4.0.1", "1.4.0-rc1", "release", "1.-4.0", "1.4.x"}) {
    SCOPED_TRACE(tag);
    GitRepo repo;
    repo.commit("one");
    repo.git({"tag", tag});
    repo.commit("two");
    try {
      version_of(repo);
      FAIL() << "no error";
    } catch (const ZandrelException& e) {
      EXPECT_EQ(std::string(e.what()),
                "Invalid format for tag " + tag + ", expected major.minor.patch version format");
    }
  }
}

TEST(ProjectVersion, WellFormedTagPreferredOnTheNearestCommit) {
  GitRepo repo;
  repo.commit("one");
  repo.git({"tag", "v1.4.0"});
  repo.git({"tag", "1.4.0"});
  repo.git({"tag", "nightly"});
  repo.commit("two");
  EXPECT_EQ(version_of(repo), "1.4.1-rc+" + repo.label());
}

TEST(ProjectVersion, LooksBackAtMostOneHundredCommits) {
  GitRepo repo;
  repo.commit("root", "2020-01-01T00:00:00+00:00");
  repo.git({"tag", "1.0.0"});
  const auto ids = repo.bulk_commits(100, 1700000000);
  // HEAD counts as the first of the hundred: the tag on ids[0] is the 100th.
  repo.git({"tag", "2.0.0", ids[0]});
  EXPECT_EQ(version_of(repo), "2.0.1-rc+" + repo.label());
  repo.git({"tag", "-d", "2.0.0"});
  repo.git({"tag", "3.0.0", ids[1]});
  EXPECT_EQ(version_of(repo), "3.0.1-rc+" + repo.label());
  // 1.0.0 sits 101 commits back: out of reach.
  repo.git({"tag", "-d", "3.0.0"});
  EXPECT_EQ(version_of(repo), "0.0.1-rc+" + repo.label());
  EXPECT_EQ(version_of(repo, RC_BRANCHES, {1, 2, 3}), "1.2.4-rc+" + repo.label());
}

TEST(ProjectVersion, WalkFollowsGitsNewestFirstOrderThroughMerges) {
  // Committer dates (January 2024) in brackets:
  //   main:  root[1] - q[2] tag 5.0.0 - p1[5] ---- merge[6] = HEAD
  //   side:     \- r[3] tag 2.0.0 - p2[4] -----/
  // Newest first visits merge, p1, p2, r: the side branch's tag is nearer
  // than q, although q is the first parent's parent.
  GitRepo repo;
  repo.commit("root", "2024-01-01T00:00:00+00:00");
  repo.git({"checkout", "-q", "-b", "side"});
  repo.commit("r", "2024-01-03T00:00:00+00:00");
  repo.git({"tag", "2.0.0"});
  repo.commit("p2", "2024-01-04T00:00:00+00:00");
  repo.git({"checkout", "-q", "main"});
  repo.commit("q", "2024-01-02T00:00:00+00:00");
  repo.git({"tag", "5.0.0"});
  repo.commit("p1", "2024-01-05T00:00:00+00:00");
  repo.git({"merge", "-q", "--no-ff", "-m", "merge", "side"},
           {{"GIT_COMMITTER_DATE", "2024-01-06T00:00:00+00:00"}});

  // The first tagged commit in git's own listing.
  std::string expected_tag;
  std::istringstream list(repo.git({"rev-list", "--max-count=100", "HEAD"}));
  for (std::string id; expected_tag.empty() && std::getline(list, id);)
    expected_tag = repo.git({"tag", "--points-at", id});
  ASSERT_EQ(expected_tag, "2.0.0");
  EXPECT_EQ(version_of(repo), "2.0.1-rc+" + repo.label());
}

TEST(ProjectVersion, SubfolderOfAWorkingTree) {
  GitRepo repo;
  repo.commit("one");
  repo.git({"tag", "1.0.0"});
  repo.commit("two");
  fs::create_directories(repo.path() / "element" / "src");
  EXPECT_EQ(get_project_version(repo.path() / "element" / "src"), "1.0.1-rc+" + repo.label());
}
