#include "utils/gzip_stream.hpp"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "utils/errors.hpp"
#include "utils/fd.hpp"

namespace zandrel {

namespace {
constexpr size_t kBlock = 1 << 20;  // input bytes per deflate job
constexpr size_t kDict = 32768;     // deflate window carried across blocks
constexpr size_t kPiece = 65536;    // input judged at once: stored or deflated
constexpr double kRandomBits = 7.95;  // bits per byte from which a piece is stored
constexpr size_t kStored = 65535;   // largest stored deflate block
}  // namespace

// One block of input and its deflated form. Jobs are recycled, so their
// buffers are allocated once per stream.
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

namespace {

void reserve_out(GzJob& job, size_t need) {
  if (job.out_cap < need) {
    job.out.reset(new unsigned char[need]);
    job.out_cap = need;
  }
}

// Order-0 entropy of a piece, from its byte histogram: data that would
// not shrink even by coding each byte on its own (random, compressed or
// encrypted bytes) is stored instead of deflated. A piece of 64 KiB is
// small enough for disk images, whose contents change every few blocks,
// and large enough for the estimate to be exact on random data.
bool looks_random(const unsigned char* p, size_t n) {
  if (n < 4096) return false;
  uint32_t h[4][256] = {};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    ++h[0][p[i]];
    ++h[1][p[i + 1]];
    ++h[2][p[i + 2]];
    ++h[3][p[i + 3]];
  }
  for (; i < n; ++i) ++h[0][p[i]];
  double bits = 0;
  for (int b = 0; b < 256; ++b) {
    double c = h[0][b] + h[1][b] + h[2][b] + h[3][b];
    if (c > 0) bits -= c * std::log2(c / static_cast<double>(n));
  }
  return bits >= kRandomBits * static_cast<double>(n);
}

// Stored blocks, byte-aligned like the sync-flushed deflate pieces; the
// last job closes the stream with an empty final stored block.
void store_job(GzJob& job) {
  size_t pieces = (job.in_len + kStored - 1) / kStored;
  reserve_out(job, job.in_len + 5 * pieces + 5);
  unsigned char* o = job.out.get();
  for (size_t off = 0; off < job.in_len; off += kStored) {
    size_t len = std::min(kStored, job.in_len - off);
    *o++ = 0;
    *o++ = static_cast<unsigned char>(len & 0xff);
    *o++ = static_cast<unsigned char>(len >> 8);
    *o++ = static_cast<unsigned char>(~len & 0xff);
    *o++ = static_cast<unsigned char>((~len >> 8) & 0xff);
    std::memcpy(o, job.in.get() + off, len);
    o += len;
  }
  if (job.last) {
    const unsigned char final_block[5] = {1, 0, 0, 0xff, 0xff};
    std::memcpy(o, final_block, 5);
    o += 5;
  }
  job.out_len = static_cast<size_t>(o - job.out.get());
}

bool all_zero(const unsigned char* p, size_t n) {
  static const unsigned char zeros[4096] = {};
  for (size_t off = 0; off < n; off += sizeof zeros)
    if (std::memcmp(p + off, zeros, std::min(sizeof zeros, n - off)) != 0) return false;
  return true;
}

// Deflates the job piece by piece, storing the pieces that look random.
// `level` is the stream's current level, kept across jobs because a reset
// does not restore it; zlib keeps its window whole across level changes,
// so stored and deflated pieces join into one valid stream.
void deflate_job(z_stream& zs, int& level, int want, GzJob& job) {
  deflateReset(&zs);
  auto set_level = [&](int l) {
    if (l != level && deflateParams(&zs, l, Z_DEFAULT_STRATEGY) == Z_OK) level = l;
    return l == level;
  };
  // Random pieces are stored; zero runs take the fast matcher, which
  // codes them as well as any level and does not index every position.
  auto level_for = [&](const unsigned char* p, size_t n) {
    if (n == kPiece && all_zero(p, n)) return std::min(want, 1);
    return looks_random(p, n) ? 0 : want;
  };
  size_t first = std::min(kPiece, job.in_len);
  if (!set_level(level_for(job.in.get(), first))) job.error = "deflateParams failed";
  if (job.dict_len) deflateSetDictionary(&zs, job.dict, static_cast<uInt>(job.dict_len));
  reserve_out(job, deflateBound(&zs, kBlock) + kBlock / 64 + 1024);
  zs.next_out = job.out.get();
  zs.avail_out = static_cast<uInt>(job.out_cap);
  for (size_t off = 0; off < job.in_len && job.error.empty(); off += kPiece) {
    size_t len = std::min(kPiece, job.in_len - off);
    if (off > 0 && !set_level(level_for(job.in.get() + off, len))) job.error = "deflateParams failed";
    zs.next_in = job.in.get() + off;
    zs.avail_in = static_cast<uInt>(len);
    if (deflate(&zs, Z_NO_FLUSH) != Z_OK || zs.avail_in != 0) job.error = "deflate failed";
  }
  // Non-final blocks end on a byte boundary (sync flush) so that the pieces
  // join into one stream; the last one closes it.
  if (job.error.empty()) {
    int rc = deflate(&zs, job.last ? Z_FINISH : Z_SYNC_FLUSH);
    if ((job.last && rc != Z_STREAM_END) || (!job.last && rc != Z_OK)) job.error = "deflate failed";
  }
  job.out_len = job.out_cap - zs.avail_out;
}

}  // namespace

GzipWriter::GzipWriter(int fd, std::filesystem::path path, int level, unsigned threads)
    : fd_(fd), path_(std::move(path)), level_(level), crc_(crc32(0L, Z_NULL, 0)) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  max_in_flight_ = 2 * threads + 1;
  for (unsigned i = 0; i < threads; ++i)
    workers_.emplace_back([this] {
      z_stream zs{};
      int zs_level = level_;
      bool ok = deflateInit2(&zs, level_, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
      for (;;) {
        GzJob* job = nullptr;
        {
          std::unique_lock lk(mu_);
          cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
          if (queue_.empty()) break;
          job = queue_.front();
          queue_.pop_front();
        }
        if (!ok) {
          job->error = "deflateInit2 failed";
        } else if (job->in_len == kBlock && !job->last && all_zero(job->in.get(), kBlock)) {
          // Holes and zeroed regions of disk images: a full block of zeros
          // always deflates to the same bytes.
          const auto& z = zero_block();
          reserve_out(*job, z.out.size());
          std::memcpy(job->out.get(), z.out.data(), z.out.size());
          job->out_len = z.out.size();
          job->crc = z.crc;
        } else {
          if (level_ > 0) deflate_job(zs, zs_level, level_, *job);
          else store_job(*job);
          job->crc = crc32(0L, job->in.get(), static_cast<uInt>(job->in_len));
        }
        {
          std::lock_guard lk(mu_);
          job->done = true;
        }
        cv_.notify_all();
      }
      deflateEnd(&zs);
    });
  // Header: no name, no time stamp, OS Unix.
  const unsigned char header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
  try {
    write_all(fd_, header, sizeof header, path_);
  } catch (...) {
    stop_threads();
    throw;
  }
  current_ = take_job();
}

GzipWriter::~GzipWriter() { stop_threads(); }

// A block of zeros deflated without a dictionary, so it is valid at any
// byte boundary of the stream.
const GzipWriter::ZeroBlock& GzipWriter::zero_block() {
  std::call_once(zero_once_, [this] {
    std::vector<unsigned char> zeros(kBlock, 0);
    z_stream zs{};
    deflateInit2(&zs, std::max(level_, 1), Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    zero_.out.resize(deflateBound(&zs, kBlock) + 64);
    zs.next_in = zeros.data();
    zs.avail_in = static_cast<uInt>(kBlock);
    zs.next_out = zero_.out.data();
    zs.avail_out = static_cast<uInt>(zero_.out.size());
    deflate(&zs, Z_SYNC_FLUSH);
    zero_.out.resize(zero_.out.size() - zs.avail_out);
    deflateEnd(&zs);
    zero_.crc = crc32(0L, zeros.data(), static_cast<uInt>(kBlock));
  });
  return zero_;
}

void GzipWriter::stop_threads() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
}

GzJob* GzipWriter::take_job() {
  GzJob* job;
  if (!free_.empty()) {
    job = free_.back();
    free_.pop_back();
  } else {
    pool_.push_back(std::make_unique<GzJob>());
    job = pool_.back().get();
  }
  job->done = false;
  job->error.clear();
  job->in_len = 0;
  job->last = false;
  job->dict_len = 0;
  return job;
}

std::span<unsigned char> GzipWriter::buffer() { return {current_->in.get() + current_->in_len, kBlock - current_->in_len}; }

void GzipWriter::commit(size_t n) {
  current_->in_len += n;
  total_ += n;
  if (current_->in_len == kBlock) submit(false);
}

void GzipWriter::write(const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    auto buf = buffer();
    size_t n = std::min(size, buf.size());
    std::memcpy(buf.data(), p, n);
    commit(n);
    p += n;
    size -= n;
  }
}

void GzipWriter::submit(bool last) {
  GzJob* job = current_;
  job->last = last;
  if (!last) {
    // The next block starts with this one's tail as its dictionary; this
    // block's input stays untouched until it has been written out.
    current_ = take_job();
    current_->dict_len = std::min(kDict, job->in_len);
    std::memcpy(current_->dict, job->in.get() + job->in_len - current_->dict_len, current_->dict_len);
  }
  in_flight_.push_back(job);
  {
    std::lock_guard lk(mu_);
    queue_.push_back(job);
  }
  cv_.notify_all();
  write_ready(in_flight_.size() >= max_in_flight_);
}

// Writes finished blocks from the front, waiting for the oldest if asked.
void GzipWriter::write_ready(bool wait_oldest) {
  while (!in_flight_.empty()) {
    GzJob* job = in_flight_.front();
    {
      std::unique_lock lk(mu_);
      if (wait_oldest) cv_.wait(lk, [&] { return job->done; });
      else if (!job->done) return;
    }
    wait_oldest = false;
    if (!job->error.empty()) throw ZandrelException("Cannot compress into " + path_.string() + ": " + job->error);
    write_all(fd_, job->out.get(), job->out_len, path_);
    crc_ = crc32_combine(crc_, job->crc, static_cast<z_off_t>(job->in_len));
    in_flight_.pop_front();
    free_.push_back(job);
  }
}

GzipWriter::Mark GzipWriter::mark() {
  if (current_->in_len > 0) submit(false);
  while (!in_flight_.empty()) write_ready(true);
  off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at < 0) throw_os_error(errno, path_);
  Mark m{static_cast<uint64_t>(at), total_, crc_, {}};
  m.dict.assign(current_->dict, current_->dict + current_->dict_len);
  return m;
}

void GzipWriter::rewind(const Mark& m) {
  // Blocks still being deflated belong to the dropped input.
  for (GzJob* job : in_flight_) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return job->done; });
    free_.push_back(job);
  }
  in_flight_.clear();
  current_->in_len = 0;
  current_->dict_len = m.dict.size();
  std::memcpy(current_->dict, m.dict.data(), m.dict.size());
  total_ = m.total;
  crc_ = m.crc;
  if (::ftruncate(fd_, static_cast<off_t>(m.offset)) != 0 || ::lseek(fd_, static_cast<off_t>(m.offset), SEEK_SET) < 0)
    throw_os_error(errno, path_);
}

void GzipWriter::finish() {
  submit(true);
  current_ = nullptr;
  while (!in_flight_.empty()) write_ready(true);
  unsigned char trailer[8];
  uint64_t isize = total_ & 0xffffffffu;
  for (int i = 0; i < 4; ++i) trailer[i] = static_cast<unsigned char>((crc_ >> (8 * i)) & 0xff);
  for (int i = 0; i < 4; ++i) trailer[4 + i] = static_cast<unsigned char>((isize >> (8 * i)) & 0xff);
  write_all(fd_, trailer, sizeof trailer, path_);
  stop_threads();
}

}  // namespace zandrel
