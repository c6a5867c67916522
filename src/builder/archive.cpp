#include "builder/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "builder/child.hpp"
#include "cli/exceptions.hpp"
#include "utils/lazy_lib.hpp"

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

// A temporary directory removed when the scope ends.
struct ScratchDir {
  fs::path path;
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "zandrel-archive-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw ZandrelException("Cannot create a temporary directory: " + std::string(std::strerror(errno)));
    path = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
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
  ScratchDir scratch;
  fs::path tar_file = scratch.path / (clean.filename().string() + ".tar");
  write_tar(tar_file, clean, flatten);
  run_child({"zstd", "-9", "-T0", "-f", "-o", target.string(), tar_file.string()}, {.discard_output = true});
}

// ---- gzip ----

namespace {

constexpr size_t kBlock = 1 << 20;  // input bytes per deflate job
constexpr size_t kDict = 32768;     // deflate window carried across blocks

// One block of input and its deflated form. Jobs are recycled, so their
// buffers are allocated once per run.
struct GzJob {
  std::unique_ptr<unsigned char[]> in{new unsigned char[kBlock]};
  std::unique_ptr<unsigned char[]> out;
  size_t out_cap = 0;
  size_t in_len = 0, out_len = 0;
  unsigned char dict[kDict];
  size_t dict_len = 0;
  bool last = false;
  uLong crc = 0;
  bool done = false;
  std::string error;
};

void deflate_job(z_stream& zs, GzJob& job) {
  deflateReset(&zs);
  if (job.dict_len) deflateSetDictionary(&zs, job.dict, static_cast<uInt>(job.dict_len));
  size_t bound = deflateBound(&zs, kBlock) + 64;
  if (job.out_cap < bound) {
    job.out.reset(new unsigned char[bound]);
    job.out_cap = bound;
  }
  zs.next_in = job.in.get();
  zs.avail_in = static_cast<uInt>(job.in_len);
  zs.next_out = job.out.get();
  zs.avail_out = static_cast<uInt>(job.out_cap);
  // Non-final blocks end on a byte boundary (sync flush) so that the pieces
  // join into one stream; the last one closes it.
  int rc = deflate(&zs, job.last ? Z_FINISH : Z_SYNC_FLUSH);
  if ((job.last && rc != Z_STREAM_END) || (!job.last && rc != Z_OK) || zs.avail_in != 0) job.error = "deflate failed";
  job.out_len = job.out_cap - zs.avail_out;
  job.crc = crc32(0L, job.in.get(), static_cast<uInt>(job.in_len));
}

void write_all(int fd, const unsigned char* data, size_t size, const fs::path& dst) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ZandrelException("Cannot write " + dst.string() + ": " + std::strerror(errno));
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

void gzip_file(const fs::path& src, const fs::path& dst, int level, unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  int in_fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in_fd < 0) throw ZandrelException("Cannot read " + src.string() + ": " + std::strerror(errno));
  ::posix_fadvise(in_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  struct stat st {};
  ::fstat(in_fd, &st);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  fs::path part = dst;
  part += ".part";
  int out_fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out_fd < 0) {
    ::close(in_fd);
    throw ZandrelException("Cannot write " + part.string() + ": " + std::strerror(errno));
  }

  std::mutex mu;
  std::condition_variable cv;
  std::deque<GzJob*> queue;  // waiting for a worker
  bool stop = false;
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < threads; ++i)
    workers.emplace_back([&] {
      z_stream zs{};
      bool ok = deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
      for (;;) {
        GzJob* job = nullptr;
        {
          std::unique_lock lk(mu);
          cv.wait(lk, [&] { return stop || !queue.empty(); });
          if (queue.empty()) break;
          job = queue.front();
          queue.pop_front();
        }
        if (ok) deflate_job(zs, *job);
        else job->error = "deflateInit2 failed";
        {
          std::lock_guard lk(mu);
          job->done = true;
        }
        cv.notify_all();
      }
      if (ok) deflateEnd(&zs);
    });

  bool threads_done = false;
  auto finish_threads = [&] {
    if (threads_done) return;
    threads_done = true;
    {
      std::lock_guard lk(mu);
      stop = true;
      queue.clear();
    }
    cv.notify_all();
    for (auto& t : workers) t.join();
  };

  try {
    // Header: no name, no time stamp, OS Unix.
    const unsigned char header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
    write_all(out_fd, header, sizeof header, dst);

    const size_t max_in_flight = 2 * threads;
    std::vector<std::unique_ptr<GzJob>> pool;
    std::vector<GzJob*> free_jobs;
    std::deque<GzJob*> in_flight;  // in file order
    uLong crc = crc32(0L, Z_NULL, 0);
    uint64_t read_total = 0;
    GzJob* prev = nullptr;
    bool last_queued = false;

    auto write_oldest = [&] {
      GzJob* job = in_flight.front();
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return job->done; });
      }
      if (!job->error.empty()) throw ZandrelException("Cannot compress " + src.string() + ": " + job->error);
      write_all(out_fd, job->out.get(), job->out_len, dst);
      crc = crc32_combine(crc, job->crc, static_cast<z_off_t>(job->in_len));
      in_flight.pop_front();
      free_jobs.push_back(job);
    };

    while (!last_queued) {
      // The previous block's tail becomes this block's dictionary, so keep
      // that block out of the free list until it is copied.
      if (in_flight.size() >= max_in_flight) write_oldest();
      GzJob* job;
      if (!free_jobs.empty() && !(free_jobs.size() == 1 && free_jobs.back() == prev)) {
        job = free_jobs.back() == prev ? free_jobs.front() : free_jobs.back();
        free_jobs.erase(std::find(free_jobs.begin(), free_jobs.end(), job));
      } else {
        pool.push_back(std::make_unique<GzJob>());
        job = pool.back().get();
      }
      job->done = false;
      job->error.clear();
      size_t got = 0;
      while (got < kBlock) {
        ssize_t n = ::read(in_fd, job->in.get() + got, kBlock - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw ZandrelException("Cannot read " + src.string() + ": " + std::strerror(errno));
        if (n == 0) break;
        got += static_cast<size_t>(n);
      }
      job->in_len = got;
      read_total += got;
      job->last = got < kBlock || read_total >= size;
      if (job->last && got == kBlock) {
        // The file may have grown since it was measured: make sure.
        unsigned char probe;
        if (::pread(in_fd, &probe, 1, static_cast<off_t>(read_total)) > 0) job->last = false;
      }
      job->dict_len = 0;
      if (prev && prev->in_len) {
        job->dict_len = std::min(kDict, prev->in_len);
        std::memcpy(job->dict, prev->in.get() + prev->in_len - job->dict_len, job->dict_len);
      }
      prev = job;
      last_queued = job->last;
      in_flight.push_back(job);
      {
        std::lock_guard lk(mu);
        queue.push_back(job);
      }
      cv.notify_all();
    }
    while (!in_flight.empty()) write_oldest();

    unsigned char trailer[8];
    uint64_t isize = read_total & 0xffffffffu;
    for (int i = 0; i < 4; ++i) trailer[i] = static_cast<unsigned char>((crc >> (8 * i)) & 0xff);
    for (int i = 0; i < 4; ++i) trailer[4 + i] = static_cast<unsigned char>((isize >> (8 * i)) & 0xff);
    write_all(out_fd, trailer, sizeof trailer, dst);
    finish_threads();
    ::close(in_fd);
    in_fd = -1;
    if (::close(out_fd) != 0) {
      out_fd = -1;
      throw ZandrelException("Cannot write " + dst.string() + ": " + std::strerror(errno));
    }
    out_fd = -1;
    fs::rename(part, dst);
  } catch (...) {
    finish_threads();
    if (in_fd >= 0) ::close(in_fd);
    if (out_fd >= 0) ::close(out_fd);
    std::error_code ec;
    fs::remove(part, ec);
    throw;
  }
}

}  // namespace zandrel
