// The table of a list of records read straight from the answer's JSON text:
// one record at a time, so a long list never becomes a whole document, and
// cells that appear in the text as they are shown stay spans of it.
#pragma once
#include <optional>
#include <string>

#include "output/table.hpp"

namespace zandrel {

// The same table as fill_table(parse_json(text), ...), or nothing when the
// text is not a list of records (or not valid JSON): the caller then parses
// it as a whole and reports what is wrong. The table takes `text` over;
// without a table it is left as it was.
std::optional<Table> table_from_json_text(std::string& text, const FieldsMap& fields_map,
                                          const std::optional<std::vector<std::string>>& fields = std::nullopt);

}  // namespace zandrel
