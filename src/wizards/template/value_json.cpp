// Conversion of JSON documents into template values; the only translation
// unit of the engine that includes the JSON library.
#include <limits>
#include <nlohmann/json.hpp>

#include "wizards/template/value_impl.hpp"

namespace zandrel::tmpl {

using detail::Access;

// Builds a template Value from one JSON node; arrays and objects convert each of their elements
// through this same constructor, so nesting is copied to any depth.
Value::Value(const nlohmann::ordered_json& j) {
  using T = nlohmann::ordered_json::value_t;
  switch (j.type()) {
    case T::null: *this = Value(nullptr); break;
    case T::boolean: *this = Value(j.get<bool>()); break;
    case T::number_integer: *this = Value(j.get<std::int64_t>()); break;
    // An unsigned value that fits in int64 stays an integer; a larger one, such as 2^63, becomes a
    // double and may lose its low digits.
    case T::number_unsigned: {
      auto u = j.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        *this = Value(static_cast<std::int64_t>(u));
      else
        *this = Value(static_cast<double>(u));
      break;
    }
    case T::number_float: *this = Value(j.get<double>()); break;
    case T::string: *this = Value(j.get_ref<const std::string&>()); break;
    case T::array: {
      std::vector<Value> items;
      items.reserve(j.size());
      for (const auto& item : j) items.emplace_back(item);
      *this = Value::list(std::move(items));
      break;
    }
    // ordered_json keeps keys in document order, so the map's entries follow the order of the JSON
    // text; each key is set as a text Value.
    case T::object: {
      Value m = Value::map();
      auto& obj = Access::map(m);
      obj.entries.reserve(j.size());
      for (const auto& [k, v] : j.items()) obj.set(Value(k), Value(v));
      *this = std::move(m);
      break;
    }
    // Binary and discarded nodes both become the default Value.
    case T::binary:
    case T::discarded: *this = Value(); break;
  }
}

}  // namespace zandrel::tmpl
