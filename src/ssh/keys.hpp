// SSH key pairs for reaching an element's machines: RSA keys made with
// OpenSSL, the private key as unencrypted PKCS#8 PEM (mode 0600), the public
// key in the OpenSSH one-line format, kept in ~/.ssh or in a temporary
// directory for the life of one command.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zandrel {

class PrivateTempDir;

inline constexpr const char* DEFAULT_SSH_KEY_PREFIX = "id_ssh";

struct KeyPairText {
  std::string private_pem;     // "-----BEGIN PRIVATE KEY-----..." (PKCS#8)
  std::string public_openssh;  // "ssh-rsa AAAA..." without a line break
};

// A fresh RSA key pair (public exponent 65537).
KeyPairText generate_rsa_key_pair(int bits = 2048);

// "{prefix}_{8 lower-case hex digits}" from 4 random bytes.
std::string generate_random_ssh_key_name(const std::string& prefix = DEFAULT_SSH_KEY_PREFIX);

// ~/.ssh of the current user.
std::filesystem::path default_ssh_key_dir();

// The two files of a key pair, valid while the object lives. A temporary
// pair is removed with its directory when the object goes away (also on
// Ctrl-C); a permanent pair stays.
class SshKeyFiles {
public:
  SshKeyFiles(std::string name, std::filesystem::path private_key, std::filesystem::path public_key,
              std::unique_ptr<PrivateTempDir> temp_dir = nullptr);
  ~SshKeyFiles();
  SshKeyFiles(SshKeyFiles&&) noexcept;
  SshKeyFiles& operator=(SshKeyFiles&&) noexcept;

  const std::string& name() const { return name_; }
  const std::filesystem::path& private_key() const { return private_key_; }
  const std::filesystem::path& public_key() const { return public_key_; }
  // The public key file's text without surrounding white space.
  std::string public_key_text() const;

private:
  std::string name_;
  std::filesystem::path private_key_, public_key_;
  std::unique_ptr<PrivateTempDir> temp_dir_;
};

// The key pair `key_pair_name` in `key_dir` (default ~/.ssh, created with
// mode 0700 when missing) when `permanent`, else in a fresh temporary
// directory. Files already there as a pair are used as they are; otherwise a
// new pair is written, each file replaced whole so no half-written key is
// ever left under its name. A name with a path separator or ".." is refused.
SshKeyFiles generate_keys(const std::string& key_pair_name, bool permanent = false,
                          const std::optional<std::filesystem::path>& key_dir = std::nullopt);

}  // namespace zandrel
