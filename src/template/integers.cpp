// Integer values of any size: 64 bits in the value itself, anything larger
// in an arbitrary-precision integer, as the reference language's `int`.
#include <cmath>
#include <string>

#include "template/value_impl.hpp"

namespace zandrel::tmpl::detail {

BigInt to_big(const Value& v) {
  if (is_big(v)) return big_of(v);
  return BigInt(v.as_int());
}

Value int_value(BigInt n) {
  if (n.fits_int64()) return Value(n.to_int64());
  if (n.bits() > kMaxIntBits) fail("result too large: more than " + std::to_string(kMaxIntBits) + " bits");
  return Access::make_big(std::move(n));
}

Value int_value_any_size(BigInt n) {
  if (n.fits_int64()) return Value(n.to_int64());
  return Access::make_big(std::move(n));
}

std::int64_t small_int(const Value& v, const char* overflow) {
  if (is_big(v)) fail(overflow);
  return v.as_int();
}

namespace {
[[noreturn]] void fail_digits(const char* what) {
  fail(std::string("Exceeds the limit (") + std::to_string(kMaxIntDigits) + " digits) for integer string conversion" +
       what + "; use sys.set_int_max_str_digits() to increase the limit");
}
}  // namespace

namespace {
thread_local bool any_digits = false;
}  // namespace

AnyIntDigits::AnyIntDigits() : outer(!any_digits) { any_digits = true; }
AnyIntDigits::~AnyIntDigits() {
  if (outer) any_digits = false;
}

std::string int_text(const Value& v) {
  if (!is_big(v)) return std::to_string(v.as_int());
  const BigInt& n = big_of(v);
  if (any_digits) return n.text();
  // The digit count of 2^bits is bits * log10(2) (+1): refuse without
  // converting when it is clearly over, and check exactly near the limit.
  if (static_cast<double>(n.bits()) * 0.30103 > static_cast<double>(kMaxIntDigits) + 1) fail_digits("");
  std::string s = n.text();
  if (s.size() - (n.sign() < 0) > kMaxIntDigits) fail_digits("");
  return s;
}

double int_to_double(const Value& v) {
  if (!is_big(v)) return static_cast<double>(v.as_int());
  double d;
  if (!big_of(v).to_double(d)) fail("int too large to convert to float");
  return d;
}

bool parse_int_digits(std::string_view digits, int base, Value& out) {
  std::size_t n = digits.size() - (!digits.empty() && digits[0] == '-');
  // Bases that are powers of two have no limit in the reference.
  if (n > kMaxIntDigits && (base & (base - 1)) != 0)
    fail_digits((": value has " + std::to_string(n) + " digits").c_str());
  BigInt b;
  if (!BigInt::parse(digits, base, b)) return false;
  out = int_value(std::move(b));
  return true;
}

}  // namespace zandrel::tmpl::detail
