// Encrypted JSON bodies of the node agents: ChaCha20-Poly1305 (RFC 8439)
// with a per-node 32-byte key and a fresh 12-byte nonce per message.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "clients/http.hpp"
#include "utils/json.hpp"

namespace zandrel {

inline constexpr size_t KEY_SIZE = 32;
inline constexpr size_t NONCE_SIZE = 12;
inline constexpr size_t TAG_SIZE = 16;
inline constexpr const char* ENCRYPTED_JSON_CONTENT_TYPE = "application/x-corvane-agent-chacha20-poly1305-encrypted";
inline constexpr const char* NODE_UUID_HEADER = "X-Corvane-Node-UUID";
inline constexpr const char* NONCE_HEADER = "X-Corvane-Nonce";

// Bytes are carried in std::string.
std::string base64_encode(std::string_view bytes);
// Standard base64 with padding; throws ValueError on malformed text.
std::string base64_decode(std::string_view text);

// Secure random bytes.
std::string random_bytes(size_t n);
std::string generate_key();
std::string generate_nonce();
// The bytes and their base64 text.
std::pair<std::string, std::string> generate_key_base64();
std::pair<std::string, std::string> generate_nonce_base64();

// A tag that does not verify (tampered message or wrong key).
class InvalidTag : public ValueError {
public:
  InvalidTag() : ValueError("Decryption failed: the message is not authentic (invalid tag)") {}
};

// Ciphertext followed by the 16-byte tag. Wrong key or nonce lengths throw
// ValueError "Invalid key length {n}. Expected 32." / "Invalid nonce length
// {n}. Expected 12." before any cipher work.
std::string encrypt_chacha20_poly1305(std::string_view key, std::string_view plaintext, std::string_view nonce,
                                      std::optional<std::string_view> associated_data = std::nullopt);
std::string decrypt_chacha20_poly1305(std::string_view key, std::string_view nonce, std::string_view ciphertext,
                                      std::optional<std::string_view> associated_data = std::nullopt);

class Encryptor {
public:
  // `key`: the node's 32 raw key bytes; `node`: the node's UUID.
  Encryptor(std::string key, std::string node);

  struct Encrypted {
    std::string body;
    HttpHeaders headers;  // content type, node UUID, nonce (base64)
  };
  // Compact JSON of `data` (null when there is no body), encrypted with a
  // fresh nonce.
  Encrypted encrypt(const Json& data) const;
  std::string decrypt(std::string_view data, std::string_view nonce) const;

  const std::string& node() const { return node_; }

private:
  std::string key_;
  std::string node_;
};

}  // namespace zandrel
