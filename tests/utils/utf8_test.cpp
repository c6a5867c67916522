// UTF-8 checks and the carrying of stray bytes through UTF-8-only readers.
#include <gtest/gtest.h>

#include "utils/utf8.hpp"

using namespace zandrel;

TEST(Utf8, FirstInvalidByteIsFound) {
  const size_t ok = std::string::npos;
  struct Case { std::string text; size_t want; } cases[] = {
      {"plain", ok},
      {"é € 𝄞", ok},
      {"p\xe4ss", 1},                 // Latin-1
      {"ab\xc0\x80", 2},              // overlong NUL
      {"\xe0\x80\xaf", 0},            // overlong '/'
      {"x\xed\xa0\x80", 1},           // surrogate
      {"\xf4\x90\x80\x80", 0},        // past U+10FFFF
      {"\xf5\x80\x80\x80", 0},
      {"end\xe2\x82", 3},             // cut short
      {"\x80", 0},                    // lone continuation
  };
  for (const auto& c : cases) EXPECT_EQ(invalid_utf8_at(c.text), c.want) << c.text;
  EXPECT_EQ(line_at("a\nb\nc\xff", 5), 3u);
}

TEST(Utf8, StrayBytesRoundTripAsMarks) {
  const std::string raw = "k: p\xe4ss\xff\xfe \xc3\xa9 \xed\xa0\x80\n";
  std::string marked = stray_bytes_to_marks(raw);
  EXPECT_TRUE(is_valid_utf8(marked));
  EXPECT_EQ(marks_to_stray_bytes(marked), raw);
  EXPECT_EQ(marks_shown(marked), "k: p\\xe4ss\\xff\\xfe \xc3\xa9 \\xed\\xa0\\x80\n");
  // Valid text passes unchanged both ways.
  EXPECT_EQ(stray_bytes_to_marks("é x"), "é x");
  EXPECT_EQ(marks_to_stray_bytes("é x"), "é x");
}
