// The quick block reader against the full YAML reader: wherever the quick one
// answers it must give the very same tree (same key order, same number
// types), and it must step aside for everything it does not read.
#include <gtest/gtest.h>

#include "utils/errors.hpp"
#include "utils/json.hpp"
#include "utils/yaml.hpp"
#include "utils/yaml_block.hpp"

using namespace zandrel;

namespace {

// "" when both readers agree (or the quick one declines), else what differs.
std::string disagreement(const std::string& doc) {
  std::optional<Json> quick = yaml_load_block(doc);
  if (!quick) return "";
  try {
    Json full = yaml_load_events(doc);
    if (quick->dump() != full.dump()) return "quick " + quick->dump() + " vs full " + full.dump();
    return "";
  } catch (const std::exception& e) {
    return "quick " + quick->dump() + " where the full reader fails: " + e.what();
  }
}

}  // namespace

TEST(YamlBlock, ReadsTheCommonShapesExactlyAsTheFullReader) {
  const char* docs[] = {
      // A configuration file as the program writes it.
      "current-realm: prod\n"
      "realms:\n"
      "  prod:\n"
      "    endpoint: http://10.0.0.1:11010/api\n"
      "    check_updates: false\n"
      "    meta:\n"
      "      cidr: 10.0.0.0/24\n"
      "    contexts:\n"
      "      admin: {}\n"
      "      ci:\n"
      "        ttl: 3600\n"
      "        lifetime: 900.0\n"
      "        password: 'it''s # not a comment'\n"
      "        token: \"a: b\"\n"
      "repositories: []\n",
      // Comments on lines of their own, blank lines, trailing blanks.
      "# head\n\na: 1   \n  # indented comment\nb:\n\n  c: x\n#tail",
      // A repeated key replaces the earlier value where it stood.
      "a: 1\nb: 2\na: 3\n",
      "k0: 0\nk1: 1\nk2: 2\nk3: 3\nk4: 4\nk5: 5\nk6: 6\nk7: 7\nk8: 8\nk9: 9\nk10: 10\nk11: 11\nk12: 12\nk13: 13\n"
      "k14: 14\nk15: 15\nk16: 16\nk3: again\nk17: 17\nk16: again\n",
      // Keys that read as other types keep their text; null keys become "null".
      "1: a\ntrue: b\n~: c\nnull: d\n0x1f: e\n'quoted key': f\n\"dq\": g\n",
      // Sequences: indented, not indented, of mappings, nested, empty items.
      "a:\n  - 1\n  - x\nb:\n- y\n- z\nc: 1\n",
      "- a: 1\n  b: te[x]t, {y}\n-   c: 2\n    d:\n      - e\n- - n1\n  - n2\n-\n- \n-\n  k: v\n",
      "list:\n  - name: one\n    tags:\n    - a\n    - b\n  - name: two\n",
      // Empty values and empty collections.
      "a:\nb: {}\nc: []\nd: ''\ne: \"\"\n",
      // Text outside ASCII.
      "name: Stra\xc3\x9f" "e\n\xe2\x9c\x93: \xf0\x9f\x98\x80 ok\n",
      // Colons and dashes inside plain scalars.
      "url: http://h:80/p?q=1\nip6: ::1\nneg: -5\ndash: -x\ntime: 1:30\nver: 1.2.3\nw: a :b\n",
  };
  for (const char* doc : docs) {
    EXPECT_TRUE(yaml_load_block(doc).has_value()) << doc;
    EXPECT_EQ(disagreement(doc), "") << doc;
  }
}

TEST(YamlBlock, StepsAsideForWhatItDoesNotRead) {
  const char* docs[] = {
      "a: &x 1\nb: *x\n",         // anchors and aliases
      "a: !!str 1\n",             // tags
      "a: !custom 1\n",
      "a: {b: 1}\n",              // flow collections
      "a: [1, 2]\n",
      "a: 1 # comment\n",         // comments after values
      "a: |\n  text\n",           // block scalars
      "a: >\n  text\n",
      "a: one\n  two\n",          // multi-line scalars
      "a:\n  one\n",
      "a: 'one\n  two'\n",
      "a: \"tab\\there\"\n",      // escapes
      "---\na: 1\n",              // documents and directives
      "a: 1\n...\n",
      "%YAML 1.1\n---\na: 1\n",
      "a:\t1\n",                  // tabs, carriage returns, byte-order marks
      "a: 1\r\n",
      "\xef\xbb\xbf" "a: 1\n",
      "a: x\xc2\x85y\n",          // Unicode line breaks and bad UTF-8
      "a: x\xe2\x80\xa8y\n",
      "a: \xc3\n",
      "a: \xc0\xaf\n",
      "<<: {a: 1}\n",             // merge key
      "? a\n: b\n",               // explicit keys
      "a: b: c\n",                // errors go to the full reader for their message
      "a: 1\n b: 2\n",
      "a:\n  - 1\n  b: 2\n",
      "just a scalar\n",
      "",
  };
  for (const char* doc : docs) EXPECT_FALSE(yaml_load_block(doc).has_value()) << doc;
}

// Every plain scalar, as a value, as a key and as a list item: the quick
// reader resolves it to the same type and value, or steps aside.
TEST(YamlBlock, PlainScalarsResolveAsInTheFullReader) {
  const std::vector<std::string> samples = {
      "=", "<<", "~", "null", "Null", "NULL", "nULL", "y", "Y", "n", "N", "yes", "yEs", "NO", "on", "Off", "oFF", "true",
      "False", "tRUE", "-", "?", ":", "-x", "?x", ":x", "a:b", "1", "-1", "+1", "0x1F", "0o17", "0b101", "017", "09",
      "1_000", "1.5", ".5", "+.5", "-.5", "-.inf", ".NaN", ".nan", "1e5", "1.0e+5", "1E+5", "1:30", "1:30.5", "-1:30",
      "190:20:30", "99999999999999999999", "-9223372036854775808", "18446744073709551615", "2001-12-14", "12:30:45",
      "0.", "-0", "+0.0", "0x", "0b", "1__2", "_1", "'q", "q'", "\"dq", "%tag", "@at", "`bt", "!bang", "&anchor",
      "*alias", "|", ">", "[x", "{x", "a, b", "x]", "a #b", "a# b", "http://x:80/a?b=c", "{{ name }}", "a  b", "plain",
      "Stra\xc3\x9f" "e", "\xc2\xa0nbsp", "yes!", "True1", "offset", "nothing", "\xe2\x9c\x93", "a'b", "a\"b",
  };
  for (const auto& s : samples) {
    for (const std::string& doc : {"k: " + s + "\n", s + ": v\n", "- " + s + "\n", "m:\n  - " + s + "\n  - " + s + ": 1\n"})
      EXPECT_EQ(disagreement(doc), "") << doc;
  }
}

// Whatever the writer produces, the quick reader reads back to the same tree.
TEST(YamlBlock, ReadsBackWhatTheWriterWrites) {
  Json tree = Json::parse(R"({
    "realms": {"b": {"endpoint": "http://h:1/", "contexts": {"admin": {"user": "admin", "ttl": 60, "lifetime": 900.0}},
                      "tags": ["yes", "1", "", " lead", "x: y", "a #b", "~", "-", "null", "1:30", "0o17"]},
               "a": {"n": null, "t": true, "big": 18446744073709551615, "neg": -3, "f": 1.5e300, "e": {}, "l": []}},
    "list": [[1, [2, []]], {"k": [{"x": 1}]}, "Stra\u00dfe", "it's", "\"q\""]
  })");
  std::string text = yaml_dump(tree);
  ASSERT_TRUE(yaml_load_block(text).has_value()) << text;
  EXPECT_EQ(disagreement(text), "") << text;
  EXPECT_EQ(yaml_load(text).dump(), tree.dump());
}
