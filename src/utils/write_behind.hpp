// A writer thread behind a producer: the producer fills fixed buffers and
// hands them over in order while the previous ones are still being written,
// so reading, transforming and writing a large file overlap. Memory is the
// fixed set of buffers, whatever the file size.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace zandrel {

class WriteBehind {
public:
  WriteBehind(int fd, std::filesystem::path path, size_t buffer_size, size_t buffers = 4);
  // Without finish(), pending buffers are dropped.
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // A free buffer; waits for one. Rethrows a failed write.
  std::span<char> acquire();
  // Queues the first `len` bytes of the buffer last acquired.
  void submit(size_t len);
  // Waits until everything is written; rethrows a failed write.
  void finish();

private:
  void run();
  void stop();

  int fd_;
  std::filesystem::path path_;
  std::vector<std::unique_ptr<char[]>> bufs_;
  size_t buffer_size_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<size_t> free_;
  std::deque<std::pair<size_t, size_t>> full_;  // buffer index, length
  size_t current_ = SIZE_MAX;
  bool writing_ = false;
  bool closing_ = false;
  std::exception_ptr error_;
  std::thread thread_;
};

}  // namespace zandrel
