// Typed values from "key=value" text.
#include <gtest/gtest.h>

#include <cmath>

#include "utils/errors.hpp"
#include "utils/json_integers.hpp"
#include "utils/typed_values.hpp"

using namespace zandrel;

TEST(Converters, NearestType) {
  EXPECT_EQ(convert_to_nearest_type("TRUE"), Json(true));
  EXPECT_EQ(convert_to_nearest_type("false"), Json(false));
  EXPECT_EQ(convert_to_nearest_type("yes"), Json("yes"));
  Json i = convert_to_nearest_type("042");
  EXPECT_TRUE(i.is_number_integer());
  EXPECT_EQ(i, Json(42));
  EXPECT_EQ(convert_to_nearest_type(" -1_000 "), Json(-1000));
  EXPECT_EQ(convert_to_nearest_type("1__0"), Json("1__0"));
  Json f = convert_to_nearest_type("1e3");
  EXPECT_TRUE(f.is_number_float());
  EXPECT_EQ(f.get<double>(), 1000.0);
  EXPECT_EQ(convert_to_nearest_type("2.5").get<double>(), 2.5);
  EXPECT_TRUE(std::isinf(convert_to_nearest_type("-Infinity").get<double>()));
  EXPECT_TRUE(std::isnan(convert_to_nearest_type("nan").get<double>()));
  EXPECT_EQ(convert_to_nearest_type("0x10"), Json("0x10"));
  EXPECT_EQ(convert_to_nearest_type("[1, 2]"), Json::array({1, 2}));
  EXPECT_EQ(convert_to_nearest_type(R"({"a": "b"})"), (Json{{"a", "b"}}));
  EXPECT_EQ(convert_to_nearest_type("[1, 2"), Json("[1, 2"));
  EXPECT_EQ(convert_to_nearest_type("[not json]"), Json("[not json]"));
  EXPECT_EQ(convert_to_nearest_type(""), Json(""));
}

// Integers beyond 64 bits keep every digit and stay numbers, alone and
// inside JSON; on the wire they are number tokens.
TEST(Converters, IntegersBeyond64BitsStayNumbersWithEveryDigit) {
  Json u = convert_to_nearest_type("18446744073709551615");
  EXPECT_TRUE(u.is_number_unsigned());
  EXPECT_EQ(u.dump(), "18446744073709551615");
  EXPECT_EQ(convert_to_nearest_type("-9223372036854775808").dump(), "-9223372036854775808");
  struct Case {
    const char* text;
    const char* json;
  } cases[] = {
      {"18446744073709551616", "18446744073709551616"},
      {"-9223372036854775809", "-9223372036854775809"},
      {" 1_000_000_000_000_000_000_000 ", "1000000000000000000000"},
      {"+000123456789012345678901234567890", "123456789012345678901234567890"},
      {"-000123456789012345678901234567890", "-123456789012345678901234567890"},
  };
  for (const Case& c : cases) {
    Json v = convert_to_nearest_type(c.text);
    EXPECT_TRUE(is_big_integer(v)) << c.text;
    EXPECT_EQ(json_text(v), c.json) << c.text;
  }
  EXPECT_EQ(json_text(convert_to_nearest_type(
                R"({"n": 123456789012345678901234, "s": "9 99999999999999999999", "m": -99999999999999999999})")),
            R"({"n":123456789012345678901234,"s":"9 99999999999999999999","m":-99999999999999999999})");
  EXPECT_EQ(convert_to_nearest_type("[18446744073709551615, -1, 1.5, 2e3]").dump(), "[18446744073709551615,-1,1.5,2000.0]");
  EXPECT_EQ(json_text(convert_input_multiply({"id=99999999999999999999", "js=[1, 12345678901234567890]"})),
            R"({"id":99999999999999999999,"js":[1,12345678901234567890]})");
}

TEST(Converters, KeyValueLists) {
  Json m = convert_input_multiply({"a=b=c", "n=1", "flag=true", "n=2", "empty="});
  EXPECT_EQ(m, (Json{{"a", "b=c"}, {"n", 2}, {"flag", true}, {"empty", ""}}));
  try {
    convert_input_multiply({"ok=1", "broken"});
    FAIL() << "no error";
  } catch (const InvalidVariableError& e) {
    EXPECT_STREQ(e.what(), "Invalid variable format: 'broken'. Expected 'key=value'.");
  }
  // JSON nested beyond the limit is refused, naming the variable; shallower
  // brackets that are not JSON stay text.
  std::string deep = std::string(20000, '[') + std::string(20000, ']');
  try {
    convert_input_multiply({"v=" + deep});
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Invalid value of 'v': the value is nested more than 512 levels deep (line 1, column 513)");
  }
  EXPECT_EQ(convert_input_multiply({"v=[[1, 2]"})["v"], "[[1, 2]");
  EXPECT_THROW(convert_input_multiply({"v=caf\xe9"}), InvalidVariableError);
  EXPECT_EQ(convert_input_multiply({"v=caf\xc3\xa9 \xf0\x9f\x98\x80"})["v"], "caf\xc3\xa9 \xf0\x9f\x98\x80");
  EXPECT_EQ(convert_input_multiply({"v=[1e999]"})["v"], "[1e999]");
}
