// Text formatting as templates use it: `"%s-%03d" % (a, b)`, the `format`
// filter, and `"{}:{:>5}".format(a, b)`, following the reference
// language's rules for flags, widths, precisions and number types.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <functional>

#include "utils/text.hpp"
#include "template/value_impl.hpp"

namespace zandrel::tmpl::detail {

// Formats like vsnprintf but returns a std::string. It first tries a 256-byte stack buffer. When
// the reported length n does not fit, it sizes the string to n and formats again with a fresh
// va_list, because the first pass consumed the previous one. An encoding error, where n is
// negative, yields an empty string.
std::string cformat(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
  std::string out(static_cast<std::size_t>(n), '\0');
  va_start(ap, fmt);
  // Passing out.size() + 1 lets vsnprintf place its terminating NUL in the slot std::string keeps
  // past size(), so all n characters are written.
  std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  va_end(ap);
  return out;
}

namespace {

// Converts an unsigned value to digits in `base` with to_chars. 80 bytes covers the 64 binary
// digits of the largest uint64. The lowercase letters from to_chars are uppercased when `upper` is
// set, so 255 in base 16 gives "ff" or "FF".
std::string int_digits(std::uint64_t v, int base, bool upper) {
  char buf[80];
  auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  std::string s(buf, r.ptr);
  if (upper)
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Takes the absolute value without negating INT64_MIN directly. For v = -9223372036854775808,
// -(v+1) is 9223372036854775807, and adding one in uint64 gives 2^63. For -5 the path is 4 + 1 =
// 5.
std::uint64_t magnitude(std::int64_t v) {
  return v < 0 ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
}

// The literal form as templates print it (Value::repr() is for callers).
std::string repr_text(const Value& v) {
  std::string out;
  append_repr(out, v);
  return out;
}

// The digits of an integer's magnitude in `base`, of any size.
std::string int_magnitude(const Value& v, int base, bool upper, bool& neg) {
  // Small integers go through int_digits. Big ones (is_big) get non-decimal digits from their
  // BigInt. Decimal text comes from int_text, with its leading '-' removed when negative. `neg` is
  // set on every path.
  if (!is_big(v)) {
    std::int64_t i = v.as_int();
    neg = i < 0;
    return int_digits(magnitude(i), base, upper);
  }
  neg = big_of(v).sign() < 0;
  if (base != 10) return big_of(v).magnitude_text(base, upper);
  std::string t = int_text(v);  // with the reference's digit limit
  return neg ? t.substr(1) : t;
}

// Inserts `sep` wherever the count of remaining digits is a multiple of `every`, so groups are
// counted from the right. "1234567" with 3 gives "1,234,567", and "101101" with 4 gives "10_1101".
// The input must be digits only, with no sign.
std::string group_digits(const std::string& digits, char sep, int every) {
  std::string out;
  int n = static_cast<int>(digits.size());
  for (int i = 0; i < n; ++i) {
    if (i > 0 && (n - i) % every == 0) out += sep;
    out += digits[static_cast<std::size_t>(i)];
  }
  return out;
}

// Shortest-or-precision "general" float text: exponent form when the
// decimal point falls outside (-4, threshold].
std::string general_float(double x, int precision, bool add_dot_0, bool alt, bool upper) {
  // A non-positive precision means one significant digit.
  if (precision <= 0) precision = 1;
  // %e with precision-1 fraction digits gives exactly `precision` significant digits, already
  // rounded. For x = 1234.5 and precision 3 this gives "1.23e+03", so digits = "123" and exp10 =
  // 3.
  std::string s = cformat("%.*e", precision - 1, x);
  bool neg = s[0] == '-';
  if (neg) s.erase(0, 1);
  std::size_t epos = s.find('e');
  std::string mant = s.substr(0, epos);
  int exp10 = std::atoi(s.c_str() + epos + 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  // Without alt, trailing zeros are dropped but one digit always remains, so "1.00e+00" leaves
  // digits "1".
  if (!alt)
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // decpt is where the decimal point sits after the first digit. For 1.23e+03 it is 4.
  int decpt = exp10 + 1;
  // With add_dot_0 the exponent form starts one place earlier. For precision 3 and 123.0, decpt 3
  // exceeds threshold 2, giving "1.23e+02". With add_dot_0 off the threshold is 3 and the result
  // is "123".
  int threshold = add_dot_0 ? precision - 1 : precision;
  std::string out;
  if (decpt <= -4 || decpt > threshold) {
    out = digits.substr(0, 1);
    if (digits.size() > 1 || alt) out += "." + digits.substr(1);
    char eb[16];
    // The exponent is written with an explicit sign and at least two digits, so exp10 = -5 gives
    // "e-05".
    std::snprintf(eb, sizeof eb, "%c%c%02d", upper ? 'E' : 'e', exp10 < 0 ? '-' : '+', std::abs(exp10));
    out += eb;
  } else if (decpt <= 0) {
    // Leading zeros after "0." come from a non-positive decpt. Digits "123" with decpt -2 give
    // "0.00123".
    out = "0." + std::string(static_cast<std::size_t>(-decpt), '0') + digits;
  } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
    // All digits fall before the point and are padded with zeros. Digits "12" with decpt 4 give
    // "1200", plus ".0" when add_dot_0.
    out = digits + std::string(static_cast<std::size_t>(decpt) - digits.size(), '0');
    if (add_dot_0) out += ".0";
    else if (alt) out += ".";
  } else {
    // The point falls inside the digits. "12345" with decpt 2 gives "12.345".
    out = digits.substr(0, static_cast<std::size_t>(decpt)) + "." + digits.substr(static_cast<std::size_t>(decpt));
  }
  return neg ? "-" + out : out;
}

// A parsed format specification. Width and precision of -1 mean absent. A zero align, sign,
// grouping or type means absent. The fill is a code point, so it may be non-ASCII.
struct Spec {
  char32_t fill = U' ';
  char align = 0;
  char sign = 0;
  bool alt = false;
  bool zero = false;
  std::int64_t width = -1;
  char grouping = 0;
  std::int64_t precision = -1;
  char type = 0;
};

// Parses [[fill]align][sign][z][#][0][width][grouping][.precision][type] over code points. A fill
// is recognised only when the second code point is an alignment character, so "*^10" gives fill
// '*', align '^' and width 10. Any text after the type character fails.
Spec parse_spec(const std::string& spec) {
  Spec s;
  std::u32string u = to_u32(spec);
  std::size_t i = 0;
  auto is_align = [](char32_t c) { return c == '<' || c == '>' || c == '=' || c == '^'; };
  if (u.size() >= 2 && is_align(u[1])) {
    s.fill = u[0];
    s.align = static_cast<char>(u[1]);
    i = 2;
  } else if (!u.empty() && is_align(u[0])) {
    s.align = static_cast<char>(u[0]);
    i = 1;
  }
  if (i < u.size() && (u[i] == '+' || u[i] == '-' || u[i] == ' ')) s.sign = static_cast<char>(u[i++]);
  // 'z' is accepted and skipped; nothing in Spec records it.
  if (i < u.size() && u[i] == 'z') ++i;
  if (i < u.size() && u[i] == '#') {
    s.alt = true;
    ++i;
  }
  if (i < u.size() && u[i] == '0') {
    s.zero = true;
    ++i;
  }
  std::int64_t w = 0;
  bool has_w = false;
  while (i < u.size() && u[i] >= '0' && u[i] <= '9') {
    w = w * 10 + (u[i++] - '0');
    has_w = true;
    // The limit is checked after each digit, so the accumulator stays far below int64 overflow.
    if (w > 100000) fail("Too many decimal digits in format string");
  }
  if (has_w) s.width = w;
  if (i < u.size() && (u[i] == ',' || u[i] == '_')) s.grouping = static_cast<char>(u[i++]);
  if (i < u.size() && u[i] == '.') {
    ++i;
    std::int64_t p = 0;
    bool has_p = false;
    while (i < u.size() && u[i] >= '0' && u[i] <= '9') {
      p = p * 10 + (u[i++] - '0');
      has_p = true;
      if (p > 100000) fail("Too many decimal digits in format string");
    }
    // A '.' with no digits after it fails rather than meaning precision 0.
    if (!has_p) fail("Format specifier missing precision");
    s.precision = p;
  }
  if (i < u.size()) s.type = static_cast<char>(u[i++]);
  if (i < u.size()) fail("Invalid format specifier");
  return s;
}

// Pads sign_prefix + body up to s.width, counting code points with u8_len. The zero flag without
// an explicit align switches the fill to '0'. Unless the default is '<', it also uses '=' so zeros
// go between sign and digits: "-5" at width 5 gives "-0005". Centering puts the odd fill on the
// right, so n = 3 gives 1 left and 2 right.
std::string pad(const std::string& sign_prefix, const std::string& body, const Spec& s, char default_align) {
  char align = s.align ? s.align : default_align;
  char32_t fill = s.fill;
  if (s.zero && !s.align) {
    fill = U'0';
    align = default_align == '<' ? '<' : '=';
  }
  std::int64_t len = static_cast<std::int64_t>(u8_len(sign_prefix) + u8_len(body));
  // An absent width (-1) or one no larger than the text returns it unpadded.
  if (s.width <= len) return sign_prefix + body;
  std::int64_t n = s.width - len;
  std::string f;
  append_utf8(f, fill);
  auto rep = [&](std::int64_t k) {
    std::string out;
    for (std::int64_t i = 0; i < k; ++i) out += f;
    return out;
  };
  switch (align) {
    case '<': return sign_prefix + body + rep(n);
    case '^': return rep(n / 2) + sign_prefix + body + rep(n - n / 2);
    case '=': return sign_prefix + rep(n) + body;
    default: return rep(n) + sign_prefix + body;
  }
}

// Negative values always get '-'. Others get '+' or ' ' according to the sign flag, otherwise
// nothing.
std::string sign_of(bool neg, char sign) {
  if (neg) return "-";
  if (sign == '+') return "+";
  if (sign == ' ') return " ";
  return "";
}

// Formats the absolute value `a` and re-adds the sign through pad, so '=' and zero fill land after
// the sign. signbit makes -0.0 print with '-', while NaN never does. tname only feeds the error
// message.
std::string format_float_spec(double x, const Spec& s, const std::string& tname) {
  char type = s.type ? s.type : 0;
  bool upper = type == 'E' || type == 'F' || type == 'G';
  bool neg = std::signbit(x) && !std::isnan(x);
  double a = std::fabs(x);
  std::string body;
  // Infinity and NaN ignore precision; they are uppercased for E, F and G, and '%' still appends
  // its percent sign.
  if (std::isinf(a) || std::isnan(a)) {
    body = std::isnan(a) ? "nan" : "inf";
    if (upper) body = std::isnan(a) ? "NAN" : "INF";
    if (type == '%') body += "%";
  } else {
    int p = s.precision < 0 ? 6 : static_cast<int>(s.precision);
    switch (type) {
      case 'f':
      case 'F': body = s.alt ? cformat("%#.*f", p, a) : cformat("%.*f", p, a); break;
      case 'e': body = s.alt ? cformat("%#.*e", p, a) : cformat("%.*e", p, a); break;
      case 'E': body = s.alt ? cformat("%#.*E", p, a) : cformat("%.*E", p, a); break;
      // Percent multiplies by 100 and uses fixed notation, so 0.256 with ".1%" gives "25.6%".
      case '%': body = (s.alt ? cformat("%#.*f", p, a * 100) : cformat("%.*f", p, a * 100)) + "%"; break;
      case 'g':
      case 'G':
      case 'n': body = general_float(a, p == 0 ? 1 : p, false, s.alt, upper); break;
      case 0:
        // With no type and no precision the text comes from float_repr. With a precision, the
        // general form uses add_dot_0, so integral results keep ".0".
        body = s.precision < 0 ? float_repr(a) : general_float(a, p == 0 ? 1 : p, true, s.alt, false);
        break;
      default: fail("Unknown format code '" + std::string(1, type) + "' for object of type '" + tname + "'");
    }
  }
  // Grouping covers only the leading run of digits, stopping at '.', 'e' or '%', so "1234567.5"
  // becomes "1,234,567.5".
  if (s.grouping && (std::isfinite(a))) {
    std::size_t end = body.find_first_not_of("0123456789");
    if (end == std::string::npos) end = body.size();
    body = group_digits(body.substr(0, end), s.grouping, 3) + body.substr(end);
  }
  return pad(sign_of(neg, s.sign), body, s, '>');
}

// Applies the format mini-language to one value, with rules for strings, integers/bools and
// floats. An empty spec, as in "{}" or "{:}", uses to_str. A non-empty spec on any other kind
// fails.
std::string format_value(const Value& v, const std::string& spec_text) {
  if (spec_text.empty()) return to_str(v);
  Spec s = parse_spec(spec_text);
  switch (v.kind()) {
    case K::String: {
      if (s.type && s.type != 's')
        fail("Unknown format code '" + std::string(1, s.type) + "' for object of type 'str'");
      if (s.sign) fail("Sign not allowed in string format specifier");
      if (s.align == '=') fail("'=' alignment not allowed in string format specifier");
      std::string body = sv(v);
      // Precision truncates a string to that many code points, not bytes.
      if (s.precision >= 0) {
        std::u32string u = to_u32(body);
        if (static_cast<std::int64_t>(u.size()) > s.precision) body = to_utf8(u.substr(0, static_cast<std::size_t>(s.precision)));
      }
      return pad("", body, s, '<');
    }
    case K::Int:
    case K::Bool: {
      char t = s.type;
      // Float presentation types format the integer through as_float.
      if (t == 'e' || t == 'E' || t == 'f' || t == 'F' || t == 'g' || t == 'G' || t == '%')
        return format_float_spec(v.as_float(), s, "int");
      if (s.precision >= 0) fail("Precision not allowed in integer format specifier");
      std::string body, prefix;
      bool neg = false;
      switch (t) {
        case 0:
        case 'd':
        case 'n': body = int_magnitude(v, 10, false, neg); break;
        case 'b': body = int_magnitude(v, 2, false, neg); prefix = s.alt ? "0b" : ""; break;
        case 'o': body = int_magnitude(v, 8, false, neg); prefix = s.alt ? "0o" : ""; break;
        case 'x': body = int_magnitude(v, 16, false, neg); prefix = s.alt ? "0x" : ""; break;
        case 'X': body = int_magnitude(v, 16, true, neg); prefix = s.alt ? "0X" : ""; break;
        case 'c': {
          if (s.sign) fail("Sign not allowed with integer format specifier 'c'");
          std::string ch;
          // 'c' turns the integer into a code point. small_int is given the overflow message for
          // values it cannot convert.
          append_utf8(ch, static_cast<char32_t>(small_int(v, "Python int too large to convert to C long")));
          return pad("", ch, s, '>');
        }
        default: fail("Unknown format code '" + std::string(1, t) + "' for object of type 'int'");
      }
      // Grouping uses 4 digits for binary, octal and hex and 3 for decimal. 65535 with "_b" gives
      // "1111_1111_1111_1111".
      if (s.grouping) body = group_digits(body, s.grouping, (t == 'b' || t == 'o' || t == 'x' || t == 'X') ? 4 : 3);
      // The base prefix joins the sign, so zero padding goes after it. -255 with "#08x" becomes
      // "-0x" + "000" + "ff" = "-0x000ff".
      return pad(sign_of(neg, s.sign) + prefix, body, s, '>');
    }
    case K::Float: return format_float_spec(Access::f(v), s, "float");
    default: fail("unsupported format string passed to " + type_name(v) + ".__format__");
  }
}

}  // namespace

// Implements the printf-style % operator. A tuple supplies positional arguments. Any other value
// is the single positional argument, and for Map, List or Undefined it is also the mapping for
// "%(name)" keys. Every '*' width, '*' precision and unkeyed conversion consumes positionals in
// order through take().
std::string printf_format(const std::string& fmt, const Value& args) {
  std::vector<Value> positional;
  const Value* mapping = nullptr;
  if (is_tuple(args)) {
    positional = items(args);
  } else {
    positional.push_back(args);
    // Anything indexable (maps, lists, undefined values) counts as a
    // mapping of named arguments, so unused positions are no error.
    if (args.kind() == K::Map || args.kind() == K::List || args.kind() == K::Undefined) mapping = &args;
  }
  std::size_t next = 0;
  bool used_mapping = false;
  // Returns the next positional argument and fails once they run out.
  auto take = [&]() -> const Value& {
    if (next >= positional.size()) fail("not enough arguments for format string");
    return positional[next++];
  };
  std::string out;
  std::size_t i = 0;
  while (i < fmt.size()) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    if (i >= fmt.size()) fail("incomplete format");
    if (fmt[i] == '%') {  // only a bare "%%" is a literal percent sign
      out += '%';
      ++i;
      continue;
    }
    const Value* arg = nullptr;
    Value keyed;
    if (fmt[i] == '(') {
      // Only a Map is looked up by key; List and Undefined mappings fail with their own messages.
      if (!mapping) fail("format requires a mapping");
      if (mapping->kind() == K::List) fail("list indices must be integers or slices, not str");
      if (mapping->kind() == K::Undefined) fail_undefined(*mapping);
      // The key ends at the matching ')', counting nested parentheses, so "%(a(b))s" has key
      // "a(b)".
      int depth = 1;
      std::size_t k = ++i;
      while (i < fmt.size() && depth) {
        if (fmt[i] == '(') ++depth;
        if (fmt[i] == ')') --depth;
        ++i;
      }
      if (depth) fail("incomplete format key");
      // i now sits one past the closing ')', so the key spans from k up to i-2.
      std::string key = fmt.substr(k, i - 1 - k);
      const Value* v = Access::map(*mapping).find(std::string_view(key));
      if (!v) fail("KeyError: " + quoted_literal(key));
      keyed = *v;
      arg = &keyed;
      used_mapping = true;
    }
    // Flags may repeat in any order; the loop stops at the first non-flag character.
    bool left = false, plus = false, space = false, alt = false, zero = false;
    for (; i < fmt.size(); ++i) {
      char f = fmt[i];
      if (f == '-') left = true;
      else if (f == '+') plus = true;
      else if (f == ' ') space = true;
      else if (f == '#') alt = true;
      else if (f == '0') zero = true;
      else break;
    }
    std::int64_t width = -1, prec = -1;
    if (i < fmt.size() && fmt[i] == '*') {
      const Value& w = take();
      if (w.kind() != K::Int && w.kind() != K::Bool) fail("* wants int");
      width = small_int(w);
      // A negative '*' width means left-justify, using its magnitude as the width.
      if (width < 0) {
        left = true;
        width = -width;
      }
      ++i;
    } else {
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') width = (width < 0 ? 0 : width) * 10 + (fmt[i++] - '0');
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      prec = 0;
      if (i < fmt.size() && fmt[i] == '*') {
        const Value& pv = take();
        if (pv.kind() != K::Int && pv.kind() != K::Bool) fail("* wants int");
        prec = small_int(pv);
        ++i;
      } else {
        while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') prec = prec * 10 + (fmt[i++] - '0');
      }
    }
    // Width and precision are both passed to check_size against kMaxText, including -1 when they
    // are absent.
    check_size(static_cast<double>(width), kMaxText);
    check_size(static_cast<double>(prec), kMaxText);
    while (i < fmt.size() && (fmt[i] == 'h' || fmt[i] == 'l' || fmt[i] == 'L')) ++i;
    if (i >= fmt.size()) fail("incomplete format");
    char type = fmt[i++];
    // A keyed argument replaces taking a positional; '*' values were already taken above.
    if (!arg) arg = &take();
    const Value& v = *arg;
    std::string body;
    std::string sign;
    bool numeric = false;
    switch (type) {
      case 's': body = to_str(v); break;
      case 'r':
      case 'a': body = repr_text(v); break;
      case 'c':
        if (v.kind() == K::Int || v.kind() == K::Bool) {
          append_utf8(body, static_cast<char32_t>(small_int(v, "%c arg not in range(0x110000)")));
        } else if (v.kind() == K::String && u8_len(sv(v)) == 1) {
          body = sv(v);
        } else {
          fail("%c requires int or char");
        }
        break;
      case 'd':
      case 'i':
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        Value n;
        if (v.kind() == K::Undefined) fail_undefined(v);
        if (v.kind() == K::Int || v.kind() == K::Bool) {
          n = v;
        } else if (v.kind() == K::Float && (type == 'd' || type == 'i' || type == 'u')) {
          double d = Access::f(v);
          if (!std::isfinite(d)) fail(std::string("cannot convert float ") + (std::isnan(d) ? "NaN" : "infinity") + " to integer");
          // Finite floats are truncated toward zero for d, i and u, so 3.9 gives 3 and -3.9 gives
          // -3. Magnitudes of 9.2e18 and above go through BigInt::from_double, since they may
          // exceed int64.
          n = std::fabs(d) < 9.2e18 ? Value(static_cast<std::int64_t>(std::trunc(d))) : int_value(BigInt::from_double(d));
        } else if (type == 'd' || type == 'i' || type == 'u') {
          fail(std::string("%") + type + " format: a real number is required, not " + type_name(v));
        } else {
          fail(std::string("%") + type + " format: an integer is required, not " + type_name(v));
        }
        numeric = true;
        int base = (type == 'o') ? 8 : (type == 'x' || type == 'X') ? 16 : 10;
        bool neg = false;
        body = int_magnitude(n, base, type == 'X', neg);
        // Precision on integers is a minimum digit count, with the sign outside it, so "%.4d" % -7
        // gives "-0007".
        if (prec >= 0 && static_cast<std::int64_t>(body.size()) < prec)
          body = std::string(static_cast<std::size_t>(prec) - body.size(), '0') + body;
        sign = neg ? "-" : plus ? "+" : space ? " " : "";
        // Base prefixes are appended to the sign, so zero padding lands after "0x".
        if (alt && base == 8) sign += "0o";
        if (alt && base == 16) sign += type == 'X' ? "0X" : "0x";
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G': {
        if (v.kind() == K::Undefined) fail_undefined(v);
        if (!is_num(v)) fail("must be real number, not " + type_name(v));
        double d = v.as_float();
        numeric = true;
        // Builds a printf format such as "%#.*e" at run time, overwriting from index 1. The
        // longest form is 6 characters plus NUL, which fits in 8.
        char cf[8] = "%.*";
        std::size_t k = 1;
        if (alt) cf[k++] = '#';
        cf[k++] = '.';
        cf[k++] = '*';
        cf[k++] = type;
        cf[k] = '\0';
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        // Formats the absolute value, so the sign is handled the same way as for integers.
        body = cformat(cf, static_cast<int>(prec < 0 ? 6 : prec), std::fabs(d));
#pragma GCC diagnostic pop
        // NaN is spelled explicitly, in uppercase for E, F and G.
        if (std::isnan(d)) body = (type == 'E' || type == 'F' || type == 'G') ? "NAN" : "nan";
        bool neg = std::signbit(d) && !std::isnan(d);
        sign = neg ? "-" : plus ? "+" : space ? " " : "";
        // Infinity and NaN are padded with spaces even under the '0' flag.
        if (!std::isfinite(d)) zero = false;
        break;
      }
      default: {
        char buf[128];
        // The reported index is that of the conversion character, since i has already moved past
        // it.
        std::snprintf(buf, sizeof buf, "unsupported format character '%c' (0x%x) at index %zu", type,
                      static_cast<unsigned>(static_cast<unsigned char>(type)), i - 1);
        fail(buf);
      }
    }
    // Precision truncates only s, r and a results, counting code points.
    if (!numeric && prec >= 0 && (type == 's' || type == 'r' || type == 'a')) {
      std::u32string u = to_u32(body);
      if (static_cast<std::int64_t>(u.size()) > prec) body = to_utf8(u.substr(0, static_cast<std::size_t>(prec)));
    }
    // Width counts code points, so multibyte text pads correctly.
    std::int64_t len = static_cast<std::int64_t>(u8_len(sign) + u8_len(body));
    if (width > len) {
      std::size_t n = static_cast<std::size_t>(width - len);
      if (left)
        out += sign + body + std::string(n, ' ');
      else if (zero && numeric)
        out += sign + std::string(n, '0') + body;
      else
        out += std::string(n, ' ') + sign + body;
    } else {
      out += sign + body;
    }
  }
  // Leftover positionals fail only when no mapping was supplied or used.
  if (!used_mapping && !mapping && next < positional.size())
    fail("not all arguments converted during string formatting");
  return out;
}

// Implements str.format. It copies literal text, turns "{{" and "}}" into single braces, and
// replaces each field through the field lambda. numbering records whether automatic ({}) or manual
// ({0}) indices are in use; mixing them fails. Nested fields inside a field are resolved and
// spliced into its text before the field itself is formatted.
std::string str_format(const std::string& fmt, const CallArgs& args) {
  std::string out;
  std::size_t auto_index = 0;
  int numbering = 0;  // 1 automatic, 2 manual
  std::size_t i = 0;
  // Resolves the name, then any attribute or index chain, then the conversion, and hands the value
  // and spec to format_value.
  std::function<std::string(const std::string&)> field = [&](const std::string& text) -> std::string {
    // text: name[!conv][:spec]
    std::size_t k = 0;
    while (k < text.size() && text[k] != '!' && text[k] != ':' && text[k] != '.' && text[k] != '[') ++k;
    std::string first = text.substr(0, k);
    Value v;
    // Empty or all-digit names are positional; anything else is looked up as a keyword through
    // args.kwarg.
    if (first.empty() || std::all_of(first.begin(), first.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      std::size_t idx;
      if (first.empty()) {
        if (numbering == 2) fail("cannot switch from manual field specification to automatic field numbering");
        numbering = 1;
        idx = auto_index++;
      } else {
        if (numbering == 1) fail("cannot switch from automatic field numbering to manual field specification");
        numbering = 2;
        idx = static_cast<std::size_t>(std::stoull(first));
      }
      if (idx >= args.args.size())
        fail("Replacement index " + std::to_string(idx) + " out of range for positional args tuple");
      v = args.args[idx];
    } else {
      const Value* kw = args.kwarg(first);
      if (!kw) fail("KeyError: " + quoted_literal(first));
      v = *kw;
    }
    // Walks accessors such as "{0.user[2]}": ".name" goes through getattr and "[key]" through
    // getitem. An Undefined result fails at once.
    while (k < text.size() && (text[k] == '.' || text[k] == '[')) {
      if (text[k] == '.') {
        std::size_t e = k + 1;
        while (e < text.size() && text[e] != '.' && text[e] != '[' && text[e] != '!' && text[e] != ':') ++e;
        std::string attr = text.substr(k + 1, e - k - 1);
        v = getattr(v, attr);
        if (v.kind() == K::Undefined) fail(undefined_message(v));
        k = e;
      } else {
        std::size_t e = text.find(']', k);
        if (e == std::string::npos) fail("Missing ']' in format string");
        std::string key = text.substr(k + 1, e - k - 1);
        bool digits = !key.empty() && std::all_of(key.begin(), key.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
        // An all-digit key indexes with an integer and any other key with a string, so "[2]" uses
        // 2 and "[a]" uses "a".
        v = digits ? getitem(v, Value(static_cast<std::int64_t>(std::stoll(key)))) : getitem(v, Value(key));
        if (v.kind() == K::Undefined) fail("KeyError: " + quoted_literal(key));
        k = e + 1;
      }
    }
    char conv = 0;
    if (k < text.size() && text[k] == '!') {
      if (k + 1 >= text.size()) fail("end of string while looking for conversion specifier");
      conv = text[k + 1];
      k += 2;
      if (conv != 'r' && conv != 's' && conv != 'a') fail(std::string("Unknown conversion specifier ") + conv);
    }
    std::string spec;
    if (k < text.size()) {
      // After the name and conversion only ':' may follow. The spec is everything after it,
      // including any further colons.
      if (text[k] != ':') fail("expected ':' after conversion specifier");
      spec = text.substr(k + 1);
    }
    // Conversions run before formatting, so "{!r:>10}" pads the repr as a string.
    if (conv == 'r' || conv == 'a') v = Value(repr_text(v));
    if (conv == 's') v = Value(to_str(v));
    return format_value(v, spec);
  };
  while (i < fmt.size()) {
    char c = fmt[i];
    if (c == '{') {
      if (i + 1 < fmt.size() && fmt[i + 1] == '{') {
        out += '{';
        i += 2;
        continue;
      }
      // Scans to the matching '}', counting nested braces. `text` collects the field without its
      // outer braces.
      int depth = 1;
      std::size_t k = i + 1;
      std::string text;
      while (k < fmt.size() && depth) {
        if (fmt[k] == '{') ++depth;
        if (fmt[k] == '}' && --depth == 0) break;
        text += fmt[k++];
      }
      if (depth) fail("expected '}' before end of string");
      // Nested fields inside a format field, as in "{:>{width}}".
      std::string resolved;
      // Each nested "{...}" ends at the first '}' after it and is replaced by its formatted
      // result. "{:>{w}}" with w = 6 becomes ":>6" before the outer field is formatted.
      for (std::size_t j = 0; j < text.size(); ++j) {
        if (text[j] == '{') {
          std::size_t e = text.find('}', j);
          if (e == std::string::npos) fail("unmatched '{' in format spec");
          resolved += field(text.substr(j + 1, e - j - 1));
          j = e;
        } else {
          resolved += text[j];
        }
      }
      out += field(resolved);
      // k is at the field's closing brace.
      i = k + 1;
    } else if (c == '}') {
      if (i + 1 < fmt.size() && fmt[i + 1] == '}') {
        out += '}';
        i += 2;
        continue;
      }
      // A '}' that is not doubled and not closing a field fails.
      fail("Single '}' encountered in format string");
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

}  // namespace zandrel::tmpl::detail
