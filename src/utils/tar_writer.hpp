// POSIX tar streams: ustar headers, with pax records for long names, long
// link targets, sizes of 8 GiB and more and large user or group ids.
// Regular files, directories and symbolic links; the entries of a directory
// follow it in name order. Where the bytes go is the caller's choice.
#pragma once
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace zandrel {

namespace fs = std::filesystem;

// Where an archive's bytes go.
class TarOutput {
public:
  virtual ~TarOutput() = default;
  virtual void write(const void* data, size_t size) = 0;
  // Room to read file data into in place, then handed on with commit(n).
  virtual std::span<unsigned char> buffer() = 0;
  virtual void commit(size_t n) = 0;
};

class TarWriter {
public:
  explicit TarWriter(TarOutput& out) : out_(out) {}

  // `path` (not followed when a link) stored as `name`; a directory is
  // stored as "name/" and followed by its entries as "name/<entry>".
  void add(const fs::path& path, const std::string& name);
  // Ends the archive and pads it to whole 10 KiB records, as tar does.
  void close();

  // The names of a directory's entries, sorted.
  static std::vector<std::string> sorted_entries(const fs::path& dir);

private:
  void emit(const void* data, size_t n);
  void pad_zeros(size_t n);
  void header(const std::string& name, char type, const struct stat& st, uint64_t size, const std::string& link);
  void write_block(const std::string& name, const std::string& prefix, char type, const struct stat& st, uint64_t size,
                   const std::string& link, uint64_t uid, uint64_t gid);
  void copy_data(const fs::path& path, uint64_t size);

  TarOutput& out_;
  uint64_t written_ = 0;
};

// An uncompressed archive written through a buffer to an open file.
class TarFileOutput : public TarOutput {
public:
  TarFileOutput(int fd, fs::path path) : fd_(fd), path_(std::move(path)), buf_(1 << 20) {}
  void write(const void* data, size_t size) override;
  std::span<unsigned char> buffer() override;
  void commit(size_t n) override { used_ += n; }
  // Writes what is still buffered.
  void flush();

private:
  int fd_;
  fs::path path_;
  std::vector<unsigned char> buf_;
  size_t used_ = 0;
};

}  // namespace zandrel
