// Literal forms of values, YAML reading and writing.
#include <gtest/gtest.h>

#include "utils/errors.hpp"
#include "output/table.hpp"
#include "utils/text.hpp"
#include "utils/yaml.hpp"

using namespace zandrel;

// Each expected text reads back as the same double and always shows a fraction or an exponent. The
// switch to exponent form happens between 1e15 and 1e16 at the large end, and between 0.0001 and
// 1e-05 at the small end.
TEST(FloatRepr, ShortestRoundTripWithFractionOrExponent) {
  struct Case { double v; const char* want; } cases[] = {
      {1.0, "1.0"},        {0.5, "0.5"},       {1e-05, "1e-05"},     {0.0001, "0.0001"},
      {1e16, "1e+16"},     {1e15, "1000000000000000.0"}, {0.1, "0.1"}, {-2.5, "-2.5"},
      {123.456, "123.456"}, {1.5e300, "1.5e+300"}, {0.0, "0.0"},    {2.0 / 3, "0.6666666666666666"},
  };
  // Streaming c.v into the message names the failing case, because every case shares this one
  // line.
  for (auto& c : cases) EXPECT_EQ(float_repr(c.v), c.want) << c.v;
}

TEST(CellText, ScalarsAndLiteralForms) {
  // Top-level strings print bare. Inside a container, null, true and false become None, True and
  // False. Strings take single quotes, or double quotes when they contain a single quote but no
  // double quote. When they contain both, they take single quotes with the inner single quote
  // backslash-escaped. Object keys keep their parsed order ("b" before "a").
  struct Case { const char* json; const char* want; } cases[] = {
      {R"(null)", "None"},
      {R"(true)", "True"},
      {R"(false)", "False"},
      {R"(5)", "5"},
      {R"(1.0)", "1.0"},
      {R"("plain text")", "plain text"},
      {R"(["a", 1, null, true])", "['a', 1, None, True]"},
      {R"([{"name": "x", "port": 80}])", "[{'name': 'x', 'port': 80}]"},
      {R"({"b": 1, "a": [1.5, "it's"]})", R"({'b': 1, 'a': [1.5, "it's"]})"},
      {R"(["both ' and \""])", R"(['both \' and "'])"},
      {R"(["line\nbreak"])", R"(['line\nbreak'])"},
      {R"([])", "[]"},
      {R"({})", "{}"},
  };
  for (auto& c : cases) EXPECT_EQ(cell_text(Json::parse(c.json)), c.want) << c.json;
}

TEST(YamlLoad, ResolvesPlainScalarsLikeYaml11Readers) {
  // Plain scalars resolve as YAML 1.1 readers do. 010 is octal (8), but 09 stays text because 9 is
  // no octal digit. Underscores are dropped. 1e5 without a dot stays text, while 1.0e+5 is a
  // float. 1:30 is base 60: 1*60+30 = 90. Quoting or !!str keeps the text.
  struct Case { const char* text; Json want; } cases[] = {
      {"v: yes", true},       {"v: Off", false},        {"v: ~", nullptr},         {"v:", nullptr},
      {"v: 0x1f", 31},        {"v: 010", 8},            {"v: 09", "09"},           {"v: 1_000", 1000},
      {"v: 1.5", 1.5},        {"v: 1e5", "1e5"},        {"v: 1.0e+5", 100000.0},   {"v: '123'", "123"},
      {"v: \"true\"", "true"}, {"v: -7", -7},           {"v: .inf", INFINITY},     {"v: 1:30", 90},
      {"v: !!str 12", "12"},  {"v: text:colon", "text:colon"},
  };
  for (auto& c : cases) EXPECT_EQ(yaml_load(c.text)["v"], c.want) << c.text;
}

TEST(YamlLoad, EmptyDocumentsAndErrors) {
  // An empty document or a comment-only document gives null rather than an error.
  EXPECT_TRUE(yaml_load("").is_null());
  EXPECT_TRUE(yaml_load("# only a comment\n").is_null());
  // A python object tag is refused with ValueError instead of being built.
  EXPECT_THROW(yaml_load("a: !!python/object:os.system x"), ValueError);
  try {
    yaml_load("a: [1, 2\nb: c");
    // This line is reached only if the unclosed flow sequence loaded without throwing.
    FAIL();
  } catch (const ValueError& e) {
    // The parse error must say where it failed, so its message has to contain "line".
    EXPECT_NE(std::string(e.what()).find("line"), std::string::npos) << e.what();
  }
}

TEST(YamlLoad, KeepsKeyOrder) {
  Json v = yaml_load("z: 1\na: 2\nm: 3\n");
  std::vector<std::string> keys;
  // The loaded object iterates in the order the keys appear in the text, not alphabetically.
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m"}));
}

TEST(YamlDump, BlockStyleSortedAndQuoted) {
  Json cfg = Json::parse(R"({"realms": {"r1": {"endpoint": "http://x", "check_updates": true,
      "contexts": {"c": {"user": "admin", "password": "123"}}, "meta": {}}},
      "current-realm": "r1", "repositories": {"main": {"auth": ["u", "yes"], "driver": "fs"}}})");
  // With sort_keys, every nesting level is alphabetical and each level indents by two spaces.
  // Sequence items sit under their key. An empty map is written as {}. '123' and 'yes' are quoted
  // because they would otherwise read back as a number and a boolean.
  std::string want =
      "current-realm: r1\n"
      "realms:\n"
      "  r1:\n"
      "    check_updates: true\n"
      "    contexts:\n"
      "      c:\n"
      "        password: '123'\n"
      "        user: admin\n"
      "    endpoint: http://x\n"
      "    meta: {}\n"
      "repositories:\n"
      "  main:\n"
      "    auth:\n"
      "      - u\n"
      "      - 'yes'\n"
      "    driver: fs\n";
  EXPECT_EQ(yaml_dump(cfg, {.sort_keys = true}), want);
}

TEST(YamlDump, ListOfRecordsAndEmptyList) {
  Json rows = Json::parse(R"([{"uuid": "u1", "enabled": "True", "count": "5"}, {"uuid": "u2", "enabled": "None", "count": ""}])");
  // Without sort_keys, each record keeps its own key order. 'True', '5' and '' are quoted so they
  // come back as strings. None stays plain because YAML 1.1 does not read it as null.
  EXPECT_EQ(yaml_dump(rows),
            "  - uuid: u1\n"
            "    enabled: 'True'\n"
            "    count: '5'\n"
            "  - uuid: u2\n"
            "    enabled: None\n"
            "    count: ''\n");
  // An empty list is written in flow form, followed by a newline.
  EXPECT_EQ(yaml_dump(Json::array()), "[]\n");
}

TEST(YamlDump, StringsReadBackUnchanged) {
  // Each sample would be misread if written plain: boolean, null and number forms, indicator
  // characters, a leading space, a tab, a newline and a comment marker.
  const char* samples[] = {"", "yes", "No", "null", "~", "0x10", "1e5", "1.5", "2024-01-01", "- dash", "a: b",
                           "trailing:", " lead", "tab\there", "quote's", "line\nbreak", "#hash", "ünïcødé", "@at",
                           "*star", "!bang", "%pct", "{brace}", "[x]", "a #b", "plain"};
  for (const char* s : samples) {
    // Every sample is tested both as a mapping value and as a list item, since quoting may differ
    // between the two positions.
    Json doc = {{"k", s}, {"list", {s}}};
    Json back = yaml_load(yaml_dump(doc));
    EXPECT_EQ(back["k"], s) << yaml_dump(doc);
    EXPECT_EQ(back["list"][0], s) << yaml_dump(doc);
  }
}

TEST(YamlDump, NumbersAndNestedStructuresRoundTrip) {
  Json doc = Json::parse(R"({"i": -3, "f": 1e-05, "big": 1e16, "b": false, "n": null,
     "nested": [[1, 2], {"a": [{"x": 1}]}], "empty": {"l": [], "m": {}}})");
  // Full equality means -3, 1e-05 and 1e16 must load back as the same numbers rather than as
  // strings. Nested empty containers must come back as well.
  EXPECT_EQ(yaml_load(yaml_dump(doc)), doc) << yaml_dump(doc);
}
