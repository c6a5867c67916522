// The template lexer. Rules, in the order the template language applies
// them: text runs until the first `{{`, `{%` or `{#`; a `-` after the
// opening strips the white space before it, a `-` before the closing strips
// the white space after it; `{% raw %}` passes text through unparsed;
// inside a tag, the closing is recognised only while brackets are balanced.
// Line breaks are normalised to "\n" and one trailing line break of the
// template is dropped.
#include "template/lexer.hpp"

#include <cerrno>
#include <cstdlib>

#include "utils/text.hpp"
#include "template/value_impl.hpp"

namespace zandrel::tmpl::detail {

namespace {

// Converts "\r\n" and a lone "\r" to "\n", then drops one trailing "\n": "a\r\nb\r\n" becomes
// "a\nb", while "a\n\n" keeps one break and becomes "a\n".
std::string normalize(std::string_view src) {
  std::string out;
  out.reserve(src.size());
  for (std::size_t i = 0; i < src.size(); ++i) {
    char c = src[i];
    if (c == '\r') {
      out += '\n';
      // Skipping the "\n" of a "\r\n" pair keeps the pair as one line break rather than two.
      if (i + 1 < src.size() && src[i + 1] == '\n') ++i;
    } else {
      out += c;
    }
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Bytes at or above 0x80 count as word characters, so every byte of a multi-byte UTF-8 sequence
// joins a name without being decoded.
bool is_word(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(static_cast<char>(c)) || c == '_' || c >= 0x80;
}

struct Op {
  const char* text;
  T type;
};
// match_op depends on this order: the first six entries are the two-character operators and are
// tried before any one-character entry, so "//" is never read as two "/". A new two-character
// operator must go among them, and the count of six in match_op must be raised.
constexpr Op kOps[] = {
    {"//", T::FloorDiv}, {"**", T::Pow},     {"==", T::Eq},       {"!=", T::Ne},       {">=", T::GtEq},
    {"<=", T::LtEq},     {"+", T::Add},      {"-", T::Sub},       {"/", T::Div},       {"*", T::Mul},
    {"%", T::Mod},       {"~", T::Tilde},    {"[", T::LBracket},  {"]", T::RBracket},  {"(", T::LParen},
    {")", T::RParen},    {"{", T::LBrace},   {"}", T::RBrace},    {">", T::Gt},        {"<", T::Lt},
    {"=", T::Assign},    {".", T::Dot},      {":", T::Colon},     {"|", T::Pipe},      {",", T::Comma},
    {";", T::Semicolon},
};

class Lexer {
public:
  // Normalisation happens once here, so every position and line number below refers to the
  // normalised text.
  explicit Lexer(std::string_view source) : src_(normalize(source)) {}

  // Lexes the whole source; an error thrown anywhere ends lexing, and the Error token is appended
  // after the tokens already produced instead of the end marker.
  std::vector<Token> run() {
    try {
      root();
      // The end takes the line of the last token, as the reference reports
      // "unexpected end of template" there.
      Token eof;
      eof.line = toks_.empty() ? 1 : toks_.back().line;
      toks_.push_back(std::move(eof));
    } catch (const Token& err) {
      // The thrown token already carries type Error, its line and the message.
      toks_.push_back(err);
    }
    return std::move(toks_);
  }

private:
  std::string src_;
  std::vector<Token> toks_;
  std::size_t line_pos_ = 0;
  int line_ = 1;

  // Lines are counted incrementally: line_pos_ and line_ only move forward while positions
  // increase, so all calls together cost linear time. Positions past the end stop counting at the
  // source size.
  int line_at(std::size_t pos) {
    if (pos < line_pos_) {  // never happens in practice; recount
      line_pos_ = 0;
      line_ = 1;
    }
    for (; line_pos_ < pos && line_pos_ < src_.size(); ++line_pos_)
      if (src_[line_pos_] == '\n') ++line_;
    return line_;
  }

  // Returns a reference to the stored token so number() can fill in its value fields; it stays
  // valid only until the next push.
  Token& push(T type, std::size_t pos, std::string text = {}) {
    Token t;
    t.type = type;
    t.line = line_at(pos);
    t.text = std::move(text);
    toks_.push_back(std::move(t));
    return toks_.back();
  }

  // Errors travel as thrown Token values and are caught in run().
  [[noreturn]] void error(std::size_t pos, std::string message) {
    Token t;
    t.type = T::Error;
    t.line = line_at(pos);
    t.text = std::move(message);
    throw t;
  }

  // Length of the white space (Python's \s) starting at pos.
  std::size_t space_len(std::size_t pos) const {
    // ASCII white space is tested directly (space, \t through \r, and 0x1C to 0x1F); any other
    // byte is decoded as one UTF-8 code point and tested with py_isspace.
    std::size_t i = pos;
    while (i < src_.size()) {
      unsigned char c = static_cast<unsigned char>(src_[i]);
      if (c < 0x80) {
        if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) {
          ++i;
          continue;
        }
        break;
      }
      std::size_t j = i;
      if (!py_isspace(utf8_next(src_, j))) break;
      i = j;
    }
    return i - pos;
  }

  // Decodes to code points so trailing multi-byte spaces are stripped too; used for a '-' right
  // after an opening.
  static std::string rstrip(std::string_view text) {
    std::u32string u = to_u32(text);
    std::size_t e = u.size();
    while (e > 0 && py_isspace(u[e - 1])) --e;
    return to_utf8(std::u32string_view(u).substr(0, e));
  }

  bool starts(std::size_t pos, std::string_view s) const {
    if (pos + s.size() > src_.size()) return false;
    for (std::size_t k = 0; k < s.size(); ++k)
      if (src_[pos + k] != s[k]) return false;
    return true;
  }

  // `{%[-+]?\s*raw\s*(-%}\s*|%})` at pos: returns the end of the match.
  std::size_t match_raw_begin(std::size_t pos, char& sign) const {
    // Position 2 skips the "{%". A return of 0 means no match, which cannot be confused with a
    // real end since a match always ends past pos.
    std::size_t i = pos + 2;
    sign = 0;
    if (i < src_.size() && (src_[i] == '-' || src_[i] == '+')) sign = src_[i++];
    i += space_len(i);
    if (!starts(i, "raw")) return 0;
    i += 3;
    i += space_len(i);
    // A "-%}" here also swallows the white space that follows, like an ordinary "-%}" closing.
    if (starts(i, "-%}")) return i + 3 + space_len(i + 3);
    if (starts(i, "%}")) return i + 2;
    return 0;
  }

  // `{%[-+]?\s*endraw\s*(+%}|-%}\s*|%})` at pos.
  std::size_t match_raw_end(std::size_t pos, char& sign) const {
    if (!starts(pos, "{%")) return 0;
    std::size_t i = pos + 2;
    sign = 0;
    if (i < src_.size() && (src_[i] == '-' || src_[i] == '+')) sign = src_[i++];
    i += space_len(i);
    if (!starts(i, "endraw")) return 0;
    i += 6;
    i += space_len(i);
    // "+%}" ends the match right after it, without stripping what follows.
    if (starts(i, "+%}")) return i + 3;
    if (starts(i, "-%}")) return i + 3 + space_len(i + 3);
    if (starts(i, "%}")) return i + 2;
    return 0;
  }

  // Only a '-' strips trailing white space from the preceding text; '+' or no sign keep it. Empty
  // text produces no Data token.
  void emit_data(std::size_t pos, std::string_view text, char sign) {
    std::string data = sign == '-' ? rstrip(text) : std::string(text);
    if (!data.empty()) push(T::Data, pos, std::move(data));
  }

  // Finds the next opener, emits the text before it, then hands over to raw, comment or tag, each
  // of which returns the position to resume at.
  void root() {
    std::size_t pos = 0;
    while (pos < src_.size()) {
      std::size_t p = pos;
      char kind = 0;
      while (true) {
        p = src_.find('{', p);
        // A '{' as the very last character cannot open anything, so the rest is plain text.
        if (p == std::string::npos || p + 1 >= src_.size()) break;
        char n = src_[p + 1];
        if (n == '{' || n == '%' || n == '#') {
          kind = n;
          break;
        }
        ++p;
      }
      if (!kind) {
        // With no further opener, the remaining text becomes one Data token without any stripping.
        push(T::Data, pos, src_.substr(pos));
        return;
      }
      std::string_view text(src_.data() + pos, p - pos);
      if (kind == '%') {
        char sign;
        // Raw is tried first so that "{% raw %}" is not lexed as an ordinary block tag.
        std::size_t end = match_raw_begin(p, sign);
        if (end) {
          emit_data(pos, text, sign);
          pos = raw(end);
          continue;
        }
      }
      char sign = 0;
      std::size_t after = p + 2;
      // The sign is consumed here so tag() and comment() start after it and a '+' is not read as
      // an operator.
      if (after < src_.size() && (src_[after] == '-' || src_[after] == '+')) sign = src_[after++];
      emit_data(pos, text, sign);
      if (kind == '#') {
        // A comment produces no token, only its preceding text.
        pos = comment(after);
      } else {
        push(kind == '{' ? T::VarBegin : T::BlockBegin, p);
        pos = tag(after, kind == '{');
      }
    }
  }

  std::size_t raw(std::size_t pos) {
    // Tries each "{%" after pos as an endraw; the first match ends the block, so raw blocks do not
    // nest. The text between becomes one Data token, and the sign of the endraw decides whether
    // its trailing white space is stripped.
    for (std::size_t p = src_.find("{%", pos); p != std::string::npos; p = src_.find("{%", p + 1)) {
      char sign;
      std::size_t end = match_raw_end(p, sign);
      if (end) {
        emit_data(pos, std::string_view(src_.data() + pos, p - pos), sign);
        return end;
      }
    }
    if (pos < src_.size()) error(pos, "Missing end of raw directive");
    return pos;
  }

  std::size_t comment(std::size_t pos) {
    std::size_t q = src_.find("#}", pos);
    if (q == std::string::npos) {
      if (pos < src_.size()) error(pos, "Missing end of comment tag");
      return src_.size();
    }
    // A '-' right before "#}" strips the white space after the comment; requiring q > pos keeps
    // the '-' already taken as the opening's sign, as in "{#-#}", from also counting as a closing
    // one.
    if (q > pos && src_[q - 1] == '-') return q + 2 + space_len(q + 2);
    return q + 2;
  }

  // Tokens inside `{{ }}` (var) or `{% %}`; returns the position after the
  // closing.
  std::size_t tag(std::size_t pos, bool var) {
    // Stack of the closing brackets still expected; the tag's closing is matched only while it is
    // empty, so in "{{ {'a': {}} }}" the first "}}" closes the dictionaries, not the tag.
    std::vector<char> balance;
    while (true) {
      if (balance.empty()) {
        if (var) {
          if (starts(pos, "-}}")) {
            push(T::VarEnd, pos);
            return pos + 3 + space_len(pos + 3);
          }
          if (starts(pos, "}}")) {
            push(T::VarEnd, pos);
            return pos + 2;
          }
        } else {
          if (starts(pos, "+%}")) {
            push(T::BlockEnd, pos);
            return pos + 3;
          }
          if (starts(pos, "-%}")) {
            push(T::BlockEnd, pos);
            return pos + 3 + space_len(pos + 3);
          }
          if (starts(pos, "%}")) {
            push(T::BlockEnd, pos);
            return pos + 2;
          }
        }
      }
      // At the end of the source without a closing, this returns without raising an error.
      if (pos >= src_.size()) return pos;
      if (std::size_t n = space_len(pos)) {
        pos += n;
        continue;
      }
      // Numbers are tried before names because is_word also accepts digits.
      if (std::size_t n = number(pos)) {
        pos += n;
        continue;
      }
      unsigned char c = static_cast<unsigned char>(src_[pos]);
      if (is_word(c)) {
        std::size_t e = pos;
        while (e < src_.size() && is_word(static_cast<unsigned char>(src_[e]))) ++e;
        push(T::Name, pos, src_.substr(pos, e - pos));
        pos = e;
        continue;
      }
      if (c == '\'' || c == '"') {
        // An unterminated string falls through to match_op, which has no entry for quotes, and so
        // ends in the "unexpected char" error.
        if (std::size_t n = string(pos)) {
          pos += n;
          continue;
        }
      }
      if (const Op* op = match_op(pos)) {
        if (op->type == T::LBrace || op->type == T::LParen || op->type == T::LBracket) {
          // An opener pushes the character that must close it.
          balance.push_back(op->type == T::LBrace ? '}' : op->type == T::LParen ? ')' : ']');
        } else if (op->type == T::RBrace || op->type == T::RParen || op->type == T::RBracket) {
          if (balance.empty()) error(pos, std::string("unexpected '") + op->text + "'");
          char expected = balance.back();
          balance.pop_back();
          if (expected != op->text[0])
            error(pos, std::string("unexpected '") + op->text + "', expected '" + expected + "'");
        }
        push(op->type, pos, op->text);
        // Two-character entries have a non-zero second character; one-character entries have the
        // terminator there.
        pos += op->text[1] ? 2 : 1;
        continue;
      }
      std::size_t j = pos;
      char32_t cp = utf8_next(src_, j);
      std::string shown;
      append_utf8(shown, cp);
      // The reported offset counts code points before pos, via u8_len, not bytes.
      std::string msg = "unexpected char " + quoted_literal(shown) + " at " + std::to_string(u8_len(src_.substr(0, pos)));
      error(pos, msg);
    }
  }

  // The operator at pos, longest first.
  const Op* match_op(std::size_t pos) const {
    char a = src_[pos];
    // b is '\0' at the end of the source, so no two-character operator can match there.
    char b = pos + 1 < src_.size() ? src_[pos + 1] : '\0';
    if (b) {
      for (std::size_t k = 0; k < 6; ++k)
        if (kOps[k].text[0] == a && kOps[k].text[1] == b) return &kOps[k];
    }
    for (std::size_t k = 6; k < std::size(kOps); ++k)
      if (kOps[k].text[0] == a) return &kOps[k];
    return nullptr;
  }

  // Digits with optional single underscores between them.
  std::size_t digits(std::size_t pos, bool (*ok)(char)) const {
    // The first character must be accepted by ok; an underscore counts only when an accepted
    // character follows, so "1__2" and "1_" both stop after "1".
    std::size_t i = pos;
    if (i >= src_.size() || !ok(src_[i])) return 0;
    ++i;
    while (i < src_.size()) {
      if (ok(src_[i])) {
        ++i;
      } else if (src_[i] == '_' && i + 1 < src_.size() && ok(src_[i + 1])) {
        i += 2;
      } else {
        break;
      }
    }
    return i - pos;
  }

  // Float or integer literal at pos; returns its length (0: none).
  std::size_t number(std::size_t pos) {
    if (!is_digit(src_[pos])) return 0;
    auto dec = [](char c) { return c >= '0' && c <= '9'; };
    // Float: not right after a dot; digits, then a fraction and/or exponent.
    if (pos == 0 || src_[pos - 1] != '.') {
      std::size_t i = pos + digits(pos, dec);
      std::size_t frac = 0;
      // A fraction needs at least one digit, so "1." is not a float: integer 1 is followed by a
      // Dot token.
      if (i < src_.size() && src_[i] == '.') frac = digits(i + 1, dec);
      std::size_t j = frac ? i + 1 + frac : i;
      std::size_t exp_end = 0;
      if (j < src_.size() && (src_[j] == 'e' || src_[j] == 'E')) {
        std::size_t k = j + 1;
        if (k < src_.size() && (src_[k] == '+' || src_[k] == '-')) ++k;
        // An exponent without digits leaves the float unmatched, so "1e" lexes as integer 1
        // followed by the name "e".
        if (std::size_t d = digits(k, dec)) exp_end = k + d;
      }
      if (exp_end || frac) {
        std::size_t end = exp_end ? exp_end : j;
        std::string lit;
        for (std::size_t k = pos; k < end; ++k)
          if (src_[k] != '_') lit += src_[k];
        Token& t = push(T::Float, pos, src_.substr(pos, end - pos));
        // Underscores are removed before strtod, while the token text keeps the source spelling.
        t.fval = std::strtod(lit.c_str(), nullptr);
        return end - pos;
      }
    }
    // Integer: 0b / 0o / 0x prefixes, decimal without leading zeros, or zeros.
    std::size_t end = 0;
    int base = 10;
    std::size_t body = pos;
    if (src_[pos] == '0' && pos + 1 < src_.size()) {
      // Or-ing 0x20 lowercases the letter, so 0X, 0B and 0O prefixes work as well.
      char p = static_cast<char>(src_[pos + 1] | 0x20);
      bool (*ok)(char) = nullptr;
      if (p == 'b') {
        ok = [](char c) { return c == '0' || c == '1'; };
        base = 2;
      } else if (p == 'o') {
        ok = [](char c) { return c >= '0' && c <= '7'; };
        base = 8;
      } else if (p == 'x') {
        ok = [](char c) {
          return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
        };
        base = 16;
      }
      if (ok) {
        std::size_t i = pos + 2;
        // One underscore may follow the prefix directly, as in 0x_ff.
        if (i < src_.size() && src_[i] == '_') ++i;
        if (std::size_t d = digits(i, ok)) {
          end = i + d;
          body = pos + 2;
        } else {
          // A prefix without valid digits, as in "0x", falls back to decimal, so "0" is lexed
          // alone and "x" follows as a name.
          base = 10;
        }
      }
    }
    if (!end) {
      // A literal starting with '0' takes only zeros, so "0123" lexes as integer 0 followed by
      // integer 123.
      if (src_[pos] == '0') {
        auto zero = [](char c) { return c == '0'; };
        end = pos + digits(pos, zero);
      } else {
        end = pos + digits(pos, dec);
      }
    }
    std::string lit;
    for (std::size_t k = body; k < end; ++k)
      if (src_[k] != '_') lit += src_[k];
    errno = 0;
    // On overflow strtoull sets ERANGE. Values above INT64_MAX keep their cleaned digits, without
    // any prefix, and their base in big: 9223372036854775808 goes there, while 9223372036854775807
    // fits in ival.
    unsigned long long v = std::strtoull(lit.c_str(), nullptr, base);
    Token& t = push(T::Integer, pos, src_.substr(pos, end - pos));
    if (errno == ERANGE || v > 9223372036854775807ULL) {
      t.big = std::move(lit);
      t.base = base;
    } else {
      t.ival = static_cast<std::int64_t>(v);
    }
    return end - pos;
  }

  // A quoted string at pos; returns its length (0: unterminated).
  std::size_t string(std::size_t pos) {
    // Scans to the matching quote, skipping whatever follows each backslash; a backslash at the
    // end of the source or a missing quote returns 0.
    char q = src_[pos];
    std::size_t i = pos + 1;
    while (i < src_.size() && src_[i] != q) {
      if (src_[i] == '\\') {
        if (i + 1 >= src_.size()) return 0;
        i += 2;
      } else {
        ++i;
      }
    }
    if (i >= src_.size()) return 0;
    // The token text is the unescaped value, not the source spelling.
    std::string value = unescape(pos, std::string_view(src_).substr(pos + 1, i - pos - 1));
    push(T::String, pos, std::move(value));
    return i + 1 - pos;
  }

  // Backslash escapes as in the reference language's string literals.
  std::string unescape(std::size_t pos, std::string_view s) {
    std::string out;
    out.reserve(s.size());
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      c = static_cast<char>(c | 0x20);
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (c != '\\' || i + 1 >= s.size()) {
        out += c;
        continue;
      }
      char e = s[++i];
      switch (e) {
        // A backslash before a line break is a continuation and produces nothing.
        case '\n': break;
        case '\\': out += '\\'; break;
        case '\'': out += '\''; break;
        case '"': out += '"'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case 'x':
        case 'u':
        case 'U': {
          int n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          char32_t cp = 0;
          for (int k = 0; k < n; ++k) {
            if (i + 1 + k >= s.size() || hex(s[i + 1 + k]) < 0) {
              const char* what = e == 'x' ? "truncated \\xXX escape" : e == 'u' ? "truncated \\uXXXX escape"
                                                                                : "truncated \\UXXXXXXXX escape";
              error(pos, what);
            }
            cp = cp * 16 + static_cast<char32_t>(hex(s[i + 1 + k]));
          }
          // Only the eight digits of \U can exceed 0x10FFFF.
          if (cp > 0x10FFFF) error(pos, "illegal Unicode character");
          append_utf8(out, cp);
          i += n;
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            int v = e - '0';
            // Takes up to three octal digits in all, and the value is appended as a code point, so
            // "\377" gives U+00FF as two UTF-8 bytes.
            for (int k = 0; k < 2 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7'; ++k) v = v * 8 + (s[++i] - '0');
            append_utf8(out, static_cast<char32_t>(v));
          } else {
            // An unknown escape keeps both the backslash and the character.
            out += '\\';
            out += e;
          }
      }
    }
    return out;
  }
};

}  // namespace

std::vector<Token> tokenize(std::string_view source) { return Lexer(source).run(); }

// Names for token types in messages; operators fall back to their spelling in kOps, and any other
// type to "token".
std::string describe(T type) {
  switch (type) {
    case T::Data: return "template data / text";
    case T::VarBegin: return "begin of print statement";
    case T::VarEnd: return "end of print statement";
    case T::BlockBegin: return "begin of statement block";
    case T::BlockEnd: return "end of statement block";
    case T::Name: return "name";
    case T::String: return "string";
    case T::Integer: return "integer";
    case T::Float: return "float";
    // Eof and Error are both described as the end of the template.
    case T::Eof:
    case T::Error: return "end of template";
    default: break;
  }
  for (const Op& op : kOps)
    if (op.type == type) return op.text;
  return "token";
}

std::string describe(const Token& t) {
  // A name is described by its own text, so a message shows the actual identifier.
  if (t.type == T::Name) return t.text;
  return describe(t.type);
}

}  // namespace zandrel::tmpl::detail
