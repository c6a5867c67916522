#include "ssh/keys.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "clients/encryptor.hpp"
#include "utils/errors.hpp"
#include "utils/fs.hpp"
#include "utils/temp_dir.hpp"
#include "utils/text.hpp"

namespace zandrel {

namespace {

[[noreturn]] void openssl_failure(const std::string& what) {
  unsigned long code = ERR_get_error();
  char reason[256] = "unknown reason";
  if (code) ERR_error_string_n(code, reason, sizeof reason);
  ERR_clear_error();
  throw ZandrelException(what + ": " + reason);
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};

void put_u32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

void put_string(std::string& out, const std::string& s) {
  put_u32(out, static_cast<uint32_t>(s.size()));
  out += s;
}

// An SSH "mpint": big-endian two's complement, a leading zero byte when the
// top bit is set, nothing at all for zero.
void put_mpint(std::string& out, const BIGNUM* bn) {
  std::string bytes(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
  if (!bytes.empty() && (static_cast<unsigned char>(bytes[0]) & 0x80)) bytes.insert(bytes.begin(), '\0');
  put_string(out, bytes);
}

std::unique_ptr<BIGNUM, BnFree> rsa_param(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) openssl_failure("Cannot read the RSA key");
  return std::unique_ptr<BIGNUM, BnFree>(bn);
}

void check_key_pair_name(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    throw ValueError("Invalid key pair name: " + quoted_literal(name));
}

}  // namespace

KeyPairText generate_rsa_key_pair(int bits) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  if (!key) openssl_failure("Cannot generate an RSA key");

  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    openssl_failure("Cannot encode the private key");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  KeyPairText pair;
  pair.private_pem.assign(data, static_cast<size_t>(len));
  // The memory BIO held the key in the clear: wipe it before it is freed.
  OPENSSL_cleanse(data, static_cast<size_t>(len));

  auto e = rsa_param(key.get(), OSSL_PKEY_PARAM_RSA_E);
  auto n = rsa_param(key.get(), OSSL_PKEY_PARAM_RSA_N);
  std::string blob;
  put_string(blob, "ssh-rsa");
  put_mpint(blob, e.get());
  put_mpint(blob, n.get());
  pair.public_openssh = "ssh-rsa " + base64_encode(blob);
  return pair;
}

std::string generate_random_ssh_key_name(const std::string& prefix) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : random_bytes(4)) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return prefix + "_" + hex;
}

std::filesystem::path default_ssh_key_dir() { return home_dir() / ".ssh"; }

SshKeyFiles::SshKeyFiles(std::string name, std::filesystem::path private_key, std::filesystem::path public_key,
                         std::unique_ptr<PrivateTempDir> temp_dir)
    : name_(std::move(name)), private_key_(std::move(private_key)), public_key_(std::move(public_key)),
      temp_dir_(std::move(temp_dir)) {}
SshKeyFiles::~SshKeyFiles() = default;
SshKeyFiles::SshKeyFiles(SshKeyFiles&&) noexcept = default;
SshKeyFiles& SshKeyFiles::operator=(SshKeyFiles&&) noexcept = default;

std::string SshKeyFiles::public_key_text() const { return trim(read_text_file(public_key_, 1 << 20)); }

SshKeyFiles generate_keys(const std::string& key_pair_name, bool permanent,
                          const std::optional<std::filesystem::path>& key_dir) {
  namespace fs = std::filesystem;
  check_key_pair_name(key_pair_name);
  std::unique_ptr<PrivateTempDir> temp;
  fs::path dir;
  if (permanent) {
    dir = key_dir.value_or(default_ssh_key_dir());
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
      fs::create_directories(dir);
      // Key directories are private, as ssh expects them.
      fs::permissions(dir, fs::perms::owner_all);
    }
  } else {
    temp = std::make_unique<PrivateTempDir>("zandrel-ssh");
    dir = temp->path();
  }
  fs::path private_key = dir / key_pair_name;
  fs::path public_key = dir / (key_pair_name + ".pub");
  std::error_code ec;
  if (!(fs::exists(private_key, ec) && fs::exists(public_key, ec))) {
    KeyPairText pair = generate_rsa_key_pair();
    // The temporary file of the write is 0600 from its creation on, so the
    // private key is never readable by others, not even for a moment.
    atomic_write_file(private_key, pair.private_pem, fs::perms::owner_read | fs::perms::owner_write);
    OPENSSL_cleanse(pair.private_pem.data(), pair.private_pem.size());
    atomic_write_file(public_key, pair.public_openssh + "\n",
                      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  }
  return SshKeyFiles(key_pair_name, private_key, public_key, std::move(temp));
}

}  // namespace zandrel
