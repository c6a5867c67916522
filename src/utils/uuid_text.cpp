/*
 * Normalizes UUID text to one canonical form and makes random version-4 UUIDs; is_valid_uuid is
 * simply canonical_uuid's success test.
 */
#include "utils/uuid_text.hpp"

#include <openssl/rand.h>

#include "utils/errors.hpp"

namespace zandrel {

std::optional<std::string> canonical_uuid(std::string_view text) {
  std::string_view t = text;
  // Each prefix is dropped independently, so text beginning "urn:uuid:", "uuid:" or only "urn:" is
  // accepted.
  if (t.substr(0, 4) == "urn:") t.remove_prefix(4);
  if (t.substr(0, 5) == "uuid:") t.remove_prefix(5);
  if (t.size() >= 2 && t.front() == '{' && t.back() == '}') t = t.substr(1, t.size() - 2);
  std::string hex;
  for (char c : t) {
    // Hyphens are ignored wherever they stand, so only the 32 hex digits decide.
    if (c == '-') continue;
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return std::nullopt;
    hex += static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  }
  if (hex.size() != 32) return std::nullopt;
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" + hex.substr(20);
}

bool is_valid_uuid(std::string_view text) { return canonical_uuid(text).has_value(); }

std::string random_uuid4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw ZandrelException("the system's secure random source failed");
  // Sets version nibble 4 and variant bits 10, which leaves 122 random bits.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

}  // namespace zandrel
