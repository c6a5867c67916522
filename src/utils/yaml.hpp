// YAML for plain data (mappings, lists, strings, numbers, booleans, null),
// read into and written from the order-preserving Json tree.
#pragma once
#include <string>
#include <string_view>

#include "utils/json.hpp"

namespace zandrel {

// Parses one YAML document. Scalars resolve the way the widely used YAML 1.1
// readers do (yes/no/on/off are booleans, 0x1f is an integer, "1.5" a float).
// An empty document gives null. Throws ValueError("...line N...") on bad
// input and on language-specific tags.
Json yaml_load(std::string_view text);

struct YamlDumpOptions {
  bool sort_keys = false;
};

// Block-style YAML: sequences indented two blanks below their parent, items
// written as "- ", strings quoted only when a reader would take them for
// something else. Empty collections are written inline ("{}", "[]").
std::string yaml_dump(const Json& value, const YamlDumpOptions& opts = {});

// How a plain (unquoted) scalar would be read: null, bool, int, float or
// string.
Json yaml_resolve_plain(std::string_view text);

// True when `s` must be quoted to be read back as the same string.
bool yaml_needs_quotes(std::string_view s);

// A string as yaml_dump writes it: plain, single- or double-quoted.
std::string yaml_string_scalar(std::string_view s);

}  // namespace zandrel
