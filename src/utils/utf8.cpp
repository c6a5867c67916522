/*
 * Finds the first byte that breaks UTF-8, and lets text holding such bytes pass through code that
 * takes UTF-8 only. utf8_sequence_at is the single validity test: invalid_utf8_at stops at its
 * first zero, and stray_bytes_to_marks turns each refused byte into a four-byte private-use code
 * point. replace_marks finds those four-byte forms with stray_mark_at and hands each recovered
 * byte to an emitter. The emitter either restores the byte or prints it as a "\x" escape.
 */
#include "utils/utf8.hpp"

#include <algorithm>
#include <cstdio>

namespace zandrel {

namespace {

// Length of the well-formed sequence at `i` (RFC 3629), or 0.
size_t utf8_sequence_at(std::string_view s, size_t i) {
  // Reading past the end yields 0x100, which fails every range, so a truncated sequence gives 0
  // without separate bounds checks.
  auto byte = [&](size_t k) -> unsigned { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0x100; };
  auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) { return byte(k) >= lo && byte(k) <= hi; };
  unsigned c = byte(0);
  if (c < 0x80) return 1;
  // Leads C0 and C1 would only form overlong encodings, so two-byte leads start at C2.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;  // no surrogates
  if (c >= 0xE1 && c <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

constexpr char32_t kStrayMarkBase = 0x10FF00;

bool stray_mark_at(std::string_view s, size_t i, unsigned char& byte) {
  // U+10FF80..U+10FFFF: F4 8F BE/BF xx
  if (i + 3 >= s.size() || static_cast<unsigned char>(s[i]) != 0xF4 || static_cast<unsigned char>(s[i + 1]) != 0x8F)
    return false;
  unsigned b2 = static_cast<unsigned char>(s[i + 2]), b3 = static_cast<unsigned char>(s[i + 3]);
  if (b2 != 0xBE && b2 != 0xBF) return false;
  // For byte 0xE4, the mark is U+10FFE4, written F4 8F BF A4. (0xBF & 1) << 6 is 0x40 and 0xA4 &
  // 0x3F is 0x24; with 0x80 set, the result is 0xE4 again.
  byte = static_cast<unsigned char>(((b2 & 0x01) << 6 | (b3 & 0x3F)) | 0x80);
  return true;
}

}  // namespace

size_t invalid_utf8_at(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence_at(s, i);
    if (n == 0) return i;
    i += n;
  }
  return std::string_view::npos;
}

size_t line_at(std::string_view s, size_t offset) {
  offset = std::min(offset, s.size());
  // One more than the count of newlines before offset. An offset past the end is clamped, which
  // gives the last line.
  return 1 + static_cast<size_t>(std::count(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

std::string stray_bytes_to_marks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence_at(s, i);
    if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    // Refused bytes are 0x80..0xFF, since every byte below 0x80 is a valid sequence. So cp lies in
    // U+10FF80..U+10FFFF and always encodes as F4 8F followed by two more bytes.
    char32_t cp = kStrayMarkBase + static_cast<unsigned char>(s[i]);
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
    ++i;
  }
  return out;
}

namespace {

template <class Emit>
std::string replace_marks(std::string_view s, Emit emit) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char byte = 0;
    // Any F4 8F BE/BF sequence with a fourth byte is taken as a mark, including one the text held
    // before marking. The fourth byte itself is not checked.
    if (stray_mark_at(s, i, byte)) {
      emit(out, byte);
      i += 4;
    } else {
      out += s[i++];
    }
  }
  return out;
}

}  // namespace

std::string marks_to_stray_bytes(std::string_view s) {
  return replace_marks(s, [](std::string& out, unsigned char b) { out += static_cast<char>(b); });
}

std::string marks_shown(std::string_view s) {
  return replace_marks(s, [](std::string& out, unsigned char b) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", b);
    out += buf;
  });
}

}  // namespace zandrel
