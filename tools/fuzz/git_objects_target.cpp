// Git objects from bytes, read the way history is read in process. The first
// byte chooses the shape: even, the rest is one loose object file; odd, four
// bytes (big-endian) give the length of a pack index, which follows, and the
// rest is its pack. Every object the index lists is read.
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "targets.hpp"
#include "git/git_objects.hpp"
#include "utils/process.hpp"

namespace fuzz {

namespace fs = std::filesystem;
using zandrel::git::GitFormatError;
using zandrel::git::ObjectId;

namespace {

constexpr const char* kLooseId = "ab00000000000000000000000000000000000001";

// Files are rewritten for every input: in memory when the machine offers it.
fs::path scratch_parent() {
  if (!std::getenv("TMPDIR") && fs::is_directory("/dev/shm")) return "/dev/shm";
  return fs::temp_directory_path();
}

struct Scratch {
  fs::path base;
  explicit Scratch(const char* name) {
    std::string tmpl = (scratch_parent() / name).string() + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a temporary directory");
    base = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_bytes(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::uint32_t be32(std::string_view s, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

std::string pack_input(const std::string& idx, const std::string& pack) {
  std::string s = "\x01";
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((idx.size() >> shift) & 0xff);
  return s + idx + pack;
}

}  // namespace

void run_git_objects(std::string_view input) {
  static const Scratch scratch("zandrel-fuzz-git");
  const fs::path objects = scratch.base / "objects";
  const fs::path loose = objects / "ab" / std::string(kLooseId + 2);
  const fs::path idx_file = objects / "pack/pack-fuzz.idx", pack_file = objects / "pack/pack-fuzz.pack";
  static const bool made = fs::create_directories(objects / "pack") && fs::create_directories(objects / "ab");
  (void)made;
  if (input.empty()) return;

  std::vector<ObjectId> ids;
  std::error_code ec;
  if (!(static_cast<unsigned char>(input[0]) & 1)) {
    fs::remove(idx_file, ec);
    fs::remove(pack_file, ec);
    write_bytes(loose, input.substr(1));
    ids.push_back(*zandrel::git::parse_object_id(kLooseId));
  } else {
    if (input.size() < 5) return;
    std::size_t idx_len = std::min<std::size_t>(be32(input, 1), input.size() - 5);
    std::string_view idx = input.substr(5, idx_len), pack = input.substr(5 + idx_len);
    fs::remove(loose, ec);
    write_bytes(idx_file, idx);
    write_bytes(pack_file, pack);
    // The names of a version-2 index: header, 256 fan-out entries, names.
    constexpr std::size_t kNames = 8 + 256 * 4;
    if (idx.size() >= kNames) {
      std::size_t count = std::min<std::size_t>(be32(idx, kNames - 4), 64);
      for (std::size_t i = 0; i < count && kNames + 20 * (i + 1) <= idx.size(); ++i) {
        ObjectId id;
        std::memcpy(id.data(), idx.data() + kNames + 20 * i, 20);
        ids.push_back(id);
      }
    }
    ids.push_back(*zandrel::git::parse_object_id(kLooseId));
  }
  zandrel::git::ObjectStore store(objects);
  for (const auto& id : ids) {
    try {
      (void)store.type_of(id);
      (void)store.read(id);
    } catch (const GitFormatError&) {
      // A clean refusal of this object; the others are still read.
    }
  }
}

// A real repository's pack (with deltas, an annotated tag, a tree) and one
// of its loose objects, made by the git tool.
std::vector<std::string> git_object_seeds() {
  std::vector<std::string> seeds;
  try {
    Scratch repo("zandrel-fuzz-seed");
    const std::string dir = repo.base.string();
    auto git = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"git", "-C", dir, "-c", "user.name=f", "-c", "user.email=f@f"});
      return zandrel::run_command(args).out;
    };
    git({"init", "-q"});
    std::string text;
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 40; ++j) text += "line " + std::to_string(i * 40 + j) + " of a file that grows\n";
      write_bytes(repo.base / "file.txt", text);
      fs::create_directories(repo.base / "sub");
      write_bytes(repo.base / "sub/other.txt", text.substr(0, text.size() / 2));
      git({"add", "-A"});
      git({"commit", "-q", "-m", "change " + std::to_string(i)});
    }
    git({"tag", "-a", "-m", "release", "1.0.0"});
    // One loose object, before everything is packed.
    std::string blob = git({"rev-parse", "HEAD:file.txt"});
    blob.resize(40);
    seeds.push_back(std::string(1, '\0') + read_bytes(repo.base / ".git/objects" / blob.substr(0, 2) / blob.substr(2)));
    git({"repack", "-adq", "--depth=10", "--window=10"});
    for (const auto& e : fs::directory_iterator(repo.base / ".git/objects/pack"))
      if (e.path().extension() == ".idx") {
        auto pack = e.path();
        pack.replace_extension(".pack");
        seeds.push_back(pack_input(read_bytes(e.path()), read_bytes(pack)));
      }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "no git seeds (%s); starting from empty input\n", e.what());
  }
  return seeds;
}

}  // namespace fuzz
