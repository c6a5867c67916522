// Compressed size against the real gzip at the same level, on contents
// where stored and deflated stretches meet inside one block.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <random>

#include "utils/fd.hpp"
#include "utils/gzip_stream.hpp"
#include "test_support.hpp"

using namespace zandrel;
using testing_support::TempDir;
using testing_support::run_program;
using testing_support::write_file;

namespace {

std::string random_bytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string text(std::mt19937& rng, size_t n) {
  static const char* words[] = {"disk", "image", "kernel", "module", "boot", "config", "service", "user", "path"};
  std::string s;
  while (s.size() < n) s += std::string(words[rng() % 9]) + (rng() % 8 ? " " : "\n");
  s.resize(n);
  return s;
}

}  // namespace

TEST(GzipWriter, SizeMatchesGzipWhereRandomAndCompressibleDataShareABlock) {
  TempDir tmp;
  std::mt19937 rng(11);
  std::string random_then_zeros, files, random;
  for (int mib = 0; mib < 4; ++mib) random_then_zeros += random_bytes(rng, 256 << 10) + std::string(768 << 10, '\0');
  // Small files every few 4 KiB blocks, as in a file system: text,
  // compressed data, free space.
  while (files.size() < (3 << 20)) {
    size_t blocks = 1 + rng() % 6;
    switch (rng() % 3) {
      case 0: files += text(rng, blocks * 4096); break;
      case 1: files += random_bytes(rng, blocks * 4096); break;
      default: files += std::string(blocks * 4096, '\0');
    }
  }
  random = random_bytes(rng, (2 << 20) + 777);

  for (const auto& [name, content] : {std::pair{"random then zeros", random_then_zeros}, std::pair{"files", files},
                                      std::pair{"random", random}}) {
    fs::path src = tmp / "src", ours = tmp / "ours.gz";
    write_file(src, content);
    {
      UniqueFd fd = open_fd(ours, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      GzipWriter gz(fd.get(), ours, 5, 2);
      gz.write(content.data(), content.size());
      gz.finish();
    }
    auto back = run_program({"sh", "-c", "gzip -dc " + ours.string() + " | cmp - " + src.string()});
    EXPECT_EQ(back.status, 0) << name << back.out << back.err;
    auto ref = run_program({"sh", "-c", "gzip -5 -c " + src.string() + " | wc -c"});
    ASSERT_EQ(ref.status, 0) << ref.err;
    double ratio = static_cast<double>(fs::file_size(ours)) / std::stod(ref.out);
    EXPECT_LT(ratio, 1.01) << name << ": " << fs::file_size(ours) << " bytes against gzip's " << ref.out;
  }
}

// Input dropped back to a mark leaves no trace: the stream reads as if only
// the kept input had come, wherever the mark falls (inside a block, on a
// block's end, at the start) and however much was dropped.
TEST(GzipWriter, RewindDropsEverythingSinceTheMark) {
  TempDir tmp;
  std::mt19937 rng(5);
  const std::string before = text(rng, (1 << 20) + 300), dropped = random_bytes(rng, 3 << 20) + text(rng, 9000),
                    after = text(rng, 70000) + std::string(1 << 20, '\0');
  struct Case {
    const char* name;
    std::string head;
  };
  for (const auto& c : {Case{"inside a block", before}, Case{"on a block's end", before.substr(0, 1 << 20)},
                        Case{"at the start", ""}}) {
    fs::path out = tmp / "out.gz";
    {
      UniqueFd fd = open_fd(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      GzipWriter gz(fd.get(), out, 5, 2);
      gz.write(c.head.data(), c.head.size());
      auto mark = gz.mark();
      gz.write(dropped.data(), dropped.size());
      gz.rewind(mark);
      EXPECT_EQ(gz.total(), c.head.size()) << c.name;
      gz.write(after.data(), after.size());
      gz.finish();
    }
    write_file(tmp / "want", c.head + after);
    auto back = run_program({"sh", "-c", "gzip -dc " + out.string() + " | cmp - " + (tmp / "want").string()});
    EXPECT_EQ(back.status, 0) << c.name << ": " << back.out << back.err;
  }
}
