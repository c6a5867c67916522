// Outside text made safe to show: control characters, passwords in URLs,
// long bodies.
#include <gtest/gtest.h>

#include "utils/safe_text.hpp"

using namespace zandrel;

TEST(SafeText, ControlCharactersBecomeVisibleEscapes) {
  struct Case { std::string in; bool layout; std::string want; } cases[] = {
      {"plain ünïcode", false, "plain ünïcode"},
      {"a\x1b[31mb", false, "a\\x1b[31mb"},
      {"l1\nl2\tc\r", true, "l1\nl2\tc\\r"},
      {"l1\nl2\t", false, "l1\\nl2\\t"},
      {std::string("\x7f\x00x", 3), false, "\\x7f\\x00x"},
      {"csi\xc2\x9b" "2J nel\xc2\x85", false, "csi\\u009b2J nel\\u0085"},
      {"\xff\xfe not utf-8, lone \x9b", false, "\\xff\\xfe not utf-8, lone \\x9b"},
      {"\xc2", false, "\\xc2"},
      // Overlong forms, surrogates and marks that reorder text on screen.
      {"esc\xc0\x9b[2J", false, "esc\\xc0\\x9b[2J"},
      {"\xe0\x80\x9b \xed\xa0\x80", false, "\\xe0\\x80\\x9b \\xed\\xa0\\x80"},
      {"txt.\u202eexe \u2066x\u2069 \u200f", false, "txt.\\u202eexe \\u2066x\\u2069 \\u200f"},
      {"€ 𝄞 \u2028", false, "€ 𝄞 \u2028"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printable(c.in, c.layout), c.want) << c.in;
    EXPECT_EQ(is_printable(c.in, c.layout), c.in == c.want) << c.in;
  }
  EXPECT_TRUE(has_control_char("a\rb"));
  EXPECT_FALSE(has_control_char("tab-free ü"));
}

TEST(SafeText, UrlPasswordsAreHidden) {
  struct Case { const char* in; const char* want; } cases[] = {
      {"https://user:pass@host/r.git", "https://user:***@host/r.git"},
      {"clone of git+https://u:p:q@h:8080 failed", "clone of git+https://u:***@h:8080 failed"},
      {"https://token@host/x", "https://token@host/x"},
      {"a http://x:y@h b https://c:d@e/", "a http://x:***@h b https://c:***@e/"},
      {"https://host/p?u=a:b@c", "https://host/p?u=a:b@c"},
      {"'ssh://me:pw@h' and ://", "'ssh://me:***@h' and ://"},
      {"no url at all", "no url at all"},
  };
  for (const auto& c : cases) EXPECT_EQ(hide_url_passwords(c.in), c.want) << c.in;
}

TEST(SafeText, ShortenedAndSizes) {
  EXPECT_EQ(shortened("abcdef", 6), "abcdef");
  EXPECT_EQ(shortened("abcdef", 3), "abc... (6 bytes)");
  EXPECT_EQ(shortened("aü", 2), "a... (3 bytes)");  // never cuts a character in two
  EXPECT_EQ(size_text(256u << 20), "256 MiB");
  EXPECT_EQ(size_text(1500), "1500 bytes");
}
