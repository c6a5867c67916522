// The table of a list of records read straight from the answer's JSON text:
// one record at a time, so a long list never becomes a whole document.
#pragma once
#include <optional>
#include <string_view>

#include "output/table.hpp"

namespace zandrel {

// The same table as fill_table(parse_json(text), ...), or nothing when the
// text is not a list of records (or not valid JSON): the caller then parses
// it as a whole and reports what is wrong.
std::optional<Table> table_from_json_text(std::string_view text, const FieldsMap& fields_map,
                                          const std::optional<std::vector<std::string>>& fields = std::nullopt);

}  // namespace zandrel
