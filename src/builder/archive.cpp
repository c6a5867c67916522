#include "builder/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "utils/process.hpp"
#include "utils/errors.hpp"
#include "utils/fd.hpp"
#include "utils/gzip_stream.hpp"
#include "utils/lazy_lib.hpp"
#include "utils/new_file.hpp"
#include "utils/temp_dir.hpp"

namespace zandrel {

namespace {

// libarchive pulls in several shared libraries of its own; it is opened only
// when a build archives a directory.
struct ArchiveApi {
  LazyLibrary lib{"libarchive", {"libarchive.so.13", "libarchive.so"}};
  decltype(&::archive_write_new) write_new = nullptr;
  decltype(&::archive_write_set_format_pax_restricted) set_format_pax = nullptr;
  decltype(&::archive_write_open_filename) open_filename = nullptr;
  decltype(&::archive_write_header) write_header = nullptr;
  decltype(&::archive_write_data) write_data = nullptr;
  decltype(&::archive_write_close) close = nullptr;
  decltype(&::archive_write_free) free = nullptr;
  decltype(&::archive_error_string) error_string = nullptr;
  decltype(&::archive_entry_new) entry_new = nullptr;
  decltype(&::archive_entry_free) entry_free = nullptr;
  decltype(&::archive_entry_clear) entry_clear = nullptr;
  decltype(&::archive_entry_copy_stat) entry_copy_stat = nullptr;
  decltype(&::archive_entry_copy_pathname) entry_copy_pathname = nullptr;
  decltype(&::archive_entry_copy_symlink) entry_copy_symlink = nullptr;
  decltype(&::archive_entry_unset_atime) entry_unset_atime = nullptr;
  decltype(&::archive_entry_unset_ctime) entry_unset_ctime = nullptr;
  decltype(&::archive_entry_set_mtime) entry_set_mtime = nullptr;

  ArchiveApi() {
    write_new = lib.fn<decltype(write_new)>("archive_write_new");
    set_format_pax = lib.fn<decltype(set_format_pax)>("archive_write_set_format_pax_restricted");
    open_filename = lib.fn<decltype(open_filename)>("archive_write_open_filename");
    write_header = lib.fn<decltype(write_header)>("archive_write_header");
    write_data = lib.fn<decltype(write_data)>("archive_write_data");
    close = lib.fn<decltype(close)>("archive_write_close");
    free = lib.fn<decltype(free)>("archive_write_free");
    error_string = lib.fn<decltype(error_string)>("archive_error_string");
    entry_new = lib.fn<decltype(entry_new)>("archive_entry_new");
    entry_free = lib.fn<decltype(entry_free)>("archive_entry_free");
    entry_clear = lib.fn<decltype(entry_clear)>("archive_entry_clear");
    entry_copy_stat = lib.fn<decltype(entry_copy_stat)>("archive_entry_copy_stat");
    entry_copy_pathname = lib.fn<decltype(entry_copy_pathname)>("archive_entry_copy_pathname");
    entry_copy_symlink = lib.fn<decltype(entry_copy_symlink)>("archive_entry_copy_symlink");
    entry_unset_atime = lib.fn<decltype(entry_unset_atime)>("archive_entry_unset_atime");
    entry_unset_ctime = lib.fn<decltype(entry_unset_ctime)>("archive_entry_unset_ctime");
    entry_set_mtime = lib.fn<decltype(entry_set_mtime)>("archive_entry_set_mtime");
  }
};

ArchiveApi& archive_api() {
  static ArchiveApi api;
  return api;
}

class TarWriter {
public:
  explicit TarWriter(const fs::path& file) : api_(archive_api()) {
    a_ = api_.write_new();
    entry_ = api_.entry_new();
    buf_.resize(1 << 16);
    if (!a_ || !entry_) throw ZandrelException("Cannot create tar archive " + file.string());
    if (api_.set_format_pax(a_) != ARCHIVE_OK || api_.open_filename(a_, file.c_str()) != ARCHIVE_OK) fail(file);
    file_ = file;
  }
  ~TarWriter() {
    if (entry_) api_.entry_free(entry_);
    if (a_) api_.free(a_);
  }

  void close() {
    if (api_.close(a_) != ARCHIVE_OK) fail(file_);
  }

  // `path` on disk stored as `name`, directories with their contents.
  void add(const fs::path& path, const std::string& name) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
      throw ZandrelException("Cannot read " + path.string() + ": " + std::strerror(errno));
    api_.entry_clear(entry_);
    api_.entry_copy_stat(entry_, &st);
    // Whole-second modification times only: access and change times or
    // nanoseconds would cost an extended header per entry.
    api_.entry_unset_atime(entry_);
    api_.entry_unset_ctime(entry_);
    api_.entry_set_mtime(entry_, st.st_mtime, 0);
    api_.entry_copy_pathname(entry_, name.c_str());
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      auto target = fs::read_symlink(path, ec);
      if (ec) throw ZandrelException("Cannot read " + path.string() + ": " + ec.message());
      api_.entry_copy_symlink(entry_, target.c_str());
    }
    if (api_.write_header(a_, entry_) < ARCHIVE_WARN) fail(path);
    if (S_ISREG(st.st_mode) && st.st_size > 0) copy_data(path, st.st_size);
    if (S_ISDIR(st.st_mode))
      for (const auto& child : sorted_entries(path)) add(path / child, name + "/" + child);
  }

  static std::vector<std::string> sorted_entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

private:
  void copy_data(const fs::path& path, off_t size) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw ZandrelException("Cannot read " + path.string() + ": " + std::strerror(errno));
    off_t left = size;
    while (left > 0) {
      ssize_t n = ::read(fd, buf_.data(), std::min<off_t>(left, static_cast<off_t>(buf_.size())));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        throw ZandrelException("Cannot read " + path.string() + (n < 0 ? std::string(": ") + std::strerror(errno) : ": file shrank"));
      }
      if (api_.write_data(a_, buf_.data(), static_cast<size_t>(n)) < 0) {
        ::close(fd);
        fail(path);
      }
      left -= n;
    }
    ::close(fd);
  }

  [[noreturn]] void fail(const fs::path& what) {
    const char* e = api_.error_string(a_);
    throw ZandrelException("Cannot write tar archive (" + what.string() + "): " + (e ? e : "unknown error"));
  }

  ArchiveApi& api_;
  struct archive* a_ = nullptr;
  struct archive_entry* entry_ = nullptr;
  fs::path file_;
  std::vector<char> buf_;
};

}  // namespace

void write_tar(const fs::path& tar_file, const fs::path& dir, bool flatten) {
  TarWriter tar(tar_file);
  if (flatten) {
    for (const auto& child : TarWriter::sorted_entries(dir)) tar.add(dir / child, child);
  } else {
    tar.add(dir, dir.filename().string());
  }
  tar.close();
}

void archive_directory(const fs::path& dir, const fs::path& target, bool flatten) {
  fs::path clean = dir.lexically_normal();
  if (clean.filename().empty()) clean = clean.parent_path();
  PrivateTempDir scratch("zandrel-archive");
  fs::path tar_file = scratch.path() / (clean.filename().string() + ".tar");
  write_tar(tar_file, clean, flatten);
  run_child({"zstd", "-9", "-T0", "-f", "-o", target.string(), tar_file.string()}, {.discard_output = true});
}

// ---- gzip ----

void gzip_file(const fs::path& src, const fs::path& dst, int level, unsigned threads) {
  UniqueFd in = open_fd(src, O_RDONLY);
  ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  fs::path part = dst;
  part += ".part";
  PendingFile out(dst, {.mode = WORLD_READABLE, .temp_name = part, .replace_leftover = true});
  GzipWriter gz(out.fd(), part, level, threads);
  for (;;) {
    auto buf = gz.buffer();
    size_t n = read_full(in.get(), buf.data(), buf.size(), src);
    gz.commit(n);
    if (n < buf.size()) break;
  }
  gz.finish();
  out.commit();
}

}  // namespace zandrel
