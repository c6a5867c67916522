// Encrypted backup files. The format is fixed because stored backups depend
// on it: AES-128 in CFB mode with 128-bit feedback, started with the IV, as
// one continuous stream with no header, stored IV, padding or tag. An
// encrypted file has exactly the plain file's length; a wrong key gives
// wrong bytes without an error.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace zandrel {

namespace fs = std::filesystem;

inline constexpr std::string_view ENCRYPTED_EXTENSION = ".encrypted";

// Key and IV of every backup file, from CRV_DEV_BACKUP_KEY and
// CRV_DEV_BACKUP_IV: 6 to 16 characters each, padded on the right with "0"
// up to 16 characters, encoded as UTF-8.
class EncryptionCreds {
public:
  static constexpr size_t LEN = 16;
  static constexpr size_t MIN_LEN = 6;

  EncryptionCreds(std::string key, std::string iv) : key_(std::move(key)), iv_(std::move(iv)) {}
  const std::string& key() const { return key_; }
  const std::string& iv() const { return iv_; }

  // Throws ValueError when a variable is missing, empty, or of the wrong
  // length in characters.
  static void validate_env();
  // Expects validate_env() to have passed.
  static EncryptionCreds from_env();

private:
  std::string key_;
  std::string iv_;
};

// Writes `<path><extension>` (through a temporary file, renamed when
// complete, with the plain file's permission bits); the plain file stays.
// Only a regular file is read. Returns the encrypted file's path.
fs::path encrypt_file(const fs::path& path, std::string_view key, std::string_view iv,
                      size_t chunk_size_kb = 128, std::string_view extension = ENCRYPTED_EXTENSION);

// Writes the plain file: the path without `extension`, or the path itself
// when it lacks the suffix (decrypted in place), with the encrypted file's
// permission bits. Only a regular file is read. Goes through `<plain>.tmp`,
// created new (anything already at that name is an error) and renamed when
// complete. Returns the plain file's path.
fs::path decrypt_file(const fs::path& path, std::string_view key, std::string_view iv,
                      size_t chunk_size_kb = 128, std::string_view extension = ENCRYPTED_EXTENSION);

// Encrypts `src` into `dst` as encrypt_file does.
void encrypt_file_to(const fs::path& src, const fs::path& dst, std::string_view key, std::string_view iv,
                     size_t chunk_size_kb = 128);

class CfbEncryptor;

// A readable stream over an open file that delivers its content encrypted
// in the backup format. Positions match between plain and encrypted bytes.
// Owns the descriptor and closes it when it goes away.
class ReaderEncryptorIO {
public:
  ReaderEncryptorIO(int fd, std::string_view key, std::string_view iv, size_t chunk_size_kb = 128);
  ~ReaderEncryptorIO();
  ReaderEncryptorIO(const ReaderEncryptorIO&) = delete;
  ReaderEncryptorIO& operator=(const ReaderEncryptorIO&) = delete;

  // size 0: nothing; negative: the rest of the file. A short read (the end
  // of the file) ends the cipher stream; reads after that give nothing
  // until the stream is rewound.
  std::string read(int64_t size = -1);
  // read(n) into `buf`, encrypted in place: returns the bytes read, fewer
  // than `n` only at the end of the file, which ends the cipher stream.
  size_t read_into(unsigned char* buf, size_t n);
  int64_t tell() const;
  // Passed on to the file; back to the start also restarts the cipher.
  int64_t seek(int64_t offset, int whence = 0);
  void close();

private:
  int fd_;
  std::string key_, iv_;
  size_t chunk_;
  std::unique_ptr<CfbEncryptor> cipher_;
  bool finalized_ = false;
};

}  // namespace zandrel
