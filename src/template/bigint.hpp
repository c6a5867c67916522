// Integers of any size for the template language, over GMP. Values that fit
// in 64 bits never come here: the engine computes those directly and takes
// this path only when a result overflows.
#pragma once

#include <gmp.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace zandrel::tmpl::detail {

class BigInt {
public:
  BigInt() { mpz_init(z_); }
  explicit BigInt(std::int64_t v) { mpz_init_set_si(z_, v); }
  BigInt(const BigInt& o) { mpz_init_set(z_, o.z_); }
  BigInt(BigInt&& o) noexcept {
    mpz_init(z_);
    mpz_swap(z_, o.z_);
  }
  BigInt& operator=(BigInt o) noexcept {
    mpz_swap(z_, o.z_);
    return *this;
  }
  ~BigInt() { mpz_clear(z_); }

  // Digits in `base` (2 to 36) with an optional leading '-', nothing else.
  static bool parse(std::string_view digits, int base, BigInt& out);
  // The integer part of a finite double, exactly.
  static BigInt from_double(double d);

  bool fits_int64() const { return mpz_fits_slong_p(z_) != 0; }
  std::int64_t to_int64() const { return mpz_get_si(z_); }
  int sign() const { return mpz_sgn(z_); }
  std::size_t bits() const { return mpz_sizeinbase(z_, 2); }
  // Decimal (or other base) digits of the magnitude, without a sign.
  std::string magnitude_text(int base = 10, bool upper = false) const;
  std::string text() const;  // decimal, with '-' when negative
  // Correctly rounded to the nearest double; false when out of its range.
  bool to_double(double& out) const;
  // -1, 0 or 1; `d` must not be NaN (infinities compare as such).
  int compare(const BigInt& o) const { return sgn(mpz_cmp(z_, o.z_)); }
  int compare(double d) const { return sgn(mpz_cmp_d(z_, d)); }

  friend BigInt operator+(const BigInt& a, const BigInt& b) { return op(mpz_add, a, b); }
  friend BigInt operator-(const BigInt& a, const BigInt& b) { return op(mpz_sub, a, b); }
  friend BigInt operator*(const BigInt& a, const BigInt& b) { return op(mpz_mul, a, b); }
  // Floor division and the remainder that goes with it (sign of `b`).
  static BigInt floordiv(const BigInt& a, const BigInt& b) { return op(mpz_fdiv_q, a, b); }
  static BigInt mod(const BigInt& a, const BigInt& b) { return op(mpz_fdiv_r, a, b); }
  static BigInt pow(const BigInt& base, unsigned long e);
  BigInt neg() const;
  BigInt abs() const;
  // a / b correctly rounded to a double; false when out of its range.
  static bool true_divide(const BigInt& a, const BigInt& b, double& out);

private:
  static int sgn(int c) { return (c > 0) - (c < 0); }
  static BigInt op(void (*f)(mpz_ptr, mpz_srcptr, mpz_srcptr), const BigInt& a, const BigInt& b) {
    BigInt r;
    f(r.z_, a.z_, b.z_);
    return r;
  }
  mpz_t z_;
};

}  // namespace zandrel::tmpl::detail
