// Conversion of JSON documents into template values (integers beyond 64
// bits included); the only translation unit of the engine that includes the
// JSON library.
#include <limits>
#include <unordered_map>
#include <nlohmann/json.hpp>

#include "utils/json_integers.hpp"
#include "template/value_impl.hpp"

namespace zandrel::tmpl {

using detail::Access;

namespace {

detail::BigInt big_digits(const std::string& digits) {
  detail::BigInt n;
  detail::BigInt::parse(digits, 10, n);
  return n;
}

// Maps decoded from one document share the text of equal keys (a list of
// records repeats the same few keys), which keeps lookups in cache.
Value from_json(const nlohmann::ordered_json& j, std::unordered_map<std::string, Value>& keys) {
  using T = nlohmann::ordered_json::value_t;
  switch (j.type()) {
    case T::null: return Value(nullptr);
    case T::boolean: return Value(j.get<bool>());
    case T::number_integer: return Value(j.get<std::int64_t>());
    case T::number_unsigned: {
      auto u = j.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Value(static_cast<std::int64_t>(u));
      return detail::Access::make_big(big_digits(std::to_string(u)));
    }
    case T::number_float: return Value(j.get<double>());
    case T::string: return Value(j.get_ref<const std::string&>());
    case T::array: {
      std::vector<Value> items;
      items.reserve(j.size());
      for (const auto& item : j) items.push_back(from_json(item, keys));
      return Value::list(std::move(items));
    }
    case T::object: {
      Value m = Value::map();
      auto& obj = Access::map(m);
      obj.entries.reserve(j.size());
      for (const auto& [k, v] : j.items()) {
        auto it = keys.find(k);
        if (it == keys.end()) it = keys.emplace(k, Value(k)).first;
        obj.set(it->second, from_json(v, keys));
      }
      return m;
    }
    case T::binary:
      // Held as they came, whatever their size (the readers keep them beyond
      // 64 bits only).
      if (zandrel::is_big_integer(j)) return detail::int_value_any_size(big_digits(zandrel::big_integer_digits(j)));
      break;
    case T::discarded: break;
  }
  return Value();
}

}  // namespace

Value::Value(const nlohmann::ordered_json& j) {
  std::unordered_map<std::string, Value> keys;
  *this = from_json(j, keys);
}

}  // namespace zandrel::tmpl
