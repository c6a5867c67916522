// The in-process file server: what it serves, and everything it refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "repo/file_server.hpp"
#include "simulator.hpp"
#include "test_support.hpp"

using namespace zandrel;
namespace fs = std::filesystem;
using testing_support::http_request;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

struct Served {
  TempDir dir;
  TempDir outside;
  std::unique_ptr<ServedDirectory> server;
  Served() {
    write_file(dir / "zandrel-elements/inventory.json", "{\"elements\": {}}");
    write_file(dir / "zandrel-elements/core/1.0.0/images/core.qcow2", std::string(300000, 'q'));
    write_file(dir / "a b.txt", "spaced");
    write_file(outside / "secret.txt", "secret");
    fs::create_symlink(outside / "secret.txt", dir / "leak.txt");
    fs::create_symlink(outside.path(), dir / "leakdir");
    fs::create_symlink("zandrel-elements/inventory.json", dir / "inside.json");
    server = serve_directory(dir.path(), "127.0.0.1");
  }
};

}  // namespace

TEST(FileServer, ServesFilesByGetAndHead) {
  Served s;
  EXPECT_EQ(s.server->base_url(), "http://127.0.0.1:" + std::to_string(s.server->port()) + "/");
  auto get = http_request(s.server->port(), "GET", "/zandrel-elements/inventory.json");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "{\"elements\": {}}");
  EXPECT_EQ(get.headers["content-type"], "application/json");

  auto big = http_request(s.server->port(), "GET", "/zandrel-elements/core/1.0.0/images/core.qcow2?x=1");
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body, std::string(300000, 'q'));

  auto head = http_request(s.server->port(), "HEAD", "/zandrel-elements/core/1.0.0/images/core.qcow2");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], "300000");
  EXPECT_EQ(head.body, "");

  EXPECT_EQ(http_request(s.server->port(), "GET", "/a%20b.txt").body, "spaced");
  // A link that stays inside the directory is followed.
  EXPECT_EQ(http_request(s.server->port(), "GET", "/inside.json").status, 200);
}

TEST(FileServer, RefusesWhatLeavesTheDirectoryOrIsNoFile) {
  Served s;
  struct Case {
    const char* method;
    std::string target;
    int status;
  } cases[] = {
      {"GET", "/../" + s.outside.path().filename().string() + "/secret.txt", 404},
      {"GET", "/zandrel-elements/../../" + s.outside.path().filename().string() + "/secret.txt", 404},
      {"GET", "/%2e%2e/" + s.outside.path().filename().string() + "/secret.txt", 404},
      {"GET", "/%2E%2E%2f%2e%2e%2fetc%2fpasswd", 404},
      {"GET", "/zandrel-elements/%2e%2e/a%20b.txt", 404},
      {"GET", "//etc/passwd", 404},
      {"GET", "/%2fetc%2fpasswd", 404},
      {"GET", s.outside.path().string() + "/secret.txt", 404},
      {"GET", "http://127.0.0.1/etc/passwd", 404},
      {"GET", "/leak.txt", 404},
      {"GET", "/leakdir/secret.txt", 404},
      {"GET", "/", 404},
      {"GET", "/zandrel-elements/", 404},
      {"GET", "/zandrel-elements", 404},
      {"GET", "/missing.json", 404},
      {"GET", "/a%00b.txt", 404},
      {"GET", "/bad%zzescape", 404},
      {"HEAD", "/leak.txt", 404},
      {"PUT", "/new.txt", 405},
      {"DELETE", "/a%20b.txt", 405},
      {"POST", "/a%20b.txt", 405},
      {"MKCOL", "/newdir", 405},
  };
  for (const auto& c : cases) {
    auto r = http_request(s.server->port(), c.method, c.target, c.method == std::string("PUT") ? "data" : "");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << c.target;
  }
  // Nothing was written or removed.
  EXPECT_FALSE(fs::exists(s.dir / "new.txt"));
  EXPECT_FALSE(fs::exists(s.dir / "newdir"));
  EXPECT_TRUE(fs::exists(s.dir / "a b.txt"));
}

TEST(FileServer, StopsListeningWhenTheScopeEnds) {
  TempDir dir;
  write_file(dir / "f.txt", "x");
  int port = 0;
  {
    auto server = serve_directory(dir.path(), "127.0.0.1");
    port = server->port();
    EXPECT_EQ(http_request(port, "GET", "/f.txt").status, 200);
  }
  EXPECT_EQ(http_request(port, "GET", "/f.txt").status, 0);
  EXPECT_THROW(serve_directory(dir / "missing", "127.0.0.1"), std::exception);
}
