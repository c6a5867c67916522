/*
 * Computes a version-5 UUID. It takes the SHA-1 digest of the 16 namespace bytes followed by the
 * name bytes, keeps the first 16 bytes, sets the version and variant bits, and writes them as
 * lower-case hyphenated hex. canonical_uuid normalizes the namespace first, so uuid_bytes can read
 * it as plain hex pairs.
 */
#include "utils/uuid5.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <memory>

#include "utils/errors.hpp"
#include "utils/uuid_text.hpp"

namespace zandrel {

namespace {

std::array<unsigned char, 16> uuid_bytes(const std::string& canonical) {
  std::array<unsigned char, 16> out{};
  size_t j = 0;
  for (size_t i = 0; i < canonical.size() && j < 16; ++i) {
    if (canonical[i] == '-') continue;
    unsigned v = 0;
    // Reads two hex digits as one byte; the extra ++i skips the second digit. Hyphens are skipped
    // before each read.
    std::sscanf(canonical.c_str() + i, "%2x", &v);
    out[j++] = static_cast<unsigned char>(v);
    ++i;
  }
  return out;
}

}  // namespace

std::string uuid5(std::string_view ns, std::string_view name) {
  auto canon = canonical_uuid(ns);
  if (!canon) throw ValueError("badly formed UUID: '" + std::string(ns) + "'");
  auto ns_bytes = uuid_bytes(*canon);

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Any failing step, or a digest shorter than 16 bytes, ends in the same exception.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), ns_bytes.data(), ns_bytes.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), name.data(), name.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len < 16)
    throw ZandrelException("SHA-1 digest failed");

  // The top nibble of byte 6 becomes 5, and the top two bits of byte 8 become 10.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x50);  // version 5
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0x0f];
  }
  return out;
}

}  // namespace zandrel
