/*
 * Reads git's stored data at the byte level: small files whole, pack indexes and packs through
 * read-only mappings, and zlib streams through one reusable Inflater. PackFile::open maps the
 * version-2 index and checks its fan-out and size right away. find turns an id into a pack offset
 * using only the index. entry maps the pack on first use, checks it against the index and decodes
 * the entry header at that offset. inflate then expands the data after that header to exactly the
 * recorded size.
 */
#include "git/git_pack.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "utils/fd.hpp"

namespace zandrel::git {

namespace {

// The fan-out ends at byte 8 + 1024 = 1032, where the sorted object names begin.
constexpr std::size_t kFanoutEnd = 8 + 256 * 4;  // magic, version, fan-out table
constexpr std::size_t kPackHeader = 12;          // "PACK", version, object count
constexpr std::size_t kTrailer = 20;             // checksum at the end of a pack

std::uint32_t be32(const unsigned char* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// Large offsets are stored as two big-endian 32-bit halves, high half first.
std::uint64_t be64(const unsigned char* p) { return std::uint64_t(be32(p)) << 32 | be32(p + 4); }

}  // namespace

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t cap, bool follow_links) {
  // Without follow_links, O_NOFOLLOW makes open fail on a symbolic link; that errno is neither
  // ENOENT nor ENOTDIR, so such a link throws instead of reading as absent.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW)));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw GitFormatError("cannot open " + path.string());
  }
  struct stat st {};
  // The size comes from fstat on the opened descriptor, so the cap is checked before any buffer is
  // allocated; an oversized file throws rather than being cut.
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || std::uint64_t(st.st_size) > cap)
    throw GitFormatError("not a small regular file: " + path.string());
  std::string data(static_cast<std::size_t>(st.st_size), '\0');
  // A short read means the file got smaller after fstat; it throws instead of returning the zero
  // padding.
  if (read_full(fd.get(), data.data(), data.size(), path) != data.size())
    throw GitFormatError("file shrank while read: " + path.string());
  return data;
}

MappedFile::MappedFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw GitFormatError("cannot open " + path.string());
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw GitFormatError("not a regular file: " + path.string());
  }
  size_ = static_cast<std::size_t>(st.st_size);
  // An empty file is not mapped: data_ stays null, size_ 0, and the destructor skips munmap.
  if (size_ > 0) {
    // The descriptor is closed once mapped; the mapping itself stays valid until munmap.
    void* p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      ::close(fd);
      throw GitFormatError("cannot map " + path.string());
    }
    data_ = static_cast<const unsigned char*>(p);
  }
  ::close(fd);
}

MappedFile::~MappedFile() {
  if (data_) munmap(const_cast<unsigned char*>(data_), size_);
}

// Deriving from z_stream lets the header forward-declare Stream and keep zlib.h out of it.
struct Inflater::Stream : z_stream {};

Inflater::Inflater() : zs_(std::make_unique<Stream>()) {
  if (inflateInit(zs_.get()) != Z_OK) throw GitFormatError("zlib set-up failed");
}

Inflater::~Inflater() { inflateEnd(zs_.get()); }

namespace {

// Inflates into `out` until the stream ends or `limit` bytes came, feeding
// the input in pieces zlib's 32-bit counters can hold. The buffer grows as
// data arrives, so a damaged size field costs no large allocation. True
// when the stream ended.
bool run_inflate(z_stream& zs, const unsigned char* in, std::size_t in_len, std::string& out, std::size_t limit) {
  std::size_t fed = 0;
  out.resize(std::min<std::size_t>(limit, 4096));
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  zs.avail_in = 0;
  while (true) {
    if (zs.avail_in == 0 && fed < in_len) {
      // avail_in is a uInt, so input longer than UINT_MAX goes in successive slices, each fed once
      // the previous one is used up.
      const std::size_t n = std::min<std::size_t>(in_len - fed, UINT_MAX);
      zs.next_in = const_cast<Bytef*>(in + fed);
      zs.avail_in = static_cast<uInt>(n);
      fed += n;
    }
    if (zs.avail_out == 0) {
      // A buffer full at limit ends the run with false even if output is pending; callers tell
      // that apart from damage by total_out.
      if (out.size() >= limit) return false;
      const std::size_t used = out.size();
      // Growth doubles from 4096: with a limit of 20000 the buffer goes 4096, 8192, 16384, 20000.
      out.resize(std::min(limit, used * 2));
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      zs.avail_out = static_cast<uInt>(out.size() - used);
    }
    const int ret = inflate(&zs, Z_NO_FLUSH);
    if (ret == Z_STREAM_END) {
      out.resize(zs.total_out);
      return true;
    }
    // Damaged data, or no input left.
    if (ret != Z_OK) return false;
  }
}

}  // namespace

std::string Inflater::exact(const unsigned char* in, std::size_t in_len, std::size_t size) {
  // The reset keeps zlib's allocations and zeroes total_in and total_out, which run_inflate and
  // used_input read as per-object counts.
  inflateReset(zs_.get());
  // With size 10 the limit is 11: a stream yielding 11 bytes stops full and fails, one ending at 9
  // has the wrong size, and only an end at exactly 10 passes.
  std::string out;
  // One spare byte tells a stream that runs long from one that fits.
  if (size >= UINT_MAX || !run_inflate(*zs_, in, in_len, out, size + 1) || out.size() != size)
    throw GitFormatError("damaged zlib stream");
  return out;
}

std::string Inflater::prefix(const unsigned char* in, std::size_t in_len, std::size_t max) {
  inflateReset(zs_.get());
  std::string out;
  // Filling all max bytes counts as success though the stream has not ended. With max 0 the buffer
  // starts full, run_inflate returns false at once, and an empty string comes back.
  if (!run_inflate(*zs_, in, in_len, out, max) && zs_->total_out < max) throw GitFormatError("damaged zlib stream");
  out.resize(zs_->total_out);
  return out;
}

std::uint64_t Inflater::used_input() const { return zs_->total_in; }

std::unique_ptr<PackFile> PackFile::open(const std::filesystem::path& idx_path) {
  std::filesystem::path pack_path = idx_path;
  pack_path.replace_extension(".pack");
  std::error_code ec;
  if (!std::filesystem::exists(pack_path, ec)) return nullptr;
  // The index is mapped and validated in the constructor now; the pack waits for pack().
  return std::unique_ptr<PackFile>(new PackFile(std::move(pack_path), std::make_unique<MappedFile>(idx_path)));
}

PackFile::PackFile(std::filesystem::path pack_path, std::unique_ptr<MappedFile> idx)
    : pack_path_(std::move(pack_path)), idx_(std::move(idx)) {
  const unsigned char* d = idx_->data();
  const std::size_t n = idx_->size();
  static const unsigned char kMagic[4] = {0xff, 't', 'O', 'c'};
  if (n < kFanoutEnd + 2 * kTrailer || std::memcmp(d, kMagic, 4) != 0 || be32(d + 4) != 2)
    throw GitFormatError("unsupported pack index " + pack_path_.string());
  std::uint32_t prev = 0;
  // Fan-out entry i counts ids whose first byte is at most i, so it must never decrease, and entry
  // 255 is the object count.
  for (int i = 0; i < 256; ++i) {
    const std::uint32_t v = be32(d + 8 + 4 * i);
    if (v < prev) throw GitFormatError("damaged pack index fan-out");
    prev = v;
  }
  count_ = prev;
  // Git's own bounds: at most one large offset fewer than objects.
  const std::uint64_t fixed = kFanoutEnd + std::uint64_t(count_) * 28 + 2 * kTrailer;
  if (n < fixed || n > fixed + (count_ ? std::uint64_t(count_ - 1) * 8 : 0))
    throw GitFormatError("pack index of the wrong size");
  large_count_ = (n - fixed) / 8;
}

PackFile::~PackFile() = default;

std::optional<std::uint64_t> PackFile::find(const ObjectId& id) const {
  const unsigned char* d = idx_->data();
  const unsigned char* fanout = d + 8;
  // For first byte 0x3a the search covers positions from fan-out entry 0x39 up to entry 0x3a.
  std::uint32_t lo = id[0] == 0 ? 0 : be32(fanout + 4 * (id[0] - 1));
  std::uint32_t hi = be32(fanout + 4 * id[0]);
  const unsigned char* names = d + kFanoutEnd;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    const int c = std::memcmp(names + std::size_t(mid) * 20, id.data(), 20);
    if (c == 0) {
      const unsigned char* offsets = names + std::size_t(count_) * 24;  // after names and CRCs
      const std::uint32_t off = be32(offsets + std::size_t(mid) * 4);
      // A clear high bit means the low 31 bits are the offset; a set one makes them an index into
      // the 64-bit table after the 32-bit offsets.
      if (!(off & 0x80000000u)) return off;
      const std::size_t large = off & 0x7fffffffu;
      if (large >= large_count_) throw GitFormatError("damaged pack index offset");
      return be64(offsets + std::size_t(count_) * 4 + large * 8);
    }
    if (c < 0) lo = mid + 1;
    else hi = mid;
  }
  return std::nullopt;
}

const MappedFile& PackFile::pack() {
  if (!pack_) {
    auto p = std::make_unique<MappedFile>(pack_path_);
    const unsigned char* d = p->data();
    const std::size_t n = p->size();
    // The index ends with the pack's checksum and then its own, so the pack checksum sits 40 bytes
    // before the index's end and must equal the pack's last 20 bytes.
    const unsigned char* idx_end = idx_->data() + idx_->size();
    // Git refuses a pack whose header or checksum disagree with the index.
    if (n < kPackHeader + kTrailer || std::memcmp(d, "PACK", 4) != 0 || (be32(d + 4) != 2 && be32(d + 4) != 3) ||
        be32(d + 8) != count_ || std::memcmp(d + n - kTrailer, idx_end - 2 * kTrailer, kTrailer) != 0)
      throw GitFormatError("pack does not match its index: " + pack_path_.string());
    // Only a pack that passed is kept; after a failure the next call maps and checks again.
    pack_ = std::move(p);
  }
  return *pack_;
}

PackEntry PackFile::entry(std::uint64_t offset) {
  const MappedFile& p = pack();
  const unsigned char* d = p.data();
  // pack() demands at least 32 bytes, so end cannot underflow; it excludes the trailing checksum.
  const std::uint64_t end = p.size() - kTrailer;
  if (offset < kPackHeader || offset >= end) throw GitFormatError("pack offset out of range");
  std::uint64_t pos = offset;
  auto next = [&]() -> unsigned {
    if (pos >= end) throw GitFormatError("truncated pack entry");
    return d[pos++];
  };
  PackEntry e;
  unsigned c = next();
  // The first byte holds a continuation bit, three type bits and the low four size bits: 0x95
  // gives type 1 and size 5, and a following 0x02 adds 2 << 4 for size 37.
  const unsigned kind = (c >> 4) & 7;
  if (kind == 0 || kind == 5) throw GitFormatError("bad pack entry type");
  e.kind = static_cast<EntryKind>(kind);
  e.size = c & 15;
  for (int shift = 4; c & 0x80; shift += 7) {
    // Stops before a shift of 64; at shift 57 the seven bits still fit.
    if (shift > 57) throw GitFormatError("bad pack entry size");
    c = next();
    e.size |= std::uint64_t(c & 0x7f) << shift;
  }
  if (e.kind == EntryKind::OfsDelta) {
    c = next();
    std::uint64_t back = c & 0x7f;
    while (c & 0x80) {
      if (back >> 56) throw GitFormatError("bad delta base offset");
      c = next();
      // Adding one before each shift keeps encodings from overlapping: bytes 0x81 0x00 give ((1 +
      // 1) << 7) | 0 = 256. The check above keeps that shift from dropping high bits.
      back = ((back + 1) << 7) | (c & 0x7f);
    }
    // The base comes earlier in the same pack, so chains cannot loop.
    if (back == 0 || back > offset - kPackHeader) throw GitFormatError("bad delta base offset");
    e.base_offset = offset - back;
  } else if (e.kind == EntryKind::RefDelta) {
    if (end - pos < 20) throw GitFormatError("truncated pack entry");
    std::memcpy(e.base_id.data(), d + pos, 20);
    pos += 20;
  }
  // The zlib stream begins right after the header bytes read so far.
  e.data_offset = pos;
  return e;
}

std::string PackFile::inflate(Inflater& z, const PackEntry& e, std::uint64_t cap) {
  if (e.size > cap) throw GitFormatError("pack entry too large");
  const MappedFile& p = pack();
  const std::uint64_t end = p.size() - kTrailer;
  if (e.data_offset > end) throw GitFormatError("truncated pack entry");
  // Input may run up to the trailer; exact demands that the stream end at exactly e.size bytes.
  return z.exact(p.data() + e.data_offset, end - e.data_offset, e.size);
}

}  // namespace zandrel::git
