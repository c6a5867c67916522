// Build dependencies: kind recognition and fetching of every kind.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <thread>

#include "builder/dependencies.hpp"
#include "clients/http_errors.hpp"
#include "utils/process.hpp"
#include "utils/errors.hpp"
#include "test_support.hpp"
#include "utils/yaml.hpp"

using namespace zandrel;
using testing_support::TempDir;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::write_file;

namespace {

// Parses the YAML text and builds a dependency from it, with the configuration directory
// defaulting to /cfg; that default is why relative sources appear as /cfg/agent in the expected
// strings below.
std::unique_ptr<AbstractDependency> dep(const std::string& yaml, const fs::path& cfg_dir = "/cfg") {
  return make_dependency(yaml_load(yaml), cfg_dir);
}

// Lists every file and directory under root as a path relative to root, sorted so that comparisons
// do not depend on the order the directory iterator returns.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(e.path().lexically_relative(root).string());
  std::sort(out.begin(), out.end());
  return out;
}

// A local HTTP server for downloads.
class FileServer {
public:
  FileServer() {
    payload_.resize(300000);
    // Fills the payload with i * 31 % 253 so bytes vary along the file: byte 1 is 31 and byte 9 is
    // 279 % 253 = 26. A truncated or shifted download then cannot compare equal to it.
    for (size_t i = 0; i < payload_.size(); ++i) payload_[i] = static_cast<char>(i * 31 % 253);
    server_.Get("/tools/app.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(payload_, "application/octet-stream");
    });
    server_.Get("/missing.bin", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such file", "text/plain");
    });
    // Promises a megabyte, sends part of it, then drops the connection.
    server_.Get("/broken.bin", [](const httplib::Request&, httplib::Response& res) {
      // Declares a length of 1 << 20 = 1048576 bytes. The provider writes 100000 bytes at offset 0
      // and again at 100000, then returns false at offset 200000. The client sees the connection
      // end after 200000 of the promised bytes.
      res.set_content_provider(1 << 20, "application/octet-stream",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset >= 200000) return false;
                                 std::string piece(100000, 'x');
                                 sink.write(piece.data(), piece.size());
                                 return true;
                               });
    });
    // Binds a free loopback port before the listener thread starts, so url() already knows the
    // port when a test builds its first URL.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FileServer() {
    // Stops the server before joining, because the listen loop only returns after stop(); joining
    // first would block forever.
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  const std::string& payload() const { return payload_; }

private:
  httplib::Server server_;
  int port_;
  std::string payload_;
  std::thread thread_;
};

}  // namespace

// Relative sources are joined to the configuration directory, while absolute ones are kept as
// written, trailing slash included. Environment sources show the variable name, and git strings
// show the clone command that will run.
TEST(DependencyKinds, RecognitionOrderAndStringForms) {
  struct Case { const char* yaml; const char* str; } cases[] = {
      {"{path: {src: agent}, dst: /opt/agent}", "Local path -> /cfg/agent"},
      {"{path: {src: /abs/agent/}, dst: /opt/agent, exclude: [a]}", "Local path -> /abs/agent/"},
      {"{path: {env: AGENT_DIR}, dst: /opt/agent, optional: true}", "Local path from env -> AGENT_DIR"},
      {"{http: {src: 'http://h/tools/app.tar.gz'}, dst: /opt}", "URL -> http://h/tools/app.tar.gz"},
      {"{git: {src: 'https://h/agent.git'}, dst: /opt}", "Git repo -> git clone https://h/agent.git"},
      {"{git: {src: 'https://h/agent.git', branch: v2}, dst: /opt}", "Git repo -> git clone -b v2 https://h/agent.git"},
      // Both sources: the first kind that accepts it.
      {"{path: {src: agent}, http: {src: 'http://h/x'}, dst: /opt}", "Local path -> /cfg/agent"},
  };
  for (const auto& c : cases) EXPECT_EQ(dep(c.yaml)->str(), c.str) << c.yaml;
  auto d = dep("{path: {src: agent}, dst: /opt/agent}");
  EXPECT_EQ(d->img_dest(), "/opt/agent");
  // Nothing has been fetched yet, so the local path is still empty.
  EXPECT_TRUE(d->local_path().empty());

  // find_dependency returns an empty result instead of throwing for each of these: a missing dst,
  // a git entry without src, an unknown kind, a non-string src, and a YAML list.
  for (const char* bad : {"{http: {src: 'http://h/x'}}", "{git: {url: x}, dst: /opt}", "{svn: {src: x}, dst: /opt}",
                          "{path: {src: 3}, dst: /opt}", "[1, 2]"}) {
    EXPECT_FALSE(AbstractDependency::find_dependency(yaml_load(bad), "/cfg")) << bad;
  }
  // make_dependency throws where find_dependency only returns empty, and the message quotes the
  // mapping back.
  try {
    dep("{http: {src: 'http://h/x'}}");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Unable to handle dependency: {'http': {'src': 'http://h/x'}}. Unknown type.");
  }
}

TEST(DependencyKinds, SettingsAreReadWhereUsersPutThemOrRefused) {
  // exclude and optional under path: count as if given beside it.
  auto local = dep("{path: {src: agent, exclude: [logs]}, dst: /opt}");
  EXPECT_EQ(dynamic_cast<LocalPathDependency&>(*local).exclude(), std::vector<std::string>{"logs"});
  auto env = dep("{path: {env: ZT_NOT_SET_ANYWHERE, optional: true}, dst: /opt}");
  // The variable is cleared after the dependency is built, so the test relies on the environment
  // being read in fetch, not at construction.
  unsetenv("ZT_NOT_SET_ANYWHERE");
  // An optional environment path that is unset makes fetch a no-op, even with a dependencies
  // directory that does not exist.
  EXPECT_NO_THROW(env->fetch("/nonexistent/deps"));
  EXPECT_TRUE(env->local_path().empty());

  // Messages are matched as substrings, so an entry may give only the start of the expected error.
  struct Case { const char* yaml; const char* message; } cases[] = {
      {"{path: {src: a, optional: true}, dst: /o}", "'optional' applies only to a path from the environment (path.env)"},
      {"{path: {src: a}, optional: true, dst: /o}", "'optional' applies only to a path from the environment (path.env)"},
      {"{path: {env: A, exclude: [x]}, dst: /o}", "'exclude' applies only to a local path (path.src)"},
      {"{http: {src: 'http://h/x'}, exclude: [x], dst: /o}", "'exclude' applies only to a local path (path.src)"},
      {"{git: {src: 'https://h/a.git', optional: true}, dst: /o}", "'optional' applies only to a path from the environment"},
      {"{path: {src: a, exclude: [x]}, exclude: [y], dst: /o}", "'exclude' is given twice with different values"},
      {"{path: {src: a, exclude: logs}, dst: /o}", "'exclude' must be a list"},
      {"{path: {env: A, optional: 'yes'}, dst: /o}", "'optional' must be true or false"},
      {"{http: {src: 'file:///etc/passwd'}, dst: /o}", "Dependency URL file:///etc/passwd is not an http:// or https:// URL"},
      {"{http: {src: 'ftp://u:pw@h/x'}, dst: /o}", "Dependency URL ftp://u:***@h/x is not an http:// or https:// URL"},
      {"{http: {src: '/etc/passwd'}, dst: /o}", "is not an http:// or https:// URL"},
  };
  for (const auto& c : cases) {
    try {
      dep(c.yaml);
      ADD_FAILURE() << "accepted: " << c.yaml;
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.yaml << ": " << e.what();
    }
  }
  // Credentials in URLs never show in the progress lines.
  EXPECT_EQ(dep("{http: {src: 'https://u:pw@h/t/a.bin'}, dst: /o}")->str(), "URL -> https://u:***@h/t/a.bin");
  EXPECT_EQ(dep("{git: {src: 'https://u:pw@h/a.git'}, dst: /o}")->str(), "Git repo -> git clone https://u:***@h/a.git");
}

TEST(DependencyKinds, ExclusionPatterns) {
  // A leading slash anchors a pattern at the top of the tree, and a pattern without one matches at
  // any depth. Matching is case sensitive, a doubled leading slash still anchors, and a backslash
  // in the pattern matches a literal backslash in the path.
  struct Case { const char* pattern; const char* path; bool match; } cases[] = {
      {"/logs", "logs", true},       {"/logs", "sub/logs", false},  {"*.tmp", "a.tmp", true},
      {"*.tmp", "x/y/a.tmp", true},  {"*.tmp", "a.tmpl", false},    {"build/cache", "build/cache", true},
      {"?.log", "a.log", true},      {"[ab].c", "b.c", true},       {"[!ab].c", "b.c", false},
      {"*.TMP", "a.tmp", false},     {"//x", "x", true},            {"a\\b", "a\\b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(exclusion_matches(c.pattern, c.path), c.match) << c.pattern << " " << c.path;
}

TEST(LocalDependencies, DirectoryTreesFilesAndExclusions) {
  TempDir dir;
  fs::path cfg = dir / "project";
  write_file(cfg / "agent" / "bin" / "run", "#!/bin/sh\n");
  write_file(cfg / "agent" / "logs" / "old.log", "x");
  write_file(cfg / "agent" / "sub" / "logs" / "keep.log", "x");
  write_file(cfg / "agent" / "a.tmp", "x");
  write_file(cfg / "agent" / "sub" / "deep" / "b.tmp", "x");
  write_file(cfg / "single.conf", "conf");

  // /logs drops only the top-level logs directory, so sub/logs/keep.log survives; *.tmp drops
  // matches at every depth. The trailing slash in ./agent/ does not change the destination name.
  auto d = dep("{path: {src: ./agent/}, exclude: [/logs, '*.tmp'], dst: /opt/agent}", cfg);
  d->fetch(dir / "deps");
  EXPECT_EQ(d->local_path(), dir / "deps" / "agent");
  EXPECT_EQ(tree(dir / "deps" / "agent"),
            (std::vector<std::string>{"bin", "bin/run", "sub", "sub/deep", "sub/logs", "sub/logs/keep.log"}));
  // A reused dependencies directory: the tree is not copied over itself.
  EXPECT_THROW(d->fetch(dir / "deps"), ValueError);

  // The pattern '*' would match everything, yet a single-file source is still copied, as the next
  // two checks confirm.
  auto file = dep("{path: {src: single.conf}, exclude: ['*'], dst: /etc/x.conf}", cfg);
  file->fetch(dir / "deps");
  EXPECT_EQ(read_file(dir / "deps" / "single.conf"), "conf");
  EXPECT_EQ(file->local_path(), dir / "deps" / "single.conf");

  auto missing = dep("{path: {src: nothing}, dst: /x}", cfg);
  // A missing source is only detected when fetching, not when the dependency is created.
  EXPECT_THROW(missing->fetch(dir / "deps"), FileNotFoundError);
}

TEST(LocalDependencies, PathsFromTheEnvironment) {
  TempDir dir;
  write_file(dir / "tree" / "f.txt", "from env");
  write_file(dir / "tree" / "x.tmp", "no exclusions here");
  unsetenv("ZANDREL_TEST_DEP");
  auto optional = dep("{path: {env: ZANDREL_TEST_DEP}, dst: /x, optional: true}", dir.path());
  optional->fetch(dir / "deps");
  // An unset optional variable leaves the local path empty, so callers can tell that nothing was
  // fetched.
  EXPECT_TRUE(optional->local_path().empty());

  auto required = dep("{path: {env: ZANDREL_TEST_DEP}, dst: /x}", dir.path());
  try {
    required->fetch(dir / "deps");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Environment variable ZANDREL_TEST_DEP not found");
  }
  setenv("ZANDREL_TEST_DEP", "does/not/exist", 1);
  // A variable naming a path that does not exist raises ValueError here, whereas a missing
  // path.src raises FileNotFoundError.
  EXPECT_THROW(required->fetch(dir / "deps"), ValueError);
  setenv("ZANDREL_TEST_DEP", "tree", 1);  // relative to the configuration directory
  required->fetch(dir / "deps");
  EXPECT_EQ(tree(dir / "deps" / "tree"), (std::vector<std::string>{"f.txt", "x.tmp"}));
  // Clears the variable so it does not leak into other tests in the same process.
  unsetenv("ZANDREL_TEST_DEP");
}

TEST(HttpDependencies, DownloadsAndFailures) {
  TempDir dir;
  FileServer server;
  auto d = dep("{http: {src: '" + server.url("/tools/app.tar.gz") + "'}, dst: /opt/app.tar.gz}");
  d->fetch(dir / "deps");
  // The downloaded file is named after the last segment of the URL path.
  EXPECT_EQ(d->local_path(), dir / "deps" / "app.tar.gz");
  EXPECT_EQ(read_file(dir / "deps" / "app.tar.gz"), server.payload());

  auto missing = dep("{http: {src: '" + server.url("/missing.bin") + "'}, dst: /x}");
  try {
    missing->fetch(dir / "deps");
    FAIL();
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.status(), 404);
    EXPECT_EQ(e.body(), "no such file");
  }
  auto broken = dep("{http: {src: '" + server.url("/broken.bin") + "'}, dst: /x}");
  // A body that ends before its announced length is reported as a transport error, not as a short
  // file.
  EXPECT_THROW(broken->fetch(dir / "deps"), TransportError);
  // Nothing but the one good download is left behind.
  EXPECT_EQ(tree(dir / "deps"), std::vector<std::string>{"app.tar.gz"});

  auto no_name = dep("{http: {src: '" + server.url("/tools/") + "'}, dst: /x}");
  // A URL ending in a slash has no last segment to name the file after, so fetching it fails.
  EXPECT_THROW(no_name->fetch(dir / "deps"), ValueError);
}

TEST(GitDependencies, ClonesLocalRepositories) {
  TempDir dir;
  fs::path src = dir / "src" / "agent.git";
  testing_support::RunOptions opts;
  // Setting HOME to the temporary directory and disabling system config keeps git away from
  // machine settings. The author and committer variables let commits succeed without any
  // configured identity.
  opts.env = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"HOME", dir.path().string()}, {"GIT_AUTHOR_NAME", "t"},
              {"GIT_AUTHOR_EMAIL", "t@example.invalid"}, {"GIT_COMMITTER_NAME", "t"},
              {"GIT_COMMITTER_EMAIL", "t@example.invalid"}};
  // Prefixes each command with git -C so it runs inside the source repository. An ASSERT inside
  // this void lambda only returns from the lambda, so later steps still run after a failure.
  auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", src.string()});
    auto r = run_program(args, opts);
    ASSERT_EQ(r.status, 0) << r.err;
  };
  fs::create_directories(src);
  git({"init", "-q", "-b", "main"});
  write_file(src / "README", "main branch\n");
  git({"add", "README"});
  git({"commit", "-q", "-m", "first"});
  git({"checkout", "-q", "-b", "v2"});
  write_file(src / "README", "v2 branch\n");
  git({"commit", "-q", "-am", "second"});
  // Returns to main so that a clone without a branch checks out the main README.
  git({"checkout", "-q", "main"});

  auto plain = dep("{git: {src: '" + src.string() + "'}, dst: /opt/agent}");
  plain->fetch(dir / "deps");
  // The clone directory is the repository name with the .git suffix removed.
  EXPECT_EQ(plain->local_path(), dir / "deps" / "agent");
  EXPECT_EQ(read_file(dir / "deps" / "agent" / "README"), "main branch\n");

  auto branch = dep("{git: {src: 'file://" + src.string() + "/', branch: v2}, dst: /opt/agent}");
  branch->fetch(dir / "deps2");
  EXPECT_EQ(read_file(dir / "deps2" / "agent" / "README"), "v2 branch\n");

  auto unknown = dep("{git: {src: '" + (dir / "nope.git").string() + "'}, dst: /x}");
  EXPECT_THROW(unknown->fetch(dir / "deps3"), RunException);
  // A failed clone leaves no partial directory behind.
  EXPECT_FALSE(fs::exists(dir / "deps3" / "nope"));
}
