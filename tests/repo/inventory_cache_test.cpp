// Element versions downloaded from a real nginx into the inventory cache:
// once, then from the cache; failures that leave nothing behind; remote
// inventories that try to write outside the cache; and what is shown.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <regex>

#include "clients/http.hpp"
#include "nginx_autoindex.hpp"
#include "raw_server.hpp"
#include "repo/inventory_cache.hpp"
#include "test_support.hpp"
#include "utils/errors.hpp"

using namespace zandrel;
using testing_support::AutoindexNginx;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

namespace fs = std::filesystem;

// Records what a download run shows.
struct Recorder : DownloadProgress {
  // One entry per callback in call order. file_progress is not overridden, so progress ticks never
  // show up in events.
  std::vector<std::string> events;
  void note(const std::string& t) override { events.push_back("note " + t); }
  void begin_status(const std::string& t) override { events.push_back("status " + t); }
  void file_cached(const std::string& f) override { events.push_back("cached " + f); }
  void file_started(const std::string& f) override { events.push_back("start " + f); }
  void file_finished(bool complete) override { events.push_back(complete ? "done" : "failed"); }
};

class InventoryCache : public ::testing::Test {
protected:
  // Each test gets a fresh served tree, cache and nginx. The image is 300000 bytes so that it
  // exceeds the 64 KiB file-size limit in AWriteFailureRemovesThePartialFile. core.raw.zst is
  // listed first but is not a qcow2, and it is expected never to be fetched. The config name
  // contains a space.
  void SetUp() override {
    version_dir = served / "zandrel-elements/core/0.0.6";
    write_file(version_dir / "images/core.qcow2", std::string(300000, 'q'));
    write_file(version_dir / "images/core.raw.zst", "zstd image, never fetched");
    write_file(version_dir / "manifests/core.yaml", "name: core\n");
    write_file(version_dir / "configs/a b.conf", "spaced = yes\n");
    publish(R"({"name": "core", "version": "0.0.6", "index": {},
                "images": ["core.raw.zst", "core.qcow2"], "manifests": ["core.yaml"],
                "configs": ["a b.conf"], "templates": []})");
    // Started after the files exist, so the first listing already sees them.
    nginx = std::make_unique<AutoindexNginx>(served.path());
  }
  void publish(const std::string& inventory) { write_file(version_dir / "inventory.json", inventory); }
  // Downloads into the test's cache; rec may be null when the events are not checked.
  ElementInventory fetch(const std::string& url, Recorder* rec = nullptr) {
    InventoryDownloadOptions o;
    o.cache_root = cache.path();
    o.progress = rec;
    return get_element_inventory_from_url(url, o);
  }
  // The cached copy sits under the cache root at the same path the URL has on the server.
  fs::path cached_version() const { return cache / "zandrel-elements/core/0.0.6"; }
  std::string url(const std::string& rest = "") const { return nginx->url("/zandrel-elements/core/0.0.6/" + rest); }

  TempDir served, cache;
  fs::path version_dir;
  std::unique_ptr<AutoindexNginx> nginx;
};

TEST_F(InventoryCache, DownloadsAVersionOnceAndThenServesItFromTheCache) {
  Recorder first;
  auto inv = fetch(url(), &first);
  EXPECT_EQ(inv.name(), "core");
  EXPECT_EQ(inv.version(), "0.0.6");
  const auto dir = cached_version();
  // Only the qcow2 image is kept, and the inventory now points at its local cached path.
  EXPECT_EQ(inv.images(), std::vector<std::string>{(dir / "images/core.qcow2").string()}) << "only qcow2 images";
  EXPECT_EQ(inv.configs(), std::vector<std::string>{(dir / "configs/a b.conf").string()});
  EXPECT_EQ(read_file(dir / "images/core.qcow2"), std::string(300000, 'q'));
  EXPECT_EQ(read_file(dir / "configs/a b.conf"), "spaced = yes\n");
  EXPECT_FALSE(fs::exists(dir / "images/core.raw.zst"));
  // No temporary file is left beside the downloaded image.
  EXPECT_FALSE(fs::exists(dir / "images/core.tmp"));
  // The status line names the URL without its trailing slash. Every downloaded file is bracketed
  // by start and done, in inventory order: images, manifests, configs.
  EXPECT_EQ(first.events, (std::vector<std::string>{"status Downloading inventory.json from " + url().substr(0, url().size() - 1),
                                                    "start core.qcow2", "done", "start core.yaml", "done",
                                                    "start a b.conf", "done"}));
  // The cache is a file-system repository listing the version.
  EXPECT_TRUE(fs::exists(cache / "zandrel-repo-meta.json"));
  auto repo = nlohmann::ordered_json::parse(read_file(cache / "zandrel-elements/inventory.json"));
  EXPECT_EQ(repo["elements"]["core"]["0.0.6"]["images"][0], (dir / "images/core.qcow2").string());
  auto own = nlohmann::ordered_json::parse(read_file(dir / "inventory.json"));
  EXPECT_EQ(own["manifests"][0], (dir / "manifests/core.yaml").string());
  const auto served_requests = nginx->requests();
  // Four requests: the inventory plus the three files; the zst image is never asked for.
  EXPECT_EQ(served_requests.size(), 4u);

  // The same version through its inventory.json: nothing is requested.
  Recorder second;
  // The inventory.json form of the URL maps to the same cache entry, so nothing is fetched and
  // only a note is shown.
  auto again = fetch(url("inventory.json"), &second);
  EXPECT_EQ(second.events, std::vector<std::string>{"note Using cached inventory from " + dir.string()});
  EXPECT_EQ(again.images(), inv.images());
  EXPECT_EQ(nginx->requests(), served_requests);
}

TEST_F(InventoryCache, AFailedDownloadLeavesNoCacheDirectory) {
  // The inventory still lists this config, so its download gets a 404 after the others succeeded.
  fs::remove(version_dir / "configs/a b.conf");
  try {
    fetch(url());
    FAIL() << "no error";
  } catch (const HttpNotFound& e) {
    EXPECT_EQ(e.status(), 404);
  }
  // The whole version directory is gone, not just the failed file.
  EXPECT_FALSE(fs::exists(cached_version()));
  // Fixed on the server: the next run downloads the version anew.
  write_file(version_dir / "configs/a b.conf", "back\n");
  EXPECT_EQ(read_file(fetch(url()).configs().at(0)), "back\n");

  // A missing inventory is a failure too.
  EXPECT_THROW(fetch(nginx->url("/zandrel-elements/core/9.9.9/")), HttpNotFound);
  EXPECT_FALSE(fs::exists(cache / "zandrel-elements/core/9.9.9"));
}

TEST_F(InventoryCache, AShortBodyNeverGetsTheFinalName) {
  // The inventory response is well formed. Every other response promises 100000 bytes, sends 1000
  // and closes, so the body comes up short.
  RawServer server([](const std::string& request) -> std::string {
    if (request.find("inventory.json") != std::string::npos) {
      std::string body = R"({"name": "core", "version": "1.0.0", "images": ["core.qcow2"]})";
      return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    return "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n" + std::string(1000, 'x');
  });
  InventoryDownloadOptions o;
  o.cache_root = cache.path();
  EXPECT_THROW(get_element_inventory_from_url(server.url() + "/repo/core/1.0.0", o), TransportError);
  EXPECT_FALSE(fs::exists(cache / "zandrel-elements/core/1.0.0"));
}

TEST_F(InventoryCache, AWriteFailureRemovesThePartialFile) {
  // Files may not grow beyond 64 KiB while the 300 kB image is written.
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ign, &old);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 65536;
  setrlimit(RLIMIT_FSIZE, &small);
  std::string error;
  try {
    fetch(url());
  } catch (const TransportError& e) {
    error = e.what();
  }
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &old, nullptr);
  EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(cached_version()));
}

TEST_F(InventoryCache, RemoteInventoriesCannotWriteOutsideTheCache) {
  // Escapes up and to an absolute path; a name with a subdirectory; a bare ".."; an unknown key; a
  // list whose second entry escapes; and a bare string instead of an object.
  const char* bad[] = {
      R"({"name": "core", "version": "0.0.6", "manifests": ["../../../../escape.yaml"]})",
      R"({"name": "core", "version": "0.0.6", "images": ["/tmp/abs.qcow2"]})",
      R"({"name": "core", "version": "0.0.6", "configs": ["sub/dir.conf"]})",
      R"({"name": "core", "version": "0.0.6", "configs": [".."]})",
      R"({"name": "core", "version": "0.0.6", "secrets": ["key.pem"]})",
      R"([{"name": "core", "version": "0.0.6", "manifests": ["core.yaml"]}, {"manifests": ["../x"]}])",
      R"("just text")",
  };
  for (const char* inventory : bad) {
    publish(inventory);
    const size_t before = nginx->requests().size();
    EXPECT_THROW(fetch(url()), ValueError) << inventory;
    // Rejection happens after the inventory is read but before any listed file is requested.
    EXPECT_EQ(nginx->requests().size(), before + 1) << "only the inventory was fetched: " << inventory;
    EXPECT_FALSE(fs::exists(cached_version())) << inventory;
  }
  // Nothing escaped above the cache root or the elements directory.
  EXPECT_FALSE(fs::exists(cache / "escape.yaml"));
  EXPECT_FALSE(fs::exists(cache / "zandrel-elements/escape.yaml"));
}

TEST_F(InventoryCache, AListOfInventoriesIsCachedWhole) {
  // One inventory.json holding a list of two inventories for a single version directory.
  write_file(served / "zandrel-elements/bundle/2.0/manifests/one.yaml", "one\n");
  write_file(served / "zandrel-elements/bundle/2.0/manifests/two.yaml", "two\n");
  write_file(served / "zandrel-elements/bundle/2.0/inventory.json",
             R"([{"name": "one", "version": "2.0", "manifests": ["one.yaml"]},
                 {"name": "two", "version": "2.0", "manifests": ["two.yaml"]}])");
  InventoryDownloadOptions o;
  o.cache_root = cache.path();
  auto inv = get_element_inventory_from_url(nginx->url("/zandrel-elements/bundle/2.0"), o);
  // The returned inventory is the first entry of the list.
  EXPECT_EQ(inv.name(), "one");
  auto own = nlohmann::ordered_json::parse(read_file(cache / "zandrel-elements/bundle/2.0/inventory.json"));
  ASSERT_TRUE(own.is_array());
  // The cached inventory stays a list, and the second entry's paths are rewritten into the cache
  // as well.
  EXPECT_EQ(own[1]["manifests"][0], (cache / "zandrel-elements/bundle/2.0/manifests/two.yaml").string());
  EXPECT_EQ(read_file(own[1]["manifests"][0].get<std::string>()), "two\n");
}

TEST(InventoryCacheKey, FromTheAddress) {
  struct Case {
    std::string url, base, name, version;
  } cases[] = {
      {"http://r/zandrel-elements/core/0.0.6/", "http://r/zandrel-elements/core/0.0.6", "core", "0.0.6"},
      {"http://r/zandrel-elements/core/0.0.6/inventory.json", "http://r/zandrel-elements/core/0.0.6", "core", "0.0.6"},
      {"http://r/a//core///0.0.6//", "http://r/a//core///0.0.6", "core", "0.0.6"},
      {"http://r/core/0.0.6/../..", "http://r/core/0.0.6/../..", "core", "0.0.6"},
      {"http://r/x/./1.0", "http://r/x/./1.0", "x", "1.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inventory_base_url(c.url), c.base) << c.url;
    auto key = inventory_cache_key(c.base);
    EXPECT_EQ(key.name, c.name) << c.url;
    EXPECT_EQ(key.version, c.version) << c.url;
  }
  // With fewer than two usable segments the name is "unknown", and the version is the first 16 hex
  // digits of the SHA-256 of the base URL.
  auto single = inventory_cache_key("http://r/core");
  EXPECT_EQ(single.name, "unknown");
  // printf -n 'http://r/core' | sha256sum
  auto digest = testing_support::run_program({"sh", "-c", "printf %s http://r/core | sha256sum"}).out.substr(0, 16);
  EXPECT_EQ(single.version, digest);
  EXPECT_EQ(inventory_cache_key("http://r/../..").name, "unknown");
}

TEST(DownloadProgressDisplay, PlainLinesAndTheTerminalLine) {
  char* buf = nullptr;
  size_t len = 0;
  // open_memstream captures the output in memory. The inner block destroys the progress object
  // before the stream is closed and read.
  std::FILE* out = open_memstream(&buf, &len);
  {
    StreamDownloadProgress plain(Io::plain(stdin, out, stderr));
    plain.note("Using cached inventory from /c");
    plain.file_cached("core.yaml");
    plain.file_started("core.qcow2");
    plain.file_progress(10, 20);
    plain.file_finished(true);
  }
  std::fclose(out);
  // In plain mode, note, file_cached and file_started each print one line. file_progress and
  // file_finished print nothing.
  EXPECT_EQ(std::string(buf, len), "Using cached inventory from /c\nCached core.yaml\nDownloading core.qcow2\n");
  std::free(buf);

  // 1 GB of 2 GB after 10 s is 100.0 MB/s, so the remaining 1 GB takes 0:00:10. Sizes use decimal
  // units: 1000000000 bytes shows as 1.0 GB.
  auto line = StreamDownloadProgress::render_line("core.qcow2", 1000000000, 2000000000, 10.0, 0, 100, false);
  EXPECT_TRUE(std::regex_search(line, std::regex("^⠋ Downloading core\\.qcow2 (━)+ 1\\.0 GB/2\\.0 GB 100\\.0 MB/s 0:00:10$")))
      << line;
  auto done = StreamDownloadProgress::render_line("core.qcow2", 5, 5, 1.0, 3, 100, false);
  // When done equals the total, the spinner is replaced by a check mark.
  EXPECT_EQ(done.rfind("✓ Downloading core.qcow2", 0), 0u) << done;
  // With a total of 0, only the byte count is known, so the rate and the time left show as
  // placeholders.
  EXPECT_NE(StreamDownloadProgress::render_line("x", 5, 0, 0.0, 0, 20, false).find("5 bytes ?/s -:--:--"),
            std::string::npos);
}

}  // namespace
