// Hostile and tricky input for the YAML and JSON readers, and the YAML
// writer checked against a standard YAML 1.1 reader (Python's yaml module).
#include <gtest/gtest.h>

#include <functional>

#include <chrono>

#include "utils/errors.hpp"
#include "test_support.hpp"
#include "utils/json.hpp"
#include "utils/yaml.hpp"
#include "utils/json_read.hpp"
#include "utils/json_integers.hpp"

using namespace zandrel;
using namespace testing_support;

namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A "billion laughs" document: ten aliases per level, nine levels.
std::string laughs() {
  std::string doc = "a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i < 10; ++i) {
    doc += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) doc += std::string(k ? ", " : "") + "*a" + std::to_string(i - 1);
    doc += "]\n";
  }
  return doc;
}

}  // namespace

TEST(YamlLoad, HostileDocumentsFailWithOneClearMessage) {
  struct Case { std::string text; std::string message; } cases[] = {
      {"a: &a [*a]\n", "the alias *a refers to a value that contains it (line 1, column 8)"},
      {"a: &a {b: *a}\n", "the alias *a refers to a value that contains it"},
      {"a: *nowhere\n", "found undefined alias *nowhere"},
      {laughs(), "aliases expand to more than 100000 values"},
      {repeat("[", 600) + repeat("]", 600), "nested more than 512 levels deep"},
      {repeat("- ", 600) + "x\n", "nested more than 512 levels deep"},
      {"v: 99999999999999999999:00\n", "the base-60 number '99999999999999999999:00' is too large (line 1)"},
      {"v: 153722867280912930:08\n", "is too large"},
      {"v: 1:30\nw: !!int 1_2:00:00:00:00:00:00:00:00:00:00:00\n", "is too large"},
      {"a: b: c\n", "mapping values are not allowed in this context (line 1, column 5)"},
      {"a: [1, 2\nb: c", "line 2"},
      {"a: !!python/object:os.system x", "could not determine a constructor for the tag 'tag:yaml.org,2002:python/object:os.system'"},
      {"a: \"\\q\"\n", "while parsing a quoted scalar: found unknown escape character"},
      {"? [1, 2]\n: x\n", "unsupported mapping key"},
      {std::string("a: \xff\n"), "invalid leading UTF-8 octet (byte 3)"},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    try {
      Json v = yaml_load(c.text);
      ADD_FAILURE() << "read without error: " << c.text.substr(0, 80) << " -> " << v.dump().substr(0, 80);
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.text.substr(0, 80);
  }
}

TEST(YamlLoad, AliasesWithinTheBudgetAndDeepButAllowedNesting) {
  Json v = yaml_load("base: &b {x: 1, y: [1, 2]}\ncopy: *b\nlist: [*b, *b]\nk: &k key\n*k : v\n");
  EXPECT_EQ(v["copy"], v["base"]);
  EXPECT_EQ(v["list"][1]["y"][1], 2);
  EXPECT_EQ(v["key"], "v");
  EXPECT_EQ(yaml_load(repeat("[", 500) + repeat("]", 500)).dump().size(), 1000u);
  EXPECT_EQ(yaml_load("v: 2562047788015215:30:07\n")["v"], 9223372036854775807LL);
  // A repeated key keeps its first place and takes the last value, also
  // in mappings large enough to be indexed.
  std::string many;
  for (int i = 0; i < 40; ++i) many += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  Json m = yaml_load(many + "k3: last\nk30: again\n");
  EXPECT_EQ(m.size(), 40u);
  EXPECT_EQ(m["k3"], "last");
  EXPECT_EQ(m["k30"], "again");
  EXPECT_EQ(m.begin().key(), "k0");
  // Only the first document counts.
  EXPECT_EQ(yaml_load("a: 1\n---\nb: 2\n"), Json({{"a", 1}}));
}

TEST(JsonParse, NestingSyntaxAndRangeErrorsAreOwnMessages) {
  struct Case { std::string text; std::string message; } cases[] = {
      {repeat("[", 20000) + repeat("]", 20000), "the token cache is nested more than 512 levels deep (line 1, column 513)"},
      {"{\"a\": 1e999}", "the token cache is not valid JSON: the number '1e999' is out of range"},
      {"{\"a\": }", "the token cache is not valid JSON: syntax error while parsing value - unexpected '}'"},
      {"{\n  \"a\": tru\n}", "(line 2, column"},
      {"", "the token cache is not valid JSON"},
  };
  for (const auto& c : cases) {
    try {
      parse_json(c.text, "the token cache");
      ADD_FAILURE() << c.text.substr(0, 40);
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("json.exception"), std::string::npos) << e.what();
    }
  }
  // Brackets inside strings do not count.
  EXPECT_EQ(parse_json("[\"" + repeat("[", 1000) + "\"]")[0].get<std::string>().size(), 1000u);
}

// Integers beyond 64 bits keep every digit from the text read to the text
// written (JSON with and without indentation, YAML), and read back equal.
TEST(JsonParse, IntegersBeyond64BitsKeepEveryDigit) {
  const std::string text =
      R"({"big":123456789012345678901234567890,"neg":-98765432109876543210,"u":18446744073709551615,)"
      R"("f":1.5e+300,"l":[1,-9223372036854775809,{"e":[]}],"s":"123456789012345678901234567890"})";
  Json j = parse_json(text);
  EXPECT_TRUE(is_big_integer(j["big"]));
  EXPECT_EQ(big_integer_digits(j["neg"]), "-98765432109876543210");
  EXPECT_TRUE(j["u"].is_number_unsigned());
  EXPECT_TRUE(j["s"].is_string());
  EXPECT_EQ(json_text(j), text);
  EXPECT_EQ(parse_json(json_text(j, 2)), j);
  EXPECT_NE(json_text(j, 2).find("{\n  \"big\": 123456789012345678901234567890,\n  \"neg\": -98"), std::string::npos);
  std::string yaml = yaml_dump(j);
  EXPECT_NE(yaml.find("big: 123456789012345678901234567890\n"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("- -9223372036854775809\n"), std::string::npos) << yaml;
  EXPECT_EQ(yaml_load(yaml), j);
  // YAML integers of other bases beyond 64 bits read as the same numbers.
  EXPECT_EQ(json_text(yaml_load("[0x1ffffffffffffffff, -02000000000000000000001, 99999999999999999999]")),
            "[36893488147419103231,-18446744073709551617,99999999999999999999]");
}

TEST(JsonParse, LibraryFailuresOnUsingDataAreSaidInPlainWords) {
  const Json list = Json::array({1});
  const Json number = 5;
  const Json object = Json::object();
  struct Case { std::function<void()> use; std::string reason; } cases[] = {
      {[&] { (void)number.get<std::string>(); }, "expected a text, found a number"},
      {[&] { (void)list.value("name", ""); }, "expected an object, found a list"},
      {[&] { (void)list.at("name"); }, "expected an object, found a list"},
      {[&] { (void)object.at("tag_name"); }, "the field 'tag_name' is missing"},
      {[&] { (void)list.at(3); }, "the list has no item 3"},
      {[&] { (void)Json(std::string("\xff")).dump(); }, "a text is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    try {
      c.use();
      ADD_FAILURE() << c.reason;
    } catch (const nlohmann::json::exception& e) {
      EXPECT_EQ(json_error_reason(e), c.reason) << e.what();
    }
  }
}

// Tricky strings through the writer, read back by Python's safe_load: as a
// configuration file (sorted mapping) and as -o yaml prints records (a list).
TEST(YamlDump, ATableOfTrickyStringsReadsBackThroughAYaml11Reader) {
  const std::vector<std::string> samples = {
      "=", "<<", "~", "null", "Null", "NULL", "nULL", "y", "Y", "n", "N", "yes", "yEs", "NO", "on", "Off", "oFF", "true",
      "False", "tRUE", "", " ", "-", "?", ":", "- x", "? x", "a: b", "a #b", "#c", "a:", "1", "-1", "+1", "0x1F", "0o17",
      "0b101", "017", "09", "1_000", "1.5", ".5", "+.5", "-.inf", ".NaN", "1e5", "1E+5", "1:30", "1:30.5", "-1:30",
      "190:20:30", "2001-12-14", "2001-12-14t21:59:43.10-05:00", "12:30:45", "---", "--- x", "...", "... x", "'q'",
      "\"dq\"", "%tag", "@at", "`bt", "!bang", "&anchor", "*alias", "|", ">", "[x]", "{x}", "a, b", "tab\there",
      "line\nbreak", "trailing ", " leading", "cr\rx", "nul\x01x", "del\x7fx", "nel\xc2\x85x", "ls\xe2\x80\xa8x",
      "ps\xe2\x80\xa9x", "bom\xef\xbb\xbfx", "c1\xc2\x9bx", "stra\xc3\x9f" "e", "\xe2\x9c\x93 check", "back\\slash",
      "http://x:80/a?b=c#d", "key=value", "{{ name }}", "a  b", "plain",
  };
  Json map = Json::object();
  Json list = Json::array();
  for (std::size_t i = 0; i < samples.size(); ++i) {
    map["k" + std::to_string(1000 + i)] = samples[i];
    list.push_back({{"v", samples[i]}, {samples[i].empty() ? "empty" : samples[i], static_cast<int>(i)}});
  }
  TempDir dir;
  write_file(dir / "config.yaml", yaml_dump(map, {.sort_keys = true}));
  write_file(dir / "records.yaml", yaml_dump(list));
  const char* script =
      "import json, sys, yaml\n"
      "for p in sys.argv[1:]:\n"
      "    print(json.dumps(yaml.safe_load(open(p, encoding='utf-8'))))\n";
  RunResult r = run_program({"python3", "-c", script, (dir / "config.yaml").string(), (dir / "records.yaml").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  auto nl = r.out.find('\n');
  Json back_map = Json::parse(r.out.substr(0, nl));
  Json back_list = Json::parse(r.out.substr(nl + 1));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(back_map["k" + std::to_string(1000 + i)], samples[i]) << "sample " << i;
    EXPECT_EQ(back_list[i]["v"], samples[i]) << "sample " << i;
    EXPECT_TRUE(back_list[i].contains(samples[i].empty() ? "empty" : samples[i])) << "key of sample " << i;
  }
  // And our own reader agrees.
  EXPECT_EQ(yaml_load(yaml_dump(list)), list);
}
