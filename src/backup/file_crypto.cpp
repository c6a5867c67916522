#include "backup/file_crypto.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "utils/errors.hpp"
#include "utils/fd.hpp"
#include "utils/new_file.hpp"
#include "utils/text.hpp"
#include "utils/write_behind.hpp"

namespace zandrel {

namespace {

constexpr size_t kBlock = 16;

void check_lengths(std::string_view key, std::string_view iv) {
  if (key.size() != EncryptionCreds::LEN || iv.size() != EncryptionCreds::LEN)
    throw ValueError("Key and IV must be 16 bytes long");
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

CtxPtr new_ctx(const EVP_CIPHER* cipher, std::string_view key, std::string_view iv) {
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, bytes(key), iv.empty() ? nullptr : bytes(iv)) != 1)
    throw ZandrelException("Cannot set up the AES cipher");
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  return ctx;
}

// CFB decryption needs the block cipher only on ciphertext, which is all
// known up front: the keystream of a run of blocks is the ECB encryption of
// the IV (or previous ciphertext block) followed by the ciphertext shifted
// by one block. ECB runs many blocks through the AES pipeline at once,
// where the serial CFB loop waits for each block in turn.
class CfbDecryptor {
public:
  CfbDecryptor(std::string_view key, std::string_view iv) : ecb_(new_ctx(EVP_aes_128_ecb(), key, {})) {
    std::memcpy(reg_, iv.data(), kBlock);
  }

  // Decrypts `n` bytes in place; any split of the stream gives the same bytes.
  void update(unsigned char* p, size_t n) {
    // Finish a block begun by the previous call: reg_ holds its keystream,
    // overwritten by the ciphertext bytes seen so far.
    while (num_ != 0 && n > 0) {
      unsigned char c = *p;
      *p++ = reg_[num_] ^ c;
      reg_[num_] = c;
      num_ = (num_ + 1) % kBlock;
      --n;
    }
    size_t full = n / kBlock * kBlock;
    for (size_t off = 0; off < full; off += kScratch) {
      size_t len = std::min(kScratch, full - off);
      unsigned char* c = p + off;
      std::memcpy(scratch_, reg_, kBlock);
      std::memcpy(scratch_ + kBlock, c, len - kBlock);
      std::memcpy(reg_, c + len - kBlock, kBlock);
      encrypt_blocks(scratch_, len);
      xor_into(c, scratch_, len);
    }
    p += full;
    n -= full;
    if (n > 0) {
      encrypt_blocks(reg_, kBlock);
      for (size_t t = 0; t < n; ++t) {
        unsigned char c = p[t];
        p[t] = reg_[t] ^ c;
        reg_[t] = c;
      }
      num_ = n;
    }
  }

private:
  static constexpr size_t kScratch = 64 * 1024;

  void encrypt_blocks(unsigned char* data, size_t len) {
    int outl = 0;
    if (EVP_EncryptUpdate(ecb_.get(), data, &outl, data, static_cast<int>(len)) != 1 || outl != static_cast<int>(len))
      throw ZandrelException("AES decryption failed");
  }

  static void xor_into(unsigned char* dst, const unsigned char* ks, size_t len) {
    for (size_t i = 0; i < len; i += 8) {
      uint64_t a, b;
      std::memcpy(&a, dst + i, 8);
      std::memcpy(&b, ks + i, 8);
      a ^= b;
      std::memcpy(dst + i, &a, 8);
    }
  }

  CtxPtr ecb_;
  unsigned char reg_[kBlock];
  size_t num_ = 0;
  alignas(64) unsigned char scratch_[kScratch];
};

// A source opened for reading: only a regular file (a FIFO or a device
// would block or never end), with its permission bits.
struct SourceFile {
  UniqueFd fd;
  fs::perms mode;
};

SourceFile open_source(const fs::path& path) {
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  UniqueFd fd = open_fd(path, O_RDONLY | O_NONBLOCK);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_os_error(errno, path);
  if (!S_ISREG(st.st_mode)) throw ValueError("'" + path.string() + "' is not a regular file");
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return {std::move(fd), static_cast<fs::perms>(st.st_mode & 0777)};
}

size_t chunk_bytes(size_t chunk_size_kb) {
  if (chunk_size_kb == 0) throw ValueError("The chunk size must be at least 1 KiB");
  return chunk_size_kb * 1024;
}

// Reads `in` in chunks, transforms each in place and writes it to `out`
// from a second thread, with a fixed amount of memory.
template <class Fn>
void transform_stream(int in, const fs::path& in_path, int out, const fs::path& out_path, size_t chunk, Fn&& fn) {
  const size_t per_buffer = std::max<size_t>(1, (size_t{1} << 20) / chunk);
  ::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
  WriteBehind writer(out, out_path, per_buffer * chunk);
  for (bool eof = false; !eof;) {
    auto buf = writer.acquire();
    size_t filled = 0;
    while (filled < buf.size()) {
      auto* p = reinterpret_cast<unsigned char*>(buf.data() + filled);
      size_t n = read_full(in, p, chunk, in_path);
      fn(p, n);
      filled += n;
      if (n < chunk) {
        eof = true;
        break;
      }
    }
    writer.submit(filled);
  }
  writer.finish();
}

// `fill` writes a temporary file, created new beside `dst` and never
// through a link, which replaces `dst` only when complete and carries the
// source's permission bits; on any failure or interrupt it is removed.
template <class Fn>
void write_through_tmp(const fs::path& dst, PendingFile::Options options, const SourceFile& src, Fn&& fill) {
  PendingFile out(dst, std::move(options));
  fill(out.fd(), out.path());
  out.set_mode(src.mode);
  out.commit();
}

size_t count_chars(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) utf8_next(s, i);
  return n;
}

}  // namespace

// Serial CFB encryption through OpenSSL (each block needs the previous one).
class CfbEncryptor {
public:
  CfbEncryptor(std::string_view key, std::string_view iv) : ctx_(new_ctx(EVP_aes_128_cfb128(), key, iv)) {}
  void update(unsigned char* p, size_t n) {
    while (n > 0) {
      int len = static_cast<int>(std::min<size_t>(n, size_t{1} << 30));
      int outl = 0;
      if (EVP_EncryptUpdate(ctx_.get(), p, &outl, p, len) != 1 || outl != len) throw ZandrelException("AES encryption failed");
      p += len;
      n -= static_cast<size_t>(len);
    }
  }
  // What the cipher gives at the end: nothing for CFB.
  std::string final() {
    unsigned char tail[kBlock];
    int outl = 0;
    if (EVP_EncryptFinal_ex(ctx_.get(), tail, &outl) != 1) throw ZandrelException("AES encryption failed");
    return std::string(reinterpret_cast<char*>(tail), static_cast<size_t>(outl));
  }

private:
  CtxPtr ctx_;
};

void EncryptionCreds::validate_env() {
  const char* key = std::getenv("CRV_DEV_BACKUP_KEY");
  const char* iv = std::getenv("CRV_DEV_BACKUP_IV");
  if (!key || !*key || !iv || !*iv) throw ValueError("Define environment variables CRV_DEV_BACKUP_KEY and CRV_DEV_BACKUP_IV.");
  for (const char* v : {key, iv}) {
    size_t n = count_chars(v);
    if (n < MIN_LEN || n > LEN)
      throw ValueError("Key and IV must be greater or equal than 6 bytes and less or equal to 16 bytes.");
  }
}

EncryptionCreds EncryptionCreds::from_env() {
  auto padded = [](const char* v) {
    std::string s = v ? v : "";
    size_t n = count_chars(s);
    if (n < LEN) s.append(LEN - n, '0');
    return s;
  };
  return EncryptionCreds(padded(std::getenv("CRV_DEV_BACKUP_KEY")), padded(std::getenv("CRV_DEV_BACKUP_IV")));
}

void encrypt_file_to(const fs::path& src, const fs::path& dst, std::string_view key, std::string_view iv,
                     size_t chunk_size_kb) {
  check_lengths(key, iv);
  size_t chunk = chunk_bytes(chunk_size_kb);
  SourceFile in = open_source(src);
  write_through_tmp(dst, {}, in, [&](int out, const fs::path& tmp) {
    CfbEncryptor cipher(key, iv);
    transform_stream(in.fd.get(), src, out, tmp, chunk, [&](unsigned char* p, size_t n) { cipher.update(p, n); });
    std::string tail = cipher.final();
    write_all(out, tail.data(), tail.size(), tmp);
  });
}

fs::path encrypt_file(const fs::path& path, std::string_view key, std::string_view iv, size_t chunk_size_kb,
                      std::string_view extension) {
  fs::path out = path;
  out += std::string(extension);
  encrypt_file_to(path, out, key, iv, chunk_size_kb);
  return out;
}

fs::path decrypt_file(const fs::path& path, std::string_view key, std::string_view iv, size_t chunk_size_kb,
                      std::string_view extension) {
  check_lengths(key, iv);
  size_t chunk = chunk_bytes(chunk_size_kb);
  std::string name = path.string();
  fs::path plain = path;
  if (!extension.empty() && name.size() > extension.size() && name.ends_with(extension))
    plain = name.substr(0, name.size() - extension.size());
  SourceFile in = open_source(path);
  // In place, the temporary file is complete before it replaces the source.
  fs::path work = plain;
  work += ".tmp";
  write_through_tmp(plain, {.temp_name = work}, in, [&](int out, const fs::path& tmp) {
    CfbDecryptor cipher(key, iv);
    transform_stream(in.fd.get(), path, out, tmp, chunk, [&](unsigned char* p, size_t n) { cipher.update(p, n); });
  });
  return plain;
}

ReaderEncryptorIO::ReaderEncryptorIO(int fd, std::string_view key, std::string_view iv, size_t chunk_size_kb)
    : fd_(fd), key_(key), iv_(iv), chunk_(chunk_bytes(chunk_size_kb)) {
  try {
    check_lengths(key, iv);
  } catch (...) {
    close();
    throw;
  }
  cipher_ = std::make_unique<CfbEncryptor>(key_, iv_);
}

ReaderEncryptorIO::~ReaderEncryptorIO() { close(); }

std::string ReaderEncryptorIO::read(int64_t size) {
  if (size == 0 || finalized_ || fd_ < 0) return {};
  std::string out;
  bool short_read = false;
  if (size < 0) {
    for (;;) {
      size_t at = out.size();
      out.resize(at + chunk_);
      size_t n = read_full(fd_, out.data() + at, chunk_, "<stream>");
      out.resize(at + n);
      if (n < chunk_) break;
    }
    short_read = true;
  } else {
    out.resize(static_cast<size_t>(size));
    size_t n = read_full(fd_, out.data(), out.size(), "<stream>");
    short_read = n < out.size();
    out.resize(n);
  }
  cipher_->update(reinterpret_cast<unsigned char*>(out.data()), out.size());
  if (short_read) {
    out += cipher_->final();
    finalized_ = true;
  }
  return out;
}

size_t ReaderEncryptorIO::read_into(unsigned char* buf, size_t n) {
  if (n == 0 || finalized_ || fd_ < 0) return 0;
  size_t got = read_full(fd_, buf, n, "<stream>");
  cipher_->update(buf, got);
  if (got < n) {
    // CFB ends with nothing more, so the bytes given stay all there is.
    if (!cipher_->final().empty()) throw ZandrelException("AES encryption failed");
    finalized_ = true;
  }
  return got;
}

int64_t ReaderEncryptorIO::tell() const {
  off_t pos = ::lseek(fd_, 0, SEEK_CUR);
  if (pos < 0) throw_os_error(errno, "<stream>");
  return pos;
}

int64_t ReaderEncryptorIO::seek(int64_t offset, int whence) {
  int w = whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : SEEK_SET;
  off_t pos = ::lseek(fd_, static_cast<off_t>(offset), w);
  if (pos < 0) throw_os_error(errno, "<stream>");
  if (offset == 0 && whence == 0) {
    cipher_ = std::make_unique<CfbEncryptor>(key_, iv_);
    finalized_ = false;
  }
  return pos;
}

void ReaderEncryptorIO::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace zandrel
