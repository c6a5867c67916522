// Name-based UUIDs of version 5 (SHA-1): the same identifiers as every
// RFC 4122 implementation gives for the same namespace and name.
#pragma once
#include <string>
#include <string_view>

namespace zandrel {

// `ns` is a UUID in any of the usual spellings; throws ValueError when it is
// not one. The result is lower-case and hyphenated.
std::string uuid5(std::string_view ns, std::string_view name);

}  // namespace zandrel
