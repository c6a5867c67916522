/*
 * Implements the descriptor helpers. open_fd wraps a raw open in a UniqueFd, read_full and
 * write_all loop over partial transfers, and every failure becomes a program exception through
 * throw_os_error.
 */
#include "utils/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utils/errors.hpp"

namespace zandrel {

void UniqueFd::reset(int fd) {
  // The result of the old close is ignored here; use close() when a failed close must be reported.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() {
  if (fd_ < 0) return 0;
  int rc = ::close(fd_);
  fd_ = -1;
  // errno is read at once, before any other call can overwrite it.
  return rc == 0 ? 0 : errno;
}

void throw_os_error(int err, const fs::path& path) {
  std::string msg = "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path.string() + "'";
  if (err == ENOENT) throw FileNotFoundError(msg);
  throw ValueError(msg);
}

UniqueFd open_fd(const fs::path& path, int flags, unsigned mode) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) throw_os_error(errno, path);
  return UniqueFd(fd);
}

size_t read_full(int fd, void* buf, size_t size, const fs::path& path) {
  auto* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, p + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_os_error(errno, path);
    // A zero-byte read means end of file, so the count can be below size: 10 for a 10-byte file
    // read with size 4096.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

void write_all(int fd, const void* data, size_t size, const fs::path& path) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_os_error(errno, path);
    // write may take only part of the buffer, so the pointer moves on by n and the rest is written
    // in the next pass.
    p += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace zandrel
