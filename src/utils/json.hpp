// The program's value type for platform records, configuration and
// documents: an order-preserving JSON tree.
#pragma once
#include <nlohmann/json.hpp>

namespace zandrel {
using Json = nlohmann::ordered_json;
}
