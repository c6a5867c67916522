// One standard single-member gzip stream written from several threads:
// the input is cut into 1 MiB blocks, each deflated on its own (with the
// previous block's tail as dictionary) and ended on a byte boundary, and
// the pieces are joined in order. Within a block, each 64 KiB piece that
// does not compress (random, compressed or encrypted data) is stored as it
// is, which costs nothing to decompress and saves deflating it; the rest
// is deflated. Memory stays bounded by a few blocks per thread.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace zandrel {

struct GzJob;

class GzipWriter {
public:
  // Writes to `fd` (not owned); `path` names it in errors. threads 0: one
  // per core.
  GzipWriter(int fd, std::filesystem::path path, int level = 6, unsigned threads = 0);
  // Without finish(), the stream stays incomplete.
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  // Free space in the current block, to be filled in place and committed.
  std::span<unsigned char> buffer();
  void commit(size_t n);
  void write(const void* data, size_t size);
  // Input bytes taken so far.
  uint64_t total() const { return total_; }
  // Closes the stream with the trailer. Throws on a failed block or write.
  void finish();

  // A point of the stream to come back to: everything before it is out in
  // the file, so later input can be dropped by cutting the file there.
  struct Mark {
    uint64_t offset = 0, total = 0;
    unsigned long crc = 0;
    std::vector<unsigned char> dict;
  };
  // Ends the current block (on a byte boundary, like any block) and writes
  // out every block before the mark.
  Mark mark();
  // Drops all input since `m` and cuts the file back to it; the stream goes
  // on from there as if that input had never come. Throws when the file
  // cannot be cut, after which the stream is broken.
  void rewind(const Mark& m);

private:
  GzJob* take_job();
  void submit(bool last);
  void write_ready(bool wait_oldest);
  void stop_threads();
  struct ZeroBlock {
    std::vector<unsigned char> out;
    unsigned long crc = 0;
  };
  const ZeroBlock& zero_block();

  int fd_;
  std::filesystem::path path_;
  int level_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<GzJob*> queue_;     // waiting for a worker
  std::deque<GzJob*> in_flight_;  // in stream order
  std::vector<std::unique_ptr<GzJob>> pool_;
  std::vector<GzJob*> free_;
  std::vector<std::thread> workers_;
  size_t max_in_flight_;
  bool stop_ = false;
  GzJob* current_ = nullptr;
  unsigned long crc_;
  std::once_flag zero_once_;
  ZeroBlock zero_;
  uint64_t total_ = 0;
};

}  // namespace zandrel
