#include "utils/tar_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "utils/errors.hpp"
#include "utils/fd.hpp"

namespace zandrel {

namespace {

constexpr size_t kTarBlock = 512;
constexpr size_t kTarRecord = 10240;  // what tar itself pads the archive to
constexpr uint64_t kMaxOctal11 = 077777777777ULL;
constexpr uint64_t kMaxOctal7 = 07777777;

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
  size_t body = 1 + key.size() + 1 + value.size() + 1;
  size_t len = body + std::to_string(body).size();
  if (std::to_string(len).size() != std::to_string(body).size()) ++len;
  return std::to_string(len) + " " + key + "=" + value + "\n";
}

}  // namespace

void TarWriter::add(const fs::path& path, const std::string& name) {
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
  if (type == '5')
    for (const auto& child : sorted_entries(path)) add(path / child, stored + child);
}

void TarWriter::close() {
  // Two zero blocks end the archive; then pad to a whole record.
  pad_zeros(2 * kTarBlock);
  pad_zeros((kTarRecord - written_ % kTarRecord) % kTarRecord);
}

std::vector<std::string> TarWriter::sorted_entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void TarWriter::emit(const void* data, size_t n) {
  out_.write(data, n);
  written_ += n;
}

void TarWriter::pad_zeros(size_t n) {
  static const char zeros[kTarBlock] = {};
  while (n > 0) {
    size_t k = std::min(n, kTarBlock);
    emit(zeros, k);
    n -= k;
  }
}

void TarWriter::header(const std::string& name, char type, const struct stat& st, uint64_t size,
                       const std::string& link) {
  std::string pax;
  std::string name_field = name, prefix_field;
  if (name.size() > 100) {
    // ustar splits a long name at a "/" into prefix and name.
    size_t cut = std::string::npos;
    for (size_t i = name.find('/'); i != std::string::npos && i <= 155; i = name.find('/', i + 1))
      if (i > 0 && name.size() - i - 1 <= 100 && name.size() - i - 1 > 0) {
        cut = i;
        break;
      }
    if (cut != std::string::npos) {
      prefix_field = name.substr(0, cut);
      name_field = name.substr(cut + 1);
    } else {
      pax += pax_record("path", name);
      name_field = name.substr(0, 100);
    }
  }
  if (link.size() > 100) pax += pax_record("linkpath", link);
  if (size > kMaxOctal11) pax += pax_record("size", std::to_string(size));
  uint64_t uid = st.st_uid, gid = st.st_gid;
  if (uid > kMaxOctal7) pax += pax_record("uid", std::to_string(uid));
  if (gid > kMaxOctal7) pax += pax_record("gid", std::to_string(gid));
  if (!pax.empty()) {
    struct stat pst = st;
    pst.st_mode = 0644;
    write_block("./PaxHeaders/" + fs::path(name_field).filename().string(), "", 'x', pst, pax.size(), "", 0, 0);
    emit(pax.data(), pax.size());
    pad_zeros((kTarBlock - pax.size() % kTarBlock) % kTarBlock);
  }
  write_block(name_field, prefix_field, type, st, std::min(size, kMaxOctal11), link.substr(0, 100),
              std::min(uid, kMaxOctal7), std::min(gid, kMaxOctal7));
}

void TarWriter::write_block(const std::string& name, const std::string& prefix, char type, const struct stat& st,
                            uint64_t size, const std::string& link, uint64_t uid, uint64_t gid) {
  char h[kTarBlock] = {};
  std::memcpy(h, name.data(), std::min<size_t>(name.size(), 100));
  put_octal(h + 100, 8, st.st_mode & 07777);
  put_octal(h + 108, 8, uid);
  put_octal(h + 116, 8, gid);
  put_octal(h + 124, 12, size);
  put_octal(h + 136, 12, st.st_mtime > 0 ? static_cast<uint64_t>(st.st_mtime) : 0);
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

void TarWriter::copy_data(const fs::path& path, uint64_t size) {
  UniqueFd fd = open_fd(path, O_RDONLY);
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  uint64_t left = size;
  while (left > 0) {
    auto buf = out_.buffer();
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    size_t n = read_full(fd.get(), buf.data(), want, path);
    if (n < want) throw ZandrelException("Cannot archive " + path.string() + ": the file shrank while it was read");
    out_.commit(n);
    written_ += n;
    left -= n;
  }
  pad_zeros((kTarBlock - size % kTarBlock) % kTarBlock);
}

void TarFileOutput::write(const void* data, size_t size) {
  if (size > buf_.size() - used_) flush();
  if (size >= buf_.size()) return write_all(fd_, data, size, path_);
  std::memcpy(buf_.data() + used_, data, size);
  used_ += size;
}

std::span<unsigned char> TarFileOutput::buffer() {
  if (used_ == buf_.size()) flush();
  return {buf_.data() + used_, buf_.size() - used_};
}

void TarFileOutput::flush() {
  write_all(fd_, buf_.data(), used_, path_);
  used_ = 0;
}

}  // namespace zandrel
