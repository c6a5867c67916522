#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace zandrel {

// The canonical lower-case hyphenated form of a UUID written in any of the
// usual ways (hyphens or none, braces, "urn:uuid:" prefix, either case);
// nullopt when the text is not a UUID.
std::optional<std::string> canonical_uuid(std::string_view text);

bool is_valid_uuid(std::string_view text);

// A random (version 4) UUID in canonical text form, from the secure source.
std::string random_uuid4();

}  // namespace zandrel
