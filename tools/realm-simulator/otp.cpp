/*
 * Computes and checks time-based one-time codes the way authenticator apps do: a base32 secret is
 * decoded to a key, the 30-second step count is HMAC-SHA1 signed with it, and the result is cut
 * down to six digits. totp_code does one step and is what the /__sim/otp endpoint calls with
 * time/30. totp_accepts tries the neighbouring steps and never throws. new_base32_secret makes
 * fresh secrets in the same alphabet that base32_decode reads.
 */
#include "sim.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cctype>
#include <cstdint>
#include <ctime>
#include <stdexcept>

namespace realm_sim {

namespace {

const char* kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Skips '=', spaces and dashes and ignores case. Each character adds 5 bits, and a byte is emitted
// as soon as 8 bits are waiting; leftover bits are dropped, so "MY" (10 bits) gives one byte. Any
// other character throws invalid_argument.
std::string base32_decode(const std::string& text) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=' || c == ' ' || c == '-') continue;
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const char* p = nullptr;
    for (const char* q = kBase32; *q; ++q)
      if (*q == c) p = q;
    if (!p) throw std::invalid_argument("not a base32 secret");
    buffer = (buffer << 5) | static_cast<uint32_t>(p - kBase32);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace

std::string totp_code(const std::string& base32_secret, long long step) {
  std::string key = base32_decode(base32_secret);
  unsigned char msg[8];
  // The step is packed into 8 bytes, most significant first.
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<unsigned char>(step & 0xff);
    step >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg, sizeof msg, mac, &len);
  // The low four bits of the last MAC byte pick where four bytes are read; the top bit is cleared,
  // and the number is reduced modulo 1000000.
  int off = mac[len - 1] & 0x0f;
  uint32_t bin = ((mac[off] & 0x7fu) << 24) | (mac[off + 1] << 16) | (mac[off + 2] << 8) | mac[off + 3];
  std::string code = std::to_string(bin % 1000000);
  // Left-pads with zeros, so 42 becomes "000042".
  return std::string(6 - code.size(), '0') + code;
}

// A secret that is not base32 returns false instead of throwing.
bool totp_accepts(const std::string& base32_secret, const std::string& code) {
  long long now = static_cast<long long>(std::time(nullptr)) / 30;
  try {
    // One step either side absorbs clock skew and a code typed at the boundary.
    for (long long s = now - 1; s <= now + 1; ++s)
      if (totp_code(base32_secret, s) == code) return true;
  } catch (const std::invalid_argument&) {
  }
  return false;
}

std::string new_base32_secret() {
  unsigned char buf[20];
  if (RAND_bytes(buf, sizeof buf) != 1) throw std::runtime_error("no randomness");
  std::string out;
  // Each of the 20 random bytes gives one character from its low 5 bits.
  for (unsigned char b : buf) out += kBase32[b & 31];
  return out;
}

}  // namespace realm_sim
