/*
 * Writes gzip-compressed POSIX ustar archives. TarGzWriter turns each member into 512-byte header
 * and data blocks pushed into a GzipWriter. It adds pax extended headers when a name, link target,
 * size or owner id does not fit, and counts uncompressed bytes so close() can pad to a whole
 * 10240-byte record. compress_dir archives a whole directory in one pass; TarGzStream adds members
 * one at a time and, through guarded(), rewinds the gzip stream to the start of a member that
 * fails. Both write into a .part file that gets the final name only after the trailer and gzip end
 * are written.
 */
#include "backup/tar_gz.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cstring>
#include <vector>

#include "utils/errors.hpp"
#include "utils/fd.hpp"
#include "utils/gzip_stream.hpp"
#include "utils/new_file.hpp"

namespace zandrel {

namespace {

constexpr size_t kTarBlock = 512;
constexpr size_t kTarRecord = 10240;  // what tar itself pads the archive to
// The largest value 11 octal digits hold, 8 GiB minus one; larger sizes need a pax record.
constexpr uint64_t kMaxOctal11 = 077777777777ULL;

// Right-aligned, zero-padded octal, e.g. width 8 and 0644 give "0000644" and a NUL; callers cap
// size, uid and gid so they fit the width.
void put_octal(char* field, size_t width, uint64_t value) {
  // width - 1 digits and a NUL.
  std::string digits(width - 1, '0');
  for (size_t i = width - 1; i-- > 0 && value;) {
    digits[i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
  std::memcpy(field, digits.data(), width - 1);
  field[width - 1] = '\0';
}

// "<len> <key>=<value>\n" where len counts the whole record.
std::string pax_record(const std::string& key, const std::string& value) {
  // The length prefix counts its own digits: key "path" and value "a/b" make a body of 10 and a
  // total of 12, giving "12 path=a/b\n"; when adding the digits carries into one more digit, as
  // body 98 reaching 100, the total becomes 101.
  size_t body = 1 + key.size() + 1 + value.size() + 1;
  size_t len = body + std::to_string(body).size();
  if (std::to_string(len).size() != std::to_string(body).size()) ++len;
  return std::to_string(len) + " " + key + "=" + value + "\n";
}

class TarGzWriter {
public:
  explicit TarGzWriter(GzipWriter& gz) : gz_(gz) {}

  // Members come from lstat, so symbolic links are stored as links, not followed; sockets, devices
  // and pipes are refused.
  void add(const fs::path& path, const std::string& name) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw_os_error(errno, path);
    char type;
    std::string link;
    std::string stored = name;
    uint64_t size = 0;
    if (S_ISDIR(st.st_mode)) {
      type = '5';
      if (!stored.ends_with('/')) stored += '/';
    } else if (S_ISREG(st.st_mode)) {
      type = '0';
      // The size is taken at lstat time; copy_data reads exactly that many bytes.
      size = static_cast<uint64_t>(st.st_size);
    } else if (S_ISLNK(st.st_mode)) {
      type = '2';
      std::error_code ec;
      link = fs::read_symlink(path, ec).string();
      if (ec) throw_os_error(ec.value(), path);
    } else {
      throw ValueError("Cannot archive " + path.string() + ": not a file, directory or symbolic link");
    }
    header(stored, type, st, size, link);
    if (type == '0') copy_data(path, size);
    if (type == '5') {
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(path)) names.push_back(e.path().filename().string());
      // Children are sorted by name so the archive order does not depend on the directory listing;
      // names grow from the parent's, e.g. "./" then "./sub/".
      std::sort(names.begin(), names.end());
      for (const auto& child : names) add(path / child, stored + child);
    }
  }

  // A directory member "<name>/" with the metadata of `st`.
  void add_directory(const std::string& name, const struct stat& st) {
    header(name.ends_with('/') ? name : name + "/", '5', st, 0, "");
  }

  // A regular file member of `size` bytes that `fill` commits into the
  // stream; anything else is the caller's fault and breaks the archive.
  void add_data(const std::string& name, const struct stat& st, uint64_t size,
                const std::function<void(GzipWriter&)>& fill) {
    header(name, '0', st, size, "");
    // The bytes fill commits bypass emit, so they are measured through the gzip total and added to
    // written_ here.
    uint64_t before = gz_.total();
    fill(gz_);
    if (gz_.total() - before != size) throw ZandrelException("Cannot archive " + name + ": its size changed while it was written");
    written_ += size;
    // Pads the data to a 512-byte block: 1000 bytes get 24 zero bytes, 1024 get none.
    pad_zeros((kTarBlock - size % kTarBlock) % kTarBlock);
  }

  uint64_t written() const { return written_; }
  void set_written(uint64_t n) { written_ = n; }

  void close() {
    // Two zero blocks end the archive; then pad to a whole record.
    pad_zeros(2 * kTarBlock);
    // E.g. 2560 bytes of members plus the 1024-byte end make 3584, padded with 6656 zeros to
    // 10240.
    pad_zeros((kTarRecord - written_ % kTarRecord) % kTarRecord);
  }

private:
  // Headers and padding pass through here so written_ matches the uncompressed archive length.
  void emit(const void* data, size_t n) {
    gz_.write(data, n);
    written_ += n;
  }

  void pad_zeros(size_t n) {
    static const char zeros[kTarBlock] = {};
    while (n > 0) {
      size_t k = std::min(n, kTarBlock);
      emit(zeros, k);
      n -= k;
    }
  }

  void header(const std::string& name, char type, const struct stat& st, uint64_t size, const std::string& link) {
    std::string pax;
    std::string name_field = name, prefix_field;
    if (name.size() > 100) {
      // ustar splits a long name at a "/" into prefix and name.
      size_t cut = std::string::npos;
      // Takes the first slash at an index up to 155 whose remainder is 1 to 100 characters, e.g. a
      // 130-character name with a slash at index 40 splits into a 40-character prefix and an
      // 89-character name.
      for (size_t i = name.find('/'); i != std::string::npos && i <= 155; i = name.find('/', i + 1))
        if (i > 0 && name.size() - i - 1 <= 100 && name.size() - i - 1 > 0) {
          cut = i;
          break;
        }
      if (cut != std::string::npos) {
        prefix_field = name.substr(0, cut);
        name_field = name.substr(cut + 1);
      } else {
        // No usable slash: the full name goes into a pax path record and the header keeps the
        // first 100 characters.
        pax += pax_record("path", name);
        name_field = name.substr(0, 100);
      }
    }
    if (link.size() > 100) pax += pax_record("linkpath", link);
    if (size > kMaxOctal11) pax += pax_record("size", std::to_string(size));
    uint64_t uid = st.st_uid, gid = st.st_gid;
    if (uid > 07777777) pax += pax_record("uid", std::to_string(uid));
    if (gid > 07777777) pax += pax_record("gid", std::to_string(gid));
    // The extended header precedes the member as an 'x' entry of its own, with mode 0644, zero uid
    // and gid, and its records padded to a block.
    if (!pax.empty()) {
      struct stat pst = st;
      pst.st_mode = 0644;
      write_block("./PaxHeaders/" + fs::path(name_field).filename().string(), "", 'x', pst, pax.size(), "", 0, 0);
      emit(pax.data(), pax.size());
      pad_zeros((kTarBlock - pax.size() % kTarBlock) % kTarBlock);
    }
    // The ustar header carries capped values; pax-aware readers take the real ones from the
    // records above.
    write_block(name_field, prefix_field, type, st, std::min(size, kMaxOctal11), link.substr(0, 100),
                std::min<uint64_t>(uid, 07777777), std::min<uint64_t>(gid, 07777777));
  }

  void write_block(const std::string& name, const std::string& prefix, char type, const struct stat& st, uint64_t size,
                   const std::string& link, uint64_t uid, uint64_t gid) {
    // Offsets follow ustar: name, mode, uid, gid, size, mtime, checksum at 148, type at 156, link
    // name, the "ustar" magic with version "00", and the prefix at 345; owner names stay empty.
    char h[kTarBlock] = {};
    std::memcpy(h, name.data(), std::min<size_t>(name.size(), 100));
    put_octal(h + 100, 8, st.st_mode & 07777);
    put_octal(h + 108, 8, uid);
    put_octal(h + 116, 8, gid);
    put_octal(h + 124, 12, size);
    // A modification time before the epoch is stored as 0.
    put_octal(h + 136, 12, st.st_mtime > 0 ? static_cast<uint64_t>(st.st_mtime) : 0);
    // The checksum is summed with its own field as spaces, then stored as six octal digits, a NUL
    // and a space.
    std::memset(h + 148, ' ', 8);
    h[156] = type;
    std::memcpy(h + 157, link.data(), std::min<size_t>(link.size(), 100));
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    std::memcpy(h + 345, prefix.data(), std::min<size_t>(prefix.size(), 155));
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    put_octal(h + 148, 7, sum);
    h[155] = ' ';
    emit(h, kTarBlock);
  }

  void copy_data(const fs::path& path, uint64_t size) {
    // Data is read straight into the gzip writer's buffer with no copy in between; a short read
    // means the file shrank after lstat and aborts the member.
    UniqueFd fd = open_fd(path, O_RDONLY);
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    uint64_t left = size;
    while (left > 0) {
      auto buf = gz_.buffer();
      size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
      size_t n = read_full(fd.get(), buf.data(), want, path);
      if (n < want) throw ZandrelException("Cannot archive " + path.string() + ": the file shrank while it was read");
      gz_.commit(n);
      written_ += n;
      left -= n;
    }
    pad_zeros((kTarBlock - size % kTarBlock) % kTarBlock);
  }

  GzipWriter& gz_;
  uint64_t written_ = 0;
};

}  // namespace

namespace {

fs::path archive_path(const fs::path& directory, const fs::path& output_dir, fs::path& dir) {
  dir = directory.lexically_normal();
  // A trailing slash leaves an empty file name, e.g. "/backups/run/" becomes "/backups/run", which
  // names the archive "run.tar.gz".
  if (dir.filename().empty()) dir = dir.parent_path();
  // ENOTDIR when the path exists but is not a directory, ENOENT when it is absent.
  if (!fs::is_directory(dir)) throw_os_error(fs::exists(dir) ? ENOTDIR : ENOENT, dir);
  fs::create_directories(output_dir);
  return output_dir / (dir.filename().string() + std::string(COMPRESS_SUFFIX));
}

fs::path part_path(const fs::path& target) {
  fs::path part = target;
  // E.g. "run.tar.gz" is written as "run.tar.gz.part" until committed.
  part += ".part";
  return part;
}

}  // namespace

fs::path compress_dir(const fs::path& directory, const fs::path& output_dir, const std::string& compression_format) {
  if (compression_format != "gztar") throw ValueError("Unknown archive format '" + compression_format + "'");
  fs::path dir;
  fs::path target = archive_path(directory, output_dir, dir);
  fs::path part = part_path(target);
  PendingFile out(target, {.mode = WORLD_READABLE, .temp_name = part, .replace_leftover = true});
  GzipWriter gz(out.fd(), part);
  TarGzWriter tar(gz);
  // The root is stored as "./", so every member name starts with "./".
  tar.add(dir, ".");
  // The tar trailer and the gzip end must both be written before the file gets its final name.
  tar.close();
  gz.finish();
  // The caller removes the run once the archive is there: it must be on
  // disk by then, not only in the page cache.
  out.commit(/*durable=*/true);
  return target;
}

struct TarGzStream::State {
  // Members are built in declaration order: the file first, since the gzip writer writes to its
  // descriptor, then the tar writer on top of the gzip writer; destruction runs in reverse.
  State(const fs::path& target, const fs::path& part)
      : out(target, {.mode = WORLD_READABLE, .temp_name = part, .replace_leftover = true}), gz(out.fd(), part), tar(gz) {}
  PendingFile out;
  GzipWriter gz;
  TarGzWriter tar;
  // Set once a failed member could not be rewound; from then on check() refuses every call.
  bool broken = false;
};

TarGzStream::TarGzStream(const fs::path& directory, const fs::path& output_dir) {
  fs::path dir;
  fs::path target = archive_path(directory, output_dir, dir);
  state_ = std::make_unique<State>(target, part_path(target));
  add_directory(".", dir);
}

TarGzStream::~TarGzStream() = default;

void TarGzStream::check() const {
  if (state_->broken) throw ZandrelException("The archive " + state_->out.path().string() + " could not be written");
}

void TarGzStream::add_directory(const std::string& name, const fs::path& path) {
  check();
  struct stat st {};
  // The lstat runs outside guarded because it writes nothing into the archive.
  if (::lstat(path.c_str(), &st) != 0) throw_os_error(errno, path);
  guarded([&] { state_->tar.add_directory(name, st); });
}

void TarGzStream::add_file(const std::string& name, const fs::path& path) {
  check();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw_os_error(errno, path);
  if (!S_ISREG(st.st_mode)) throw ValueError("Cannot archive " + path.string() + ": not a regular file");
  // Reads exactly the lstat size; a file that grew is cut there, and one that shrank throws, which
  // guarded undoes.
  add_data(name, st, static_cast<uint64_t>(st.st_size), [&](GzipWriter& gz) {
    UniqueFd fd = open_fd(path, O_RDONLY);
    for (uint64_t left = static_cast<uint64_t>(st.st_size); left > 0;) {
      auto buf = gz.buffer();
      size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
      size_t n = read_full(fd.get(), buf.data(), want, path);
      if (n < want) throw ZandrelException("Cannot archive " + path.string() + ": the file shrank while it was read");
      gz.commit(n);
      left -= n;
    }
  });
}

void TarGzStream::add_data(const std::string& name, const struct stat& st, uint64_t size,
                           const std::function<void(GzipWriter&)>& fill) {
  check();
  guarded([&] { state_->tar.add_data(name, st, size, fill); });
}

void TarGzStream::guarded(const std::function<void()>& step) {
  // The gzip position and the uncompressed count are saved together so a rewind restores both and
  // later padding stays aligned.
  GzipWriter::Mark mark = state_->gz.mark();
  uint64_t written = state_->tar.written();
  try {
    step();
  } catch (...) {
    // A member cut short would shift every later one: the archive goes
    // back to where the member began, or is given up when it cannot.
    try {
      state_->gz.rewind(mark);
      state_->tar.set_written(written);
    } catch (...) {
      state_->broken = true;
    }
    // The original error propagates either way.
    throw;
  }
}

bool TarGzStream::broken() const { return state_->broken; }

fs::path TarGzStream::commit() {
  check();
  state_->tar.close();
  state_->gz.finish();
  // The caller removes the run once the archive is there: it must be on
  // disk by then, not only in the page cache.
  state_->out.commit(/*durable=*/true);
  return state_->out.target();
}

}  // namespace zandrel
