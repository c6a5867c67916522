// Plain file descriptors: an owning handle, whole reads and writes that
// retry interrupted calls, and the program's wording of system errors.
#pragma once
#include <cstddef>
#include <filesystem>
#include <string>

namespace zandrel {

namespace fs = std::filesystem;

// Closes the descriptor when it goes away.
class UniqueFd {
public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);
  // Closes now, reporting a failed close (a late write error) as errno.
  int close();

private:
  int fd_ = -1;
};

// "[Errno {n}] {reason}: '{path}'": FileNotFoundError for a missing file,
// ValueError otherwise.
[[noreturn]] void throw_os_error(int err, const fs::path& path);

// Opens with O_CLOEXEC added; failures go through throw_os_error.
UniqueFd open_fd(const fs::path& path, int flags, unsigned mode = 0666);

// Reads until `size` bytes came or the end of the file; returns the count.
size_t read_full(int fd, void* buf, size_t size, const fs::path& path);
void write_all(int fd, const void* data, size_t size, const fs::path& path);

}  // namespace zandrel
