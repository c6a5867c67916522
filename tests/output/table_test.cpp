// Building and rendering tables.
#include <gtest/gtest.h>

#include "output/table.hpp"
#include "run_cli.hpp"
#include "utils/text.hpp"

using namespace zandrel;

namespace {

FieldsMap users_fields() {
  // Four columns name JSON keys directly; First Name is computed by a function that falls back to
  // an empty string.
  return {
      {"UUID", std::string("uuid")},
      {"Username", std::string("username")},
      {"First Name", FieldFn([](const Json& u) { return u.value("first_name", std::string()); })},
      {"Email", std::string("email")},
      {"Otp Enabled", std::string("otp_enabled")},
  };
}

Json users() {
  // The record has no email and an extra age key that no column uses.
  return Json::parse(R"([{"uuid": "u1", "username": "alice", "first_name": "Alice", "otp_enabled": true, "age": 5}])");
}

}  // namespace

TEST(FillTable, DropsKeyColumnsTheFirstRecordLacksButKeepsFunctions) {
  Table t = fill_table(users(), users_fields());
  // Email is dropped because the first record lacks that key; First Name is kept because function
  // columns are never dropped.
  EXPECT_EQ(t.titles, (std::vector<std::string>{"UUID", "Username", "First Name", "Otp Enabled"}));
  ASSERT_EQ(t.row_count(), 1u);
  // A JSON true is shown as "True".
  EXPECT_EQ(t.row(0), (std::vector<std::string>{"u1", "alice", "Alice", "True"}));
}

TEST(FillTable, RequestedFieldsMatchTitlesOrKeysIgnoringCaseInMapOrder) {
  struct Case { std::vector<std::string> fields; std::vector<std::string> want; } cases[] = {
      {{"username"}, {"Username"}},
      {{"USERNAME"}, {"Username"}},
      {{"first name", "uuid"}, {"UUID", "First Name"}},
      {{"otp_enabled"}, {"Otp Enabled"}},
      {{"nothing"}, {}},
  };
  for (auto& c : cases) EXPECT_EQ(fill_table(users(), users_fields(), c.fields).titles, c.want);
}

TEST(FillTable, EmptyListKeepsAllTitles) {
  Table t = fill_table(Json::array(), users_fields());
  // With no records there is no first record to test keys against, so all five titles are kept.
  EXPECT_EQ(t.titles.size(), 5u);
  EXPECT_TRUE(t.empty());
}

TEST(Records, JsonKeysAreLowerCasedTitlesAndValuesStrings) {
  Table t = fill_table(users(), users_fields());
  Json records = table_to_records(t);
  // Keys are the lower-cased titles with their spaces kept, and every value is a string, e.g.
  // "True" rather than true.
  EXPECT_EQ(records.dump(), R"([{"uuid":"u1","username":"alice","first name":"Alice","otp enabled":"True"}])");
}

TEST(RenderTable, BoxDrawnAndFitsTheWidth) {
  Table t = get_table({"Name", "Description"});
  t.add_row({"short", std::string(200, 'x')});
  // Each of the three CJK characters counts as two display columns.
  t.add_row({"日本語", "wide characters count twice"});
  std::string out = render_table(t, 60, false);
  for (const auto& line : split(out, '\n')) {
    if (line.empty()) continue;
    // Each line must fit in 60 display columns, even with a 200-character cell.
    EXPECT_LE(display_width(line), 60u) << line;
  }
  // Heavy box lines frame the header and light ones frame the body.
  EXPECT_EQ(out.rfind("┏", 0), 0u);
  EXPECT_NE(out.find("┃ Name"), std::string::npos);
  EXPECT_NE(out.find("│ 日本語 "), std::string::npos);
  // All lines of the table are equally wide.
  size_t w = 0;
  for (const auto& line : split(out, '\n')) {
    if (line.empty()) continue;
    if (!w) w = display_width(line);
    EXPECT_EQ(display_width(line), w) << line;
  }
}

// Records with identifiers and free text, rendered for terminals of
// several widths: identifiers are never broken; free text wraps first;
// too narrow a terminal gets one record per block.
TEST(RenderTable, NarrowTerminalsKeepIdentifiersWhole) {
  const std::string id1 = "3fa85f64-5717-4562-b3fc-2c963f66afa6", id2 = "9c1d2e3f-0000-4000-8000-000000000002";
  Table t = get_table({"UUID", "Name", "Description"});
  t.add_row({id1, "alpha-service", "A long description of what this record is for, in plain words"});
  t.add_row({id2, "beta", ""});
  // A practically unlimited width gives the unwrapped table that the wider cases are compared
  // against.
  const std::string wide = render_table(t, 1 << 20, false);
  struct Case {
    int width;
    bool boxed;
  };
  // At 40 columns even the identifier column plus borders cannot fit, so the records are shown as
  // blocks without a box.
  for (Case c : {Case{200, true}, Case{80, true}, Case{40, false}}) {
    std::string out = render_table(t, c.width, false);
    auto lines = split(out, '\n');
    for (const auto& line : lines) EXPECT_LE(display_width(line), static_cast<size_t>(c.width)) << c.width << "\n" << out;
    // Each identifier whole, and each word of the text too.
    for (const auto& whole : {id1, id2, std::string("alpha-service"), std::string("description")})
      EXPECT_NE(out.find(whole), std::string::npos) << c.width << "\n" << out;
    EXPECT_EQ(out.rfind("\u250f", 0) == 0, c.boxed) << out;
    if (c.width == 200) {
      EXPECT_EQ(out, wide);  // wide enough: the usual table, unchanged
    }
    if (c.width == 80) {
      // At 80 columns the box stays, but the description wraps onto more lines than in the wide
      // table.
      EXPECT_GT(lines.size(), split(wide, '\n').size()) << out;  // the text wrapped
    }
  }
  // Each block opens with a rule of two lines, the record number and 35 more lines, 5 plus 35
  // making 40 columns. The UUID title sits on its own line with the identifier indented two
  // spaces. The other titles are padded to the longest, Description, so 11 plus 2 gives 13
  // columns, and wrapped lines are indented to match. An empty value shows its title alone, and a
  // blank line separates the blocks.
  EXPECT_EQ(render_table(t, 40, false),
            "\u2500\u2500 1 " + [] { std::string r; for (int i = 0; i < 35; ++i) r += "\u2500"; return r; }() + "\n"
            "UUID\n"
            "  " + id1 + "\n"
            "Name         alpha-service\n"
            "Description  A long description of what\n"
            "             this record is for, in\n"
            "             plain words\n"
            "\n"
            "\u2500\u2500 2 " + [] { std::string r; for (int i = 0; i < 35; ++i) r += "\u2500"; return r; }() + "\n"
            "UUID\n"
            "  " + id2 + "\n"
            "Name         beta\n"
            "Description\n");
}

// A table with no columns renders as an empty string rather than an empty box.
TEST(RenderTable, NoColumnsPrintsNothing) { EXPECT_EQ(render_table(get_table({}), 80, false), ""); }

TEST(ShowData, ListOfMapsInLiteralForm) {
  Json obj = Json::parse(R"({"name": "n", "ports": [{"p": 1}]})");
  Table t = get_table({"Field", "Value"});
  // cell_text writes nested values in literal form with single quotes, so the ports list becomes
  // [{'p': 1}].
  for (auto it = obj.begin(); it != obj.end(); ++it) t.add_row({it.key(), cell_text(it.value())});
  EXPECT_EQ(t.cell(1, 1), "[{'p': 1}]");
}

TEST(Html, CompleteDocumentWithEscapedTable) {
  Table t = get_table({"A<b>"});
  t.add_row({"x & y"});
  // The result is a whole HTML document in which titles and cells are entity-escaped.
  std::string html = table_to_html(t, 80);
  EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(html.find("A&lt;b&gt;"), std::string::npos);
  EXPECT_NE(html.find("x &amp; y"), std::string::npos);
  EXPECT_NE(html.find("</html>"), std::string::npos);
}

// Every output format of the commands that print records, from one table:
// the format's name in any letter case, the message above tables only.
TEST(PrintTable, EveryFormat) {
  Table t = get_table({"UUID", "Name", "External Sources"});
  t.add_row({"u1", "edge", "['203.0.113.9']"});
  t.add_row({"u2", "a<b", ""});
  auto printed = [&](const std::string& format) {
    testing_support::TestIo io;
    io.io().table_width = 200;
    print_table(io.io(), t, format, std::string("Listed"));
    return io.out();
  };
  const std::string json_text = "[\n  {\n    \"uuid\": \"u1\",\n    \"name\": \"edge\",\n"
                                "    \"external sources\": \"['203.0.113.9']\"\n  },\n"
                                "  {\n    \"uuid\": \"u2\",\n    \"name\": \"a<b\",\n    \"external sources\": \"\"\n  }\n]\n";
  // JSON is the record list dumped with an indent of two plus a trailing newline; format names are
  // matched in any letter case.
  EXPECT_EQ(printed("json"), json_text);
  EXPECT_EQ(printed("JSON"), json_text);
  // In YAML the list items are indented by two spaces, a value holding quotes or brackets is
  // single-quoted with inner quotes doubled, and an empty string becomes ''.
  const std::string yaml_text = "  - uuid: u1\n    name: edge\n    external sources: '[''203.0.113.9'']'\n"
                                "  - uuid: u2\n    name: a<b\n    external sources: ''\n";
  EXPECT_EQ(printed("yaml"), yaml_text);
  EXPECT_EQ(printed("YAML"), yaml_text);

  std::string html = printed("html");
  EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u) << html;
  for (const char* part : {"External Sources", "203.0.113.9", "a&lt;b"}) EXPECT_NE(html.find(part), std::string::npos) << part;
  // The message is only printed above terminal tables, so it is absent from HTML, and the JSON and
  // YAML texts above contain none.
  EXPECT_EQ(html.find("Listed"), std::string::npos);

  // "text" is accepted as another name for the terminal table format.
  for (const char* format : {"table", "text", "Table"}) {
    std::string table = printed(format);
    EXPECT_EQ(table.rfind("Listed\n", 0), 0u) << format << "\n" << table;
    for (const char* part : {"┃ UUID ", "┃ External Sources ┃", "│ edge ", "│ ['203.0.113.9'] "})
      EXPECT_NE(table.find(part), std::string::npos) << format << " " << part << "\n" << table;
  }
}
