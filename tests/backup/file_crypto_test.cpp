// Backup file encryption, checked against the real `openssl enc` in both
// directions, and the environment rules for the key and IV.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <random>

#include "backup/file_crypto.hpp"
#include "test_support.hpp"

using namespace zandrel;
using testing_support::TempDir;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::write_file;

namespace {

// Each is 16 ASCII bytes, the key and IV length AES-128 takes; the same pair goes to encrypt_file
// and to openssl, so the two outputs can be compared byte for byte.
const std::string kKey = "0123456789abcdef";
const std::string kIv = "fedcba9876543210";

// Each byte becomes two lowercase hex digits, high nibble first, the form openssl's -K and -iv
// options take; the byte '0' (0x30) becomes "30", so a 16-byte key gives 32 digits.
std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// One seed always gives the same bytes, so a failing case reproduces; each char takes the low 8
// bits of one mt19937 output.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// `openssl enc` with the raw key and IV: no salt, no header.
void openssl(const std::string& mode, const fs::path& in, const fs::path& out) {
  // With -K and -iv openssl uses the key and IV exactly as given, with no password derivation, so
  // its output matches encrypt_file's only if both do the same AES-128-CFB.
  auto r = run_program({"openssl", "enc", mode, "-aes-128-cfb", "-K", hex(kKey), "-iv", hex(kIv), "-in", in.string(),
                        "-out", out.string()});
  // A fatal assertion inside this helper returns only from the helper; the calling test goes on,
  // and its later checks then fail on the missing output file.
  ASSERT_EQ(r.status, 0) << r.err;
}

}  // namespace

TEST(FileCrypto, AgreesWithOpensslBothWays) {
  TempDir tmp;
  struct Case {
    std::string name;
    size_t size;
  };
  // The sizes are an empty file, one shorter than an AES block, an odd length, and 3 * 131072 + 7
  // = 393223 bytes, which is three whole 131072-byte blocks plus a 7-byte tail.
  for (const Case& c : std::vector<Case>{{"empty", 0}, {"ten bytes", 10}, {"odd", 12345}, {"multi-chunk", 3 * 131072 + 7}}) {
    SCOPED_TRACE(c.name);
    // Seeding with the size gives each case different bytes that repeat across runs; the empty
    // case uses seed 0 but draws nothing.
    std::string plain = random_bytes(c.size, static_cast<unsigned>(c.size));
    fs::path p = tmp / "plain.bin";
    write_file(p, plain);

    // Theirs decrypts ours.
    fs::path enc = encrypt_file(p, kKey, kIv);
    // The output name is the input path with ".encrypted" appended, in the same directory.
    EXPECT_EQ(enc, tmp / "plain.bin.encrypted");
    // CFB encrypts as a stream with no padding, so the ciphertext is exactly as long as the
    // plaintext, 0 and 10 bytes included.
    EXPECT_EQ(fs::file_size(enc), c.size);
    // Encryption leaves the source file in place.
    EXPECT_TRUE(fs::exists(p));
    openssl("-d", enc, tmp / "theirs.dec");
    EXPECT_EQ(read_file(tmp / "theirs.dec"), plain);

    // Ours decrypts theirs.
    openssl("-e", p, tmp / "theirs.bin.encrypted");
    // With no salt or header, both sides are deterministic for one key and IV, so the two
    // ciphertext files must be identical.
    EXPECT_EQ(read_file(tmp / "theirs.bin.encrypted"), read_file(enc));
    // Decryption strips the ".encrypted" suffix to name its output and returns that path.
    EXPECT_EQ(decrypt_file(tmp / "theirs.bin.encrypted", kKey, kIv), tmp / "theirs.bin");
    EXPECT_EQ(read_file(tmp / "theirs.bin"), plain);
    EXPECT_TRUE(fs::exists(tmp / "theirs.bin.encrypted"));
  }
  // After all cases no name ends in ".tmp": each temporary file was either renamed to its final
  // name or removed.
  for (const auto& e : fs::directory_iterator(tmp.path())) EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
}

TEST(FileCrypto, ChunkSizeNeverChangesTheBytes) {
  TempDir tmp;
  std::string plain = random_bytes(300000, 1);
  write_file(tmp / "a", plain);
  // The ciphertext made with a chunk setting of 128 is the reference that every other setting must
  // reproduce.
  std::string ref = read_file(encrypt_file(tmp / "a", kKey, kIv, 128));
  for (size_t kb : {1, 3, 1024}) {
    EXPECT_EQ(read_file(encrypt_file(tmp / "a", kKey, kIv, kb)), ref) << kb;
    // The reference ciphertext is rewritten before each decryption, so every pass decrypts the
    // same input.
    write_file(tmp / "b.encrypted", ref);
    // decrypt_file names its output "b" by dropping ".encrypted", and that file is read back.
    EXPECT_EQ(read_file(decrypt_file(tmp / "b.encrypted", kKey, kIv, kb)), plain) << kb;
  }
}

TEST(FileCrypto, DecryptNamesAndInPlace) {
  TempDir tmp;
  write_file(tmp / "notes", "some notes");
  fs::path enc = encrypt_file(tmp / "notes", kKey, kIv);
  // Renaming over the plain file leaves only ciphertext, under a name without the suffix.
  fs::rename(enc, tmp / "notes");  // an encrypted file without the suffix
  // With no suffix to strip, the output name equals the input name, so the file is replaced in
  // place by way of "notes.tmp".
  EXPECT_EQ(decrypt_file(tmp / "notes", kKey, kIv), tmp / "notes");
  EXPECT_EQ(read_file(tmp / "notes"), "some notes");
  EXPECT_FALSE(fs::exists(tmp / "notes.tmp"));

  // A wrong key gives wrong bytes of the same length, and no error.
  write_file(tmp / "disk.qcow2", "disk content");
  encrypt_file(tmp / "disk.qcow2", kKey, kIv);
  // Removing the plain file ensures that the bytes read back below come from the decryption.
  fs::remove(tmp / "disk.qcow2");
  // This key differs from kKey only in its first byte and is still 16 bytes long, so it passes the
  // length check.
  decrypt_file(tmp / "disk.qcow2.encrypted", "x123456789abcdef", kIv);
  // 12 is the length of "disk content"; CFB keeps the length whatever the key.
  EXPECT_EQ(fs::file_size(tmp / "disk.qcow2"), 12u);
  EXPECT_NE(read_file(tmp / "disk.qcow2"), "disk content");
}

TEST(FileCrypto, FailuresLeaveNoOutput) {
  TempDir tmp;
  write_file(tmp / "f", "x");
  // "short" is 5 bytes and kIv + "1" is 17, so one pair has a short key and the other a long IV;
  // both fail the exact 16-byte rule.
  for (auto [key, iv] : std::vector<std::pair<std::string, std::string>>{{"short", kIv}, {kKey, kIv + "1"}}) {
    try {
      encrypt_file(tmp / "f", key, iv);
      // This is reached only when no exception was thrown; it marks the case as failed and shows
      // the pair.
      FAIL() << "accepted " << key << "/" << iv;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "Key and IV must be 16 bytes long");
    }
    // Decryption checks the same length rule before it reads "f".
    EXPECT_THROW(decrypt_file(tmp / "f", key, iv), std::exception);
  }
  // A missing source fails before any output exists: neither the final name nor its temporary may
  // appear.
  EXPECT_THROW(encrypt_file(tmp / "missing", kKey, kIv), std::exception);
  EXPECT_FALSE(fs::exists(tmp / "missing.encrypted"));
  EXPECT_FALSE(fs::exists(tmp / "missing.encrypted.tmp"));
  // The failed calls left the existing file as it was.
  EXPECT_EQ(read_file(tmp / "f"), "x");
}

// A full file system in the middle of writing: neither a partial file under
// the final name nor a temporary file remains, and an older output stays.
TEST(FileCrypto, FullDiskLeavesNoPartialFile) {
  TempDir tmp;
  fs::path mnt = tmp / "small";
  fs::create_directories(mnt);
  // Mounting needs privileges; without them the test is skipped, not failed.
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=3m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  // The destructor runs on every exit from the test, including a fatal assertion, and MNT_DETACH
  // detaches the mount even while it is busy, so TempDir can then remove the directory.
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mnt};
  // 2 << 20 is 2097152 bytes (2 MiB) in a 3 MiB tmpfs, so a second 2 MiB file for the ciphertext
  // does not fit and encryption fails partway.
  write_file(mnt / "disk.raw", random_bytes(2 << 20, 2));
  // This earlier output under the final name must survive the failed run unchanged.
  write_file(mnt / "disk.raw.encrypted", "older");
  EXPECT_THROW(encrypt_file(mnt / "disk.raw", kKey, kIv), std::exception);
  EXPECT_EQ(read_file(mnt / "disk.raw.encrypted"), "older");
  EXPECT_FALSE(fs::exists(mnt / "disk.raw.encrypted.tmp"));

  fs::remove(mnt / "disk.raw.encrypted");
  // The 2 MiB random file now serves as a ciphertext; decrypting it needs another 2 MiB.
  fs::rename(mnt / "disk.raw", mnt / "disk.raw.encrypted");
  // 600 << 10 is 614400 bytes, so at most 3145728 - 2097152 - 614400 = 434176 bytes stay free,
  // less than the 2097152-byte output, and decryption fails partway.
  write_file(mnt / "filler", std::string(600 << 10, 'f'));
  EXPECT_THROW(decrypt_file(mnt / "disk.raw.encrypted", kKey, kIv), std::exception);
  // Neither the plain name nor its temporary is left after the failure.
  EXPECT_FALSE(fs::exists(mnt / "disk.raw"));
  EXPECT_FALSE(fs::exists(mnt / "disk.raw.tmp"));
}

TEST(FileCrypto, ReaderEncryptsWhileReading) {
  TempDir tmp;
  std::string plain = random_bytes(200000, 3);
  write_file(tmp / "p", plain);
  std::string ref = read_file(encrypt_file(tmp / "p", kKey, kIv));

  ReaderEncryptorIO r(::open((tmp / "p").c_str(), O_RDONLY), kKey, kIv, 1);
  // A zero-length read returns nothing and does not move the position.
  EXPECT_EQ(r.read(0), "");
  std::string got = r.read(7);
  // tell counts the plaintext bytes consumed: 7 after a 7-byte read, the same as the ciphertext
  // bytes handed out, since CFB keeps the length.
  EXPECT_EQ(r.tell(), 7);
  got += r.read(100000);
  // After 7 + 100000 bytes, a read with no count returns the remaining 99993.
  got += r.read();  // the rest, then the (empty) finalisation
  // Splitting the reads at 7 and at 100007 bytes still yields exactly encrypt_file's output.
  EXPECT_EQ(got, ref);
  EXPECT_EQ(r.tell(), 200000);
  // At the end of the stream, further reads return nothing.
  EXPECT_EQ(r.read(10), "");

  // seek(0) returns the new position and restarts encryption from the IV, so the same ciphertext
  // comes out again.
  EXPECT_EQ(r.seek(0), 0);
  std::string again = r.read(150000);
  // 150000 + 150000 is more than 200000, so this read returns only the remaining 50000 bytes.
  again += r.read(150000);  // short: ends the stream
  EXPECT_EQ(again, ref);

  // A 1-byte key is refused when the reader is built, before any read.
  EXPECT_THROW(ReaderEncryptorIO(::open((tmp / "p").c_str(), O_RDONLY), "k", kIv), std::exception);
}

TEST(EncryptionCreds, EnvironmentRules) {
  const std::string missing = "Define environment variables CRV_DEV_BACKUP_KEY and CRV_DEV_BACKUP_IV.";
  const std::string length = "Key and IV must be greater or equal than 6 bytes and less or equal to 16 bytes.";
  struct Case {
    const char* key;
    const char* iv;
    std::string error;
  };
  // A null pointer unsets the variable and "" also counts as missing; 5 and 17 characters are
  // outside 6..16; the non-ASCII values pass because they hold 9 and 16 characters, although their
  // UTF-8 forms are 17 and 32 bytes.
  std::vector<Case> cases = {{nullptr, "abcdef", missing},      {"abcdef", "", missing},
                             {"abcde", "abcdef", length},        {"abcdef", "abcdefghijklmnopq", length},
                             {"abcdef", "0123456789abcdef", ""}, {"ключ-ключ", "абвгдеёжзийклмно", ""}};
  for (const auto& c : cases) {
    // Each case sets or removes both variables anew, so no value carries over from the case
    // before.
    c.key ? setenv("CRV_DEV_BACKUP_KEY", c.key, 1) : unsetenv("CRV_DEV_BACKUP_KEY");
    c.iv ? setenv("CRV_DEV_BACKUP_IV", c.iv, 1) : unsetenv("CRV_DEV_BACKUP_IV");
    try {
      EncryptionCreds::validate_env();
      // An empty expected error means validate_env must not throw; the key, or "-" when it is
      // unset, names the case.
      EXPECT_EQ(c.error, "") << (c.key ? c.key : "-");
    } catch (const std::exception& e) {
      // A thrown message must match exactly, so a throw in a case that expects "" fails here too.
      EXPECT_EQ(e.what(), c.error);
    }
  }
  setenv("CRV_DEV_BACKUP_KEY", "abcdef", 1);
  setenv("CRV_DEV_BACKUP_IV", "0123456789abcdef", 1);
  auto creds = EncryptionCreds::from_env();
  // A key shorter than 16 characters is padded on the right with '0' up to 16: "abcdef" plus ten
  // zeros.
  EXPECT_EQ(creds.key(), "abcdef0000000000");
  EXPECT_EQ(creds.iv(), "0123456789abcdef");

  // Counted in characters, used as bytes: a non-ASCII key passes the check
  // and then fails at encryption.
  setenv("CRV_DEV_BACKUP_KEY", "ключ-ключ", 1);
  auto wide = EncryptionCreds::from_env();
  // 9 characters plus seven '0' make 16 characters, but 17 + 7 = 24 bytes.
  EXPECT_EQ(wide.key(), "ключ-ключ0000000");
  TempDir tmp;
  write_file(tmp / "f", "x");
  try {
    encrypt_file(tmp / "f", wide.key(), wide.iv());
    FAIL();
  } catch (const std::exception& e) {
    // The 24-byte key breaks the 16-byte rule of encrypt_file.
    EXPECT_STREQ(e.what(), "Key and IV must be 16 bytes long");
  }
  // Removing both variables keeps them from reaching later tests in the same process.
  unsetenv("CRV_DEV_BACKUP_KEY");
  unsetenv("CRV_DEV_BACKUP_IV");
}

// The temporary file is created new: a link planted at "<plain>.tmp" is
// never written through (decryption often runs as root), and the plain file
// is not replaced by it.
TEST(FileCrypto, LinkAtTheTemporaryNameIsNeverFollowed) {
  TempDir tmp;
  fs::create_directories(tmp / "run");
  write_file(tmp / "victim", "precious");
  write_file(tmp / "run" / "s.bin", "secret");
  encrypt_file(tmp / "run" / "s.bin", kKey, kIv);
  fs::remove(tmp / "run" / "s.bin");
  // The relative target resolves from run/, so the link points at tmp/victim; writing through it
  // would overwrite that file.
  fs::create_symlink("../victim", tmp / "run" / "s.bin.tmp");

  // Creating the temporary file as new fails because the name is taken, so decryption throws
  // instead of writing anywhere.
  EXPECT_THROW(decrypt_file(tmp / "run" / "s.bin.encrypted", kKey, kIv), std::exception);
  EXPECT_EQ(read_file(tmp / "victim"), "precious");
  // symlink_status also sees a dangling link, so this shows that nothing at all was created under
  // the plain name.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "run" / "s.bin")));
  EXPECT_TRUE(fs::is_symlink(tmp / "run" / "s.bin.tmp"));  // not ours to remove

  // Once it is gone, decryption works.
  fs::remove(tmp / "run" / "s.bin.tmp");
  // Once the name is free, the same call succeeds.
  decrypt_file(tmp / "run" / "s.bin.encrypted", kKey, kIv);
  EXPECT_EQ(read_file(tmp / "run" / "s.bin"), "secret");
}

// Each output takes its source's permission bits, whatever the umask: a
// private backup never becomes readable by everyone.
TEST(FileCrypto, OutputsKeepTheSourcePermissions) {
  TempDir tmp;
  // With umask 022, a file created with the usual 0666 would come out 0644; the modes 0600, 0640
  // and 0400 appear only if the source's bits are copied.
  mode_t old_umask = ::umask(022);
  for (auto mode : {fs::perms(0600), fs::perms(0640), fs::perms(0644), fs::perms(0400)}) {
    SCOPED_TRACE(static_cast<int>(mode));
    fs::path plain = tmp / "p.bin";
    // The previous pass left p.bin as decryption output with that pass's mode, possibly 0400,
    // which write_file might not be able to open for writing.
    fs::remove(plain);
    write_file(plain, "content");
    fs::permissions(plain, mode);
    // Encrypting a 0400 source needs only read access.
    fs::path enc = encrypt_file(plain, kKey, kIv);
    EXPECT_EQ(fs::status(enc).permissions(), mode);
    // Removing the plain file makes decryption create it anew, so its mode can only come from the
    // encrypted file.
    fs::remove(plain);
    decrypt_file(enc, kKey, kIv);
    EXPECT_EQ(fs::status(plain).permissions(), mode);
    EXPECT_EQ(read_file(plain), "content");
    // Removing the ciphertext lets the next pass's encryption create it fresh, with that pass's
    // mode.
    fs::remove(enc);
  }
  ::umask(old_umask);
}
