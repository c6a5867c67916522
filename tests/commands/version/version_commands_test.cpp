// `version` and `latest` through the real binary (the release check prints
// on the process's own output); `get-version` in process.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <regex>
#include <thread>

#include "git_repo.hpp"
#include "release_server.hpp"
#include "run_cli.hpp"
#include "test_support.hpp"

using namespace testing_support;

namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The version written in the top build file, the one place it is set.
std::string build_file_version() {
  // Takes the digits and dots after "project(zandrel VERSION". For "project(zandrel VERSION 1.2.3
  // LANGUAGES CXX)" it returns "1.2.3". With no match it returns "?", so every comparison against
  // the binary fails.
  std::smatch m;
  std::string text = read_file(source_dir() / "CMakeLists.txt");
  if (!std::regex_search(text, m, std::regex(R"(project\s*\(\s*zandrel\s+VERSION\s+([0-9.]+))"))) return "?";
  return m[1];
}

RunResult zandrel_in(const TempDir& home, const std::vector<std::string>& args, const std::string& releases_url = "") {
  RunOptions o;
  if (!releases_url.empty()) o.env["ZANDREL_RELEASES_URL"] = releases_url;
  o.env["ZANDREL_REPO_BASE_URL"] = "https://repo.example";
  return run_zandrel(home.path(), args, o);
}

// Runs the command inside the test process rather than as the built binary.
RunResult in_process(const TempDir& home, const std::vector<std::string>& args) {
  return run_zandrel_in_process(home.path(), args);
}

}  // namespace

TEST(VersionCommand, PrintsTheBuildVersion) {
  TempDir home;
  auto r = zandrel_in(home, {"version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, build_file_version() + "\n");
  EXPECT_EQ(r.err, "");  // no missing-configuration notice either
  // Printing the version creates no configuration folder in the home.
  EXPECT_FALSE(fs::exists(home / ".zandrel"));
}

TEST(LatestCommand, ComparesWithTheNewestRelease) {
  TempDir home;
  const std::string version = build_file_version();
  // A tag of v99.0.0 is newer than the build version, so the first run reports an update. Each run
  // makes one request to the server.
  ReleaseServer srv("v99.0.0");
  auto r = zandrel_in(home, {"latest"}, srv.url());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "New version available: v99.0.0 (current: " + version +
                       ") Update by:\ncurl -fsSL https://repo.example/install.sh | sh\n");
  EXPECT_EQ(srv.requests, 1);

  // A tag equal to "v" plus the build version counts as current.
  srv.tag = "v" + version;
  r = zandrel_in(home, {"latest"}, srv.url());
  EXPECT_EQ(r.out, "You are using the latest version: " + version + "\n");
  EXPECT_EQ(srv.requests, 2);
  // The command neither reads nor writes the time of the last check.
  EXPECT_FALSE(fs::exists(home / ".zandrel" / "zandrelctl.last_version_check"));

  // A failing release server is reported on stdout, but the status stays 0.
  srv.status = 503;
  r = zandrel_in(home, {"latest"}, srv.url());
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("Failed to check for the latest version on GitHub: ")) << r.out;
}

TEST(LatestCommand, ReusesTheStartUpCheck) {
  TempDir home;
  const std::string version = build_file_version();
  // The release 0.0.1 is older than the build version.
  ReleaseServer srv("0.0.1");
  // The start-up check runs (due, turned on) and finds nothing newer: one request.
  auto r = zandrel_in(home, {"--check-updates", "latest"}, srv.url());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "You are using the latest version: " + version + "\n");
  // Only one request is made for both the start-up check and the command. This shows the command
  // reuses the start-up result.
  EXPECT_EQ(srv.requests, 1);
  // Within the hour no start-up check runs, so the command asks itself.
  r = zandrel_in(home, {"--check-updates", "latest"}, srv.url());
  EXPECT_EQ(r.out, "You are using the latest version: " + version + "\n");
  EXPECT_EQ(srv.requests, 2);
}

TEST(GetVersionCommand, TagsBranchesAndDetachedHead) {
  TempDir home;
  GitRepo repo;
  auto get = [&] { return in_process(home, {"get-version", repo.path().string()}); };

  // A single untagged commit gives 0.0.1-rc plus the label.
  repo.commit("one");
  auto r = get();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "0.0.1-rc+" + repo.label() + "\n");

  repo.git({"tag", "1.4.0-rc1"});
  // Both tags sit on the same commit: the annotated 1.4.0 and the pre-release 1.4.0-rc1. The
  // result is plain "1.4.0".
  repo.git({"tag", "-a", "-m", "release", "1.4.0"});
  EXPECT_EQ(get().out, "1.4.0\n");

  repo.commit("two");
  repo.commit("three");
  repo.commit("four");
  // Commits after the 1.4.0 tag bump the patch to 1.4.1. The label has fourteen digits, a dot and
  // eight hex digits.
  EXPECT_EQ(get().out, "1.4.1-rc+" + repo.label() + "\n");
  std::regex shape(R"(1\.4\.1-rc\+\d{14}\.[0-9a-f]{8}\n)");
  EXPECT_TRUE(std::regex_match(get().out, shape));

  repo.git({"checkout", "-q", "-b", "feature/x"});
  // Other branches give -dev, and so does a detached HEAD. A branch named master gives -rc again.
  EXPECT_EQ(get().out, "1.4.1-dev+" + repo.label() + "\n");
  repo.git({"checkout", "-q", "--detach", "HEAD~1"});
  EXPECT_EQ(get().out, "1.4.1-dev+" + repo.label() + "\n");
  repo.git({"checkout", "-q", "-b", "master"});
  EXPECT_EQ(get().out, "1.4.1-rc+" + repo.label() + "\n");

  // A relative path, from inside the project.
  RunOptions o;
  o.cwd = repo.path();
  // "." resolves against the working folder set in o.cwd.
  r = run_zandrel_in_process(home.path(), {"get-version", "."}, o);
  EXPECT_EQ(r.out, "1.4.1-rc+" + repo.label() + "\n");
}

TEST(GetVersionCommand, Failures) {
  TempDir home;
  GitRepo repo;
  repo.commit("one");
  repo.git({"tag", "v1.4.0"});
  repo.commit("two");
  struct Case { fs::path path; std::string out; } cases[] = {
      {repo.path(), "Error: Invalid format for tag v1.4.0, expected major.minor.patch version format\n"},
      {home / "missing", "Error: File " + (home / "missing").string() + " not found\n"},
      {repo.path() / ".git" / "HEAD", "Error: Path " + (repo.path() / ".git" / "HEAD").string() + " is not a directory\n"},
  };
  for (const auto& c : cases) {
    auto r = in_process(home, {"get-version", c.path.string()});
    EXPECT_EQ(r.status, 1) << c.path;
    EXPECT_EQ(r.out, c.out);
  }
  // A folder outside any working tree: git's own error.
  fs::create_directories(home / "plain");
  auto r = in_process(home, {"get-version", (home / "plain").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("Error: ")) << r.out;
  EXPECT_TRUE(contains(r.out, "repository")) << r.out;
  // The folder is required.
  r = in_process(home, {"get-version"});
  // A missing folder argument is a usage error with status 2, reported on stderr.
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "Missing argument 'ELEMENT_DIR'.")) << r.err;
}
