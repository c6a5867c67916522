#include "utils/sparse_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "utils/fd.hpp"
#include "utils/new_file.hpp"

namespace zandrel {

namespace {

// Copies [off, end) between the same offsets of both files.
void copy_range(int in, int out, off_t off, off_t end, const fs::path& src, const fs::path& dst, bool& kernel_copy) {
  while (kernel_copy && off < end) {
    loff_t from = off, to = off;
    ssize_t n = ::copy_file_range(in, &from, out, &to, static_cast<size_t>(end - off), 0);
    if (n > 0) {
      off += n;
    } else if (n == 0) {
      throw_os_error(EIO, src);  // the source shrank under us
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
      kernel_copy = false;
    } else {
      throw_os_error(errno, errno == ENOSPC || errno == EDQUOT ? dst : src);
    }
  }
  std::vector<char> buf;
  while (off < end) {
    if (buf.empty()) buf.resize(1 << 20);
    size_t want = static_cast<size_t>(std::min<off_t>(end - off, static_cast<off_t>(buf.size())));
    ssize_t n = ::pread(in, buf.data(), want, off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_os_error(errno, src);
    if (n == 0) throw_os_error(EIO, src);
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::pwrite(out, buf.data() + done, static_cast<size_t>(n - done), off + done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) throw_os_error(errno, dst);
      done += w;
    }
    off += n;
  }
}

}  // namespace

void copy_file_sparse(const fs::path& src, const fs::path& dst) {
  UniqueFd in = open_fd(src, O_RDONLY);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) throw_os_error(errno, src);
  if (S_ISDIR(st.st_mode)) throw_os_error(EISDIR, src);
  const off_t size = st.st_size;
  PendingFile out(dst);
  const fs::path& tmp = out.path();
  if (::ftruncate(out.fd(), size) != 0) throw_os_error(errno, tmp);
  bool kernel_copy = true;
  for (off_t off = 0; off < size;) {
    off_t data = ::lseek(in.get(), off, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // only a hole is left
    if (data < 0) {
      // No hole detection on this file system: everything is data.
      copy_range(in.get(), out.fd(), off, size, src, tmp, kernel_copy);
      break;
    }
    off_t hole = ::lseek(in.get(), data, SEEK_HOLE);
    if (hole < 0) throw_os_error(errno, src);
    hole = std::min(hole, size);
    copy_range(in.get(), out.fd(), data, hole, src, tmp, kernel_copy);
    off = hole;
  }
  out.set_mode(static_cast<fs::perms>(st.st_mode & 0777));
  out.commit();
}

}  // namespace zandrel
