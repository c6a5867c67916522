#include "template/bigint.hpp"

#include <cmath>

namespace zandrel::tmpl::detail {

namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return (c | 0x20) - 'a' + 10;
  return 99;
}

// `m`, a positive integer of `n` bits, times 2^`scale`, rounded once to the
// nearest double: its top 64 bits go through the 64-bit mantissa of long
// double with every lower bit (and `inexact`) folded into the last one, so
// that ties round to even as they should.
bool round_to_double(mpz_srcptr m, std::size_t n, long scale, bool inexact, double& out) {
  std::uint64_t top;
  if (n <= 64) {
    top = mpz_get_ui(m) << (64 - n);
  } else {
    mpz_t t;
    mpz_init(t);
    mpz_tdiv_q_2exp(t, m, n - 64);
    top = mpz_get_ui(t);
    mpz_clear(t);
    if (mpz_scan1(m, 0) < n - 64) inexact = true;
  }
  if (inexact) top |= 1;
  double d = static_cast<double>(static_cast<long double>(top));
  out = std::ldexp(d, static_cast<int>(static_cast<long>(n) - 64 + scale));
  return std::isfinite(out);
}

}  // namespace

bool BigInt::parse(std::string_view digits, int base, BigInt& out) {
  std::size_t i = !digits.empty() && digits[0] == '-' ? 1 : 0;
  if (i >= digits.size()) return false;
  // GMP would skip blanks inside the number: accept digits only.
  for (std::size_t k = i; k < digits.size(); ++k)
    if (digit_value(digits[k]) >= base) return false;
  return mpz_set_str(out.z_, std::string(digits).c_str(), base) == 0;
}

BigInt BigInt::from_double(double d) {
  BigInt r;
  mpz_set_d(r.z_, d);
  return r;
}

std::string BigInt::magnitude_text(int base, bool upper) const {
  mpz_t m;
  mpz_init(m);
  mpz_abs(m, z_);
  std::string s(mpz_sizeinbase(m, base) + 2, '\0');
  mpz_get_str(s.data(), upper ? -base : base, m);
  s.resize(std::char_traits<char>::length(s.c_str()));
  mpz_clear(m);
  return s;
}

std::string BigInt::text() const { return (sign() < 0 ? "-" : "") + magnitude_text(); }

bool BigInt::to_double(double& out) const {
  if (sign() == 0) {
    out = 0.0;
    return true;
  }
  BigInt m = abs();
  if (!round_to_double(m.z_, m.bits(), 0, false, out)) return false;
  if (sign() < 0) out = -out;
  return true;
}

BigInt BigInt::pow(const BigInt& base, unsigned long e) {
  BigInt r;
  mpz_pow_ui(r.z_, base.z_, e);
  return r;
}

BigInt BigInt::neg() const {
  BigInt r;
  mpz_neg(r.z_, z_);
  return r;
}

BigInt BigInt::abs() const {
  BigInt r;
  mpz_abs(r.z_, z_);
  return r;
}

bool BigInt::true_divide(const BigInt& a, const BigInt& b, double& out) {
  if (a.sign() == 0) {
    out = b.sign() < 0 ? -0.0 : 0.0;
    return true;
  }
  BigInt x = a.abs(), y = b.abs();
  // Enough quotient bits for a correct rounding, the remainder kept as one
  // more sticky bit.
  long shift = 66 + static_cast<long>(y.bits()) - static_cast<long>(x.bits());
  if (shift < 0) shift = 0;
  mpz_mul_2exp(x.z_, x.z_, static_cast<mp_bitcnt_t>(shift));
  BigInt q, r;
  mpz_tdiv_qr(q.z_, r.z_, x.z_, y.z_);
  if (!round_to_double(q.z_, q.bits(), -shift, r.sign() != 0, out)) return false;
  if ((a.sign() < 0) != (b.sign() < 0)) out = -out;
  return true;
}

}  // namespace zandrel::tmpl::detail
