// Build archives checked with the real tools: gzip writing gives one
// standard gzip stream whatever the block and thread counts; tar archives
// read back with tar.
#include <gtest/gtest.h>

#include <random>

#include "builder/archive.hpp"
#include "test_support.hpp"

using namespace zandrel;
using testing_support::TempDir;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::write_file;

TEST(Gzip, StreamsReadBackWithGzip) {
  TempDir tmp;
  std::mt19937 rng(5);
  std::string mixed;
  // Text lines with, on about one line in fifty, a run of up to 99999 zero bytes, until the size
  // passes 3 MiB + 12345: mixed compressibility and a length that is no round block count.
  while (mixed.size() < 3 * (1 << 20) + 12345) {
    mixed += "line " + std::to_string(rng() % 1000) + " of text\n";
    if (rng() % 50 == 0) mixed += std::string(rng() % 100000, '\0');
  }
  struct Case {
    std::string name;
    std::string content;
    unsigned threads;
  };
  // The threads field varies while the other argument stays 5; every case must decompress to its
  // source.
  std::vector<Case> cases = {{"empty", "", 2},
                             {"small", "hello\n", 1},
                             {"exact blocks", std::string(2 << 20, 'a'), 2},
                             {"mixed", mixed, 3},
                             {"mixed one thread", mixed, 1}};
  for (const auto& c : cases) {
    fs::path src = tmp / "src", dst = tmp / "dst.gz";
    write_file(src, c.content);
    gzip_file(src, dst, 5, c.threads);
    // The output goes through a ".part" file that is renamed on success.
    EXPECT_FALSE(fs::exists(tmp / "dst.gz.part")) << c.name;
    auto t = run_program({"gzip", "-t", dst.string()});
    EXPECT_EQ(t.status, 0) << c.name << t.err;
    // In the shell pipeline, gzip -dc decompresses every gzip member in the file and cmp compares
    // the result with the source byte for byte.
    auto d = run_program({"sh", "-c", "gzip -dc " + dst.string() + " | cmp - " + src.string()});
    EXPECT_EQ(d.status, 0) << c.name << d.out << d.err;
  }
  // A missing source throws before any output file is created.
  EXPECT_THROW(gzip_file(tmp / "missing", tmp / "x.gz"), std::exception);
  EXPECT_FALSE(fs::exists(tmp / "x.gz"));
}

TEST(Tar, DirectoryUnderItsNameOrFlattenedReadsBackWithTar) {
  TempDir tmp;
  fs::path dist = tmp / "dist";
  const std::string long_name(120, 'n');
  write_file(dist / "a.txt", "a");
  // 70000 bytes fill 137 tar data blocks of 512 bytes, the last one only partly.
  write_file(dist / "sub" / "b.txt", std::string(70000, 'b'));
  write_file(dist / "sub" / long_name, "long");
  fs::create_symlink("a.txt", dist / "link");
  // In the named form the listing starts with the root entry "dist/"; in the flattened form the
  // directory itself gets no entry and its children sit at the top.
  struct Case {
    bool flatten;
    std::string listing, extracted;
  } cases[] = {
      {false, "dist/\ndist/a.txt\ndist/link\ndist/sub/\ndist/sub/b.txt\ndist/sub/" + long_name + "\n", "dist"},
      {true, "a.txt\nlink\nsub/\nsub/b.txt\nsub/" + long_name + "\n", "."},
  };
  for (const auto& c : cases) {
    fs::path tar = tmp / (c.flatten ? "flat.tar" : "named.tar"), x = tmp / (c.flatten ? "x-flat" : "x-named");
    write_tar(tar, dist, c.flatten);
    auto list = run_program({"tar", "-tf", tar.string()});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, c.listing);
    fs::create_directories(x);
    ASSERT_EQ(run_program({"tar", "-xf", tar.string(), "-C", x.string()}).status, 0);
    // After extraction, the tree under dist, or at the top of x when flattened, must match the
    // source, symlinks included.
    auto diff = run_program({"diff", "-r", "--no-dereference", dist.string(), (x / c.extracted).string()});
    EXPECT_EQ(diff.status, 0) << diff.out;
  }
}
