/*
 * Implements base64, secure random keys and nonces, and one-shot ChaCha20-Poly1305 through
 * OpenSSL's EVP interface. Encryptor wraps these to turn a JSON value into an encrypted body plus
 * the headers a node needs to decrypt it. Each encryption draws a fresh nonce and sends it
 * base64-encoded in a header. The 16-byte tag is appended to the ciphertext, and decryption splits
 * it off again. Key and nonce lengths are checked before any cipher state is created.
 */
#include "clients/encryptor.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "utils/errors.hpp"
#include "utils/uuid_text.hpp"
#include "utils/json_integers.hpp"

namespace zandrel {

std::string base64_encode(std::string_view bytes) {
  // The size is four characters per started group of three bytes, with padding. For example, 5
  // bytes give 4*((5+2)/3) = 8 characters.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string base64_decode(std::string_view text) {
  std::string t;
  for (char c : text)
    if (c != '\n' && c != '\r' && c != ' ') t += c;
  // After stripping, the length must be a multiple of four, so unpadded text is rejected.
  if (t.size() % 4 != 0) throw ValueError("Invalid base64 text");
  // This is the most the text can decode to: three bytes per four characters.
  std::string out(3 * t.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(t.data()),
                          static_cast<int>(t.size()));
  if (n < 0) throw ValueError("Invalid base64 text");
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t pad = 0;
  // For example, "QQ==" gives n = 3 with two pads, leaving one byte.
  if (!t.empty() && t.back() == '=') ++pad;
  if (t.size() > 1 && t[t.size() - 2] == '=') ++pad;
  // Empty text gives n = 0 and no padding, so the result is empty.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  // A request for zero bytes skips RAND_bytes and returns an empty string.
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw ZandrelException("the system's secure random source failed");
  return out;
}

std::string generate_key() { return random_bytes(KEY_SIZE); }
std::string generate_nonce() { return random_bytes(NONCE_SIZE); }

std::pair<std::string, std::string> generate_key_base64() {
  auto k = generate_key();
  return {k, base64_encode(k)};
}

std::pair<std::string, std::string> generate_nonce_base64() {
  auto n = generate_nonce();
  return {n, base64_encode(n)};
}

namespace {

void check_lengths(std::string_view key, std::string_view nonce) {
  // The messages spell out 32 and 12, which are KEY_SIZE and NONCE_SIZE.
  if (key.size() != KEY_SIZE) throw ValueError("Invalid key length " + std::to_string(key.size()) + ". Expected 32.");
  if (nonce.size() != NONCE_SIZE) throw ValueError("Invalid nonce length " + std::to_string(nonce.size()) + ". Expected 12.");
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

[[noreturn]] void cipher_failure() { throw ZandrelException("ChaCha20-Poly1305 cipher failure"); }

}  // namespace

std::string encrypt_chacha20_poly1305(std::string_view key, std::string_view plaintext, std::string_view nonce,
                                      std::optional<std::string_view> aad) {
  check_lengths(key, nonce);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // The cipher is chosen first and the nonce length set before key and nonce are loaded in a
  // second init, since the IV length must be fixed before the nonce is supplied.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(NONCE_SIZE), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, u8(key), u8(nonce)) != 1)
    cipher_failure();
  int len = 0;
  // Associated data goes in with a null output buffer before any plaintext. Empty associated data
  // is skipped, which is the same as none.
  if (aad && !aad->empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, u8(*aad), static_cast<int>(aad->size())) != 1)
    cipher_failure();
  // The buffer has room for ciphertext of the plaintext's length followed by the tag.
  std::string out(plaintext.size() + TAG_SIZE, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int total = 0;
  // With empty plaintext the update is skipped, and the result is just the 16-byte tag.
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), o, &len, u8(plaintext), static_cast<int>(plaintext.size())) != 1) cipher_failure();
    total = len;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), o + total, &len) != 1) cipher_failure();
  total += len;
  // The tag is written right after whatever Final produced, and the resize below keeps exactly
  // ciphertext plus tag.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(TAG_SIZE), o + total) != 1) cipher_failure();
  out.resize(static_cast<size_t>(total) + TAG_SIZE);
  return out;
}

std::string decrypt_chacha20_poly1305(std::string_view key, std::string_view nonce, std::string_view ciphertext,
                                      std::optional<std::string_view> aad) {
  check_lengths(key, nonce);
  // Input shorter than a tag cannot be authentic; it is reported as InvalidTag, not as a length
  // error.
  if (ciphertext.size() < TAG_SIZE) throw InvalidTag();
  std::string_view body = ciphertext.substr(0, ciphertext.size() - TAG_SIZE);
  // The tag is copied because SET_TAG takes a writable pointer.
  std::string tag(ciphertext.substr(ciphertext.size() - TAG_SIZE));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(NONCE_SIZE), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u8(key), u8(nonce)) != 1)
    cipher_failure();
  int len = 0;
  if (aad && !aad->empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, u8(*aad), static_cast<int>(aad->size())) != 1)
    cipher_failure();
  std::string out(body.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int total = 0;
  if (!body.empty()) {
    if (EVP_DecryptUpdate(ctx.get(), o, &len, u8(body), static_cast<int>(body.size())) != 1) cipher_failure();
    total = len;
  }
  // The expected tag must be set before Final, which is where it is checked.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(TAG_SIZE), tag.data()) != 1) cipher_failure();
  // A mismatch throws, so the decrypted bytes already in `out` are never returned.
  if (EVP_DecryptFinal_ex(ctx.get(), o + total, &len) != 1) throw InvalidTag();
  total += len;
  out.resize(static_cast<size_t>(total));
  return out;
}

Encryptor::Encryptor(std::string key, std::string node) : key_(std::move(key)), node_(std::move(node)) {
  if (key_.size() != KEY_SIZE) throw ValueError("Invalid key length " + std::to_string(key_.size()) + ". Expected 32.");
  // The node UUID is normalised when canonical_uuid accepts it and otherwise kept as given. It is
  // the value sent in the node header.
  if (auto canon = canonical_uuid(node_)) node_ = *canon;
}

Encryptor::Encrypted Encryptor::encrypt(const Json& data) const {
  auto [nonce, nonce_b64] = generate_nonce_base64();
  Encrypted e;
  // No associated data is used, so decryption must pass none as well.
  e.body = encrypt_chacha20_poly1305(key_, json_text(data), nonce);
  e.headers = {{"Content-Type", ENCRYPTED_JSON_CONTENT_TYPE}, {NODE_UUID_HEADER, node_}, {NONCE_HEADER, nonce_b64}};
  return e;
}

std::string Encryptor::decrypt(std::string_view data, std::string_view nonce) const {
  // `nonce` must be the raw 12 bytes, not the header's base64 text. Those 16 characters would fail
  // the nonce length check.
  return decrypt_chacha20_poly1305(key_, nonce, data);
}

}  // namespace zandrel
