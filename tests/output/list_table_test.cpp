// Rows read straight from a list's JSON text against the rows of the parsed
// document: the same cells for every kind of value, or no answer at all.
#include <gtest/gtest.h>

#include "output/list_table.hpp"
#include "run_cli.hpp"
#include "utils/errors.hpp"
#include "utils/json_read.hpp"
#include "utils/yaml.hpp"

using namespace zandrel;

namespace {

FieldsMap columns() {
  return {{"UUID", "uuid"},
          {"Name", "name"},
          {"Value", "value"},
          {"Upper", "Upper"},
          {"Maybe", OptionalField{"value"}},
          {"Joined", FieldFn([](const Json& r) { return r.contains("name") ? cell_text(r["name"]) + "!" : "-"; })}};
}

}  // namespace

TEST(ListTable, SameRowsAsTheParsedDocument) {
  const char* lists[] = {
      R"([{"uuid": "u1", "name": "plain", "value": 1}, {"uuid": "u2", "name": "other", "value": -7}])",
      // Every kind of value: strings with escapes and other scripts, numbers
      // of every form, booleans, null, nested lists and mappings.
      R"([{"uuid":"a","name":"tab\there \"q\" \u00e9\ud83d\ude00","value":"Stra\u00dfe"},
          {"uuid":"b","name":"Straße ✓","value":1.5},{"uuid":"c","value":1e5},{"uuid":"d","value":-0},
          {"uuid":"e","value":0},{"uuid":"f","value":123456789012345678},{"uuid":"g","value":18446744073709551615},
          {"uuid":"h","value":-9223372036854775808},{"uuid":"i","value":99999999999999999999},
          {"uuid":"j","value":true},{"uuid":"k","value":false},{"uuid":"l","value":null},
          {"uuid":"m","value":[1,"two",{"three":[3.0]}]},{"uuid":"n","value":{"k":"v","n":null,"l":[]}},
          {"uuid":"o","value":"]}[{\"\\"},{"uuid":"p","value":0.1},{"uuid":"q","value":-2.5E-3}])",
      // Missing and repeated keys, keys in other cases, empty records.
      R"([{"uuid":"1","name":"first","name":"second","Upper":"U","upper":"l"},{},{"value":"only"}])",
      R"([{"name":"no uuid in the first record"},{"uuid":"x","name":"y"}])",
      " \n[ ]\t",
      "[]",
  };
  for (const char* text : lists) {
    for (const auto& fields : {std::optional<std::vector<std::string>>{}, std::optional<std::vector<std::string>>{{"name", "VALUE"}}}) {
      std::string kept = text;
      std::optional<Table> quick = table_from_json_text(kept, columns(), fields);
      ASSERT_TRUE(quick.has_value()) << text;
      Table full = fill_table(parse_json(text), columns(), fields);
      EXPECT_EQ(quick->titles, full.titles) << text;
      EXPECT_EQ(quick->rows(), full.rows()) << text;
    }
  }
}

// Integers of any length are cells with every digit, from the quick reader
// and from the parsed document alike (never a rounded float).
TEST(ListTable, LongIntegersKeepEveryDigit) {
  const std::string text =
      R"([{"uuid":"a","value":123456789012345678901234567890},{"uuid":"b","value":-98765432109876543210},)"
      R"({"uuid":"c","value":[99999999999999999999]}])";
  std::string kept = text;
  std::optional<Table> quick = table_from_json_text(kept, columns());
  ASSERT_TRUE(quick.has_value());
  Table full = fill_table(parse_json(text), columns());
  EXPECT_EQ(quick->rows(), full.rows());
  EXPECT_EQ(full.rows()[0][2], "123456789012345678901234567890");
  EXPECT_EQ(full.rows()[1][2], "-98765432109876543210");
  EXPECT_EQ(full.rows()[2][2], "[99999999999999999999]");
}

TEST(ListTable, LeavesEverythingElseToTheFullReader) {
  const char* texts[] = {
      "",  "{}", "[1, 2]", "[\"a\"]", "[{\"a\": 1}, 2]", "[{\"a\": 1}", "[{\"a\": 1}] x", "[{\"a\": 01}]",
      "[{\"a\": 1.}]", "[{\"a\": +1}]", "[{\"a\": tru}]", "[{\"a\": \"\x01\"}]", "[{\"a\": \"\xff\"}]",
      "[{\"a\": \"\\x\"}]", "[{\"a\" 1}]", "[{a: 1}]", "[{\"a\": 1,}]", "[{\"a\": [1}]", "[{\"a\": 1}],",
      "[{\"a\": \"unterminated}]",
  };
  for (const char* text : texts) {
    std::string kept = text;
    EXPECT_FALSE(table_from_json_text(kept, columns()).has_value()) << text;
    EXPECT_EQ(kept, text);
  }
  // Nesting deeper than the whole answer may be is refused here as there.
  std::string deep = "[{\"a\": " + std::string(kMaxNesting, '[') + std::string(kMaxNesting, ']') + "}]";
  EXPECT_FALSE(table_from_json_text(deep, columns()).has_value());
  EXPECT_FALSE(deep.empty());
  EXPECT_THROW(parse_json(deep), ValueError);
}

// JSON, YAML and HTML written row by row are the text of the whole records
// document (or of the whole terminal table), byte for byte.
TEST(ListTable, RowByRowOutputIsTheWholeDocument) {
  Table t = get_table({"Name", "Note"});
  for (const char* cell : {"plain", "", "quote \" and \\ back", "tab\tnew\nline\x01", "Stra\xc3\x9f" "e \xe2\x9c\x93", "del\x7f",
                           "{}", "5", "True", "null", "- item", "a: b", "O'Neil", "yes", "<b>&"})
    t.add_row({cell, std::string(cell) + "!"});
  t.add_row({"short row"});
  Table colliding = get_table({"Name", "NAME"});
  colliding.add_row({"a", "b"});
  Table empty = get_table({"Name"});
  auto html = [](const Table& table) {
    std::string esc;
    for (char c : render_table(table, 1 << 20, false)) {
      if (c == '&') esc += "&amp;";
      else if (c == '<') esc += "&lt;";
      else if (c == '>') esc += "&gt;";
      else if (c == '"') esc += "&quot;";
      else esc += c;
    }
    return esc;
  };
  for (const Table* table : {&t, &colliding, &empty}) {
    testing_support::TestIo json, yaml, page;
    print_table(json.io(), *table, "json");
    print_table(yaml.io(), *table, "yaml");
    print_table(page.io(), *table, "html");
    EXPECT_EQ(json.out(), table_to_records(*table).dump(2) + "\n");
    EXPECT_EQ(yaml.out(), yaml_dump(table_to_records(*table)));
    EXPECT_NE(page.out().find("style=\"font-family:inherit\">" + html(*table) + "</code></pre>\n</body>\n</html>\n"),
              std::string::npos) << page.out();
  }
}

// Every output format of a list read from its text is the output of the
// parsed document's table, byte for byte.
TEST(ListTable, EveryFormatAsFromTheParsedDocument) {
  const std::string text =
      R"([{"uuid":"a","name":"tab\there \"q\" \u00e9","value":"Stra\u00dfe","Upper":"x"},)"
      R"({"uuid":"b","name":"Straße ✓ and a longer text that has to wrap in a narrow table","value":1.5},)"
      R"({"uuid":"c","value":null},{"uuid":"d","name":"line\nbreak","value":[1,{"k":true}]},{"uuid":"e","value":-12}])";
  for (const char* format : {"table", "json", "yaml", "html"}) {
    std::string kept = text;
    std::optional<Table> quick = table_from_json_text(kept, columns());
    ASSERT_TRUE(quick.has_value());
    testing_support::TestIo from_text, from_document;
    from_text.io().table_width = from_document.io().table_width = 60;
    print_table(from_text.io(), *quick, format);
    print_table(from_document.io(), fill_table(parse_json(text), columns()), format);
    EXPECT_EQ(from_text.out(), from_document.out()) << format;
    EXPECT_FALSE(from_text.out().empty()) << format;
  }
}
