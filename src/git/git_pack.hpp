// The pieces of git's object storage below the object store: mapped files,
// zlib streams and pack files with their version-2 indexes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "git/git_objects.hpp"

namespace zandrel::git {

// A small file whole (refs, loose objects), or nothing when it does not
// exist. Other kinds of file, files above `cap` bytes, read errors and,
// unless followed, symbolic links (which git reads as symbolic refs) are
// GitFormatErrors.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t cap,
                                           bool follow_links = false);

// A whole file mapped read-only; throws GitFormatError when it cannot be.
class MappedFile {
public:
  explicit MappedFile(const std::filesystem::path& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }

private:
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

// One zlib stream, reset for each object instead of set up anew.
class Inflater {
public:
  Inflater();
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // The stream at `in` (at most `in_len` bytes of input) must inflate to
  // exactly `size` bytes and end there.
  std::string exact(const unsigned char* in, std::size_t in_len, std::size_t size);
  // The first bytes of the stream, at most `max` of them (fewer when the
  // stream ends sooner).
  std::string prefix(const unsigned char* in, std::size_t in_len, std::size_t max);
  // Input bytes the last call used, to tell trailing garbage.
  std::uint64_t used_input() const;

private:
  struct Stream;
  std::unique_ptr<Stream> zs_;
};

enum class EntryKind { Commit = 1, Tree = 2, Blob = 3, Tag = 4, OfsDelta = 6, RefDelta = 7 };

// The header of one pack entry.
struct PackEntry {
  EntryKind kind;
  std::uint64_t size = 0;         // inflated size of the object or of the delta
  std::uint64_t data_offset = 0;  // where its zlib stream starts
  std::uint64_t base_offset = 0;  // OfsDelta: the base's entry in this pack
  ObjectId base_id{};             // RefDelta: the base's id
};

// A pack and its index. The index is mapped when opened; the pack when its
// first entry is read, then checked against the index.
class PackFile {
public:
  // Nothing when the index has no pack beside it (git skips those too).
  static std::unique_ptr<PackFile> open(const std::filesystem::path& idx_path);
  ~PackFile();

  std::optional<std::uint64_t> find(const ObjectId& id) const;
  PackEntry entry(std::uint64_t offset);
  // The entry's inflated data; its size is checked against `cap` first.
  std::string inflate(Inflater& z, const PackEntry& e, std::uint64_t cap);

private:
  PackFile(std::filesystem::path pack_path, std::unique_ptr<MappedFile> idx);
  const MappedFile& pack();

  std::filesystem::path pack_path_;
  std::unique_ptr<MappedFile> idx_;
  std::unique_ptr<MappedFile> pack_;
  std::uint32_t count_ = 0;
  std::size_t large_count_ = 0;
};

}  // namespace zandrel::git
