// Binding the arguments of built-in filters, tests, globals and methods.
#pragma once

#include <array>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "utils/text.hpp"
#include "template/value_impl.hpp"

namespace zandrel::tmpl::detail {

// ---- argument binding ----

// Binds positional and keyword arguments to the parameter names of a
// filter or method, as a call in the reference language would. `leading`
// counts the parameters before the named ones, for the reference's
// messages: the filtered value, and the context that some filters take.
class Params {
public:
  static constexpr std::size_t kMax = 6;
  Params(const char* fn, const CallArgs& a, std::initializer_list<const char*> names, std::size_t required = 0,
         std::size_t leading = 1) {
    std::size_t n = names.size();
    if (n > kMax) throw std::logic_error("too many filter parameters");
    const char* const* nm = names.begin();
    std::size_t shift = leading;
    if (a.args.size() > n) {
      std::size_t lo = required + shift, hi = n + shift;
      std::string range = lo == hi ? std::to_string(hi) : "from " + std::to_string(lo) + " to " + std::to_string(hi);
      fail(std::string(fn) + "() takes " + range + " positional argument" + (hi == 1 ? "" : "s") + " but " +
           std::to_string(a.args.size() + shift) + (a.args.size() + shift == 1 ? " was" : " were") + " given");
    }
    for (std::size_t i = 0; i < a.args.size(); ++i) vals_[i] = &a.args[i];
    for (const auto& [k, v] : a.kwargs) {
      std::size_t idx = 0;
      while (idx < n && k != nm[idx]) ++idx;
      if (idx == n) fail(std::string(fn) + "() got an unexpected keyword argument " + quoted_literal(k));
      if (vals_[idx]) fail(std::string(fn) + "() got multiple values for argument " + quoted_literal(k));
      vals_[idx] = &v;
    }
    for (std::size_t i = 0; i < required; ++i)
      if (!vals_[i]) fail(std::string(fn) + "() missing 1 required positional argument: " + quoted_literal(nm[i]));
  }
  const Value* operator[](std::size_t i) const { return vals_[i]; }
  bool has(std::size_t i) const { return vals_[i] && vals_[i]->kind() != K::None; }
  const Value& get(std::size_t i, const Value& def) const { return vals_[i] ? *vals_[i] : def; }
  bool flag(std::size_t i, bool def = false) const { return vals_[i] ? vals_[i]->truthy() : def; }

private:
  std::array<const Value*, kMax> vals_{};
};

inline std::int64_t int_arg(const Value& v) {
  if (v.kind() == K::Int || v.kind() == K::Bool) return small_int(v);
  if (v.kind() == K::Undefined) fail_undefined(v);
  fail("'" + type_name(v) + "' object cannot be interpreted as an integer");
}

}  // namespace zandrel::tmpl::detail
