// URL forming, query encoding and the value converters.
#include <gtest/gtest.h>

#include "utils/url.hpp"

#include <cmath>

#include "utils/errors.hpp"
#include "clients/collection_client.hpp"
#include "clients/collections.hpp"
#include "clients/entities.hpp"
#include "utils/json_integers.hpp"

using namespace zandrel;

// Rules checked by the cases: a missing slash between base and collection is added, a slash on
// both sides is kept doubled, a path in the base is kept, and an empty collection gives the base
// plus one slash.
TEST(UrlForming, CollectionResourceAndActionUrls) {
  struct Case {
    std::string base, collection, expected;
  } cases[] = {
      {"http://h:1", "v1/iam/users/", "http://h:1/v1/iam/users/"},
      {"http://h:1", "/v1/iam/users/", "http://h:1/v1/iam/users/"},
      {"http://h:1/", "v1/iam/users/", "http://h:1/v1/iam/users/"},
      {"http://h:1/", "/v1/iam/users/", "http://h:1//v1/iam/users/"},
      {"http://h:1/api/core", "/v1/iam/users/", "http://h:1/api/core/v1/iam/users/"},
      {"http://h:1", "", "http://h:1/"},
  };
  for (const auto& c : cases) {
    CollectionBaseClient client(c.base);
    EXPECT_EQ(client.collection_url(c.collection), c.expected) << c.base << " + " << c.collection;
  }
  // The base path /api stays in front of every collection path.
  CollectionBaseClient client("http://h:1/api");
  const std::string u = "0f0f0f0f-0000-4000-8000-000000000001";
  EXPECT_EQ(client.resource_url(USER_COLLECTION, u), "http://h:1/api/v1/iam/users/" + u);
  EXPECT_EQ(client.invoke_url(USER_COLLECTION, "reset_password", u),
            "http://h:1/api/v1/iam/users/" + u + "/actions/reset_password/invoke");
  // action_url ends at the action name, while invoke_url adds /invoke.
  EXPECT_EQ(client.action_url(CLIENT_COLLECTION, "me", "default"), "http://h:1/api/v1/iam/clients/default/actions/me");
  // A collection that already carries a query: the UUID replaces it.
  EXPECT_EQ(client.resource_url("/v1/iam/users/?fields=name", u), "http://h:1/api/v1/iam/users/" + u);
  // Without a trailing slash the last segment is replaced, as a relative reference would.
  EXPECT_EQ(url_join("http://h/a/b", "c"), "http://h/a/c");
  // A leading slash replaces the whole path of the base.
  EXPECT_EQ(url_join("http://h/a/b", "/c"), "http://h/c");
  // A base with no path gets a slash before the relative part.
  EXPECT_EQ(url_join("http://h", "c"), "http://h/c");
}

// url_host drops user info, port and the IPv6 brackets; get_base_url keeps scheme, host and port
// but drops user info, path and query; text that is not a URL gives an empty host and "://".
TEST(UrlParts, HostAndBaseAddress) {
  struct Case {
    std::string url, host, base;
  };
  for (const auto& c : std::vector<Case>{{"http://10.20.0.2/api/core", "10.20.0.2", "http://10.20.0.2"},
                                         {"https://u:p@realm.example:8443/x?q=1", "realm.example", "https://realm.example:8443"},
                                         {"http://[::1]:80/", "::1", "http://[::1]:80"},
                                         {"not-a-url", "", "://"}}) {
    EXPECT_EQ(url_host(c.url), c.host) << c.url;
    EXPECT_EQ(get_base_url(c.url), c.base) << c.url;
  }
}

// Spaces become '+', reserved characters and UTF-8 bytes are percent-encoded, booleans are written
// True and False, nulls are left out, an array repeats its key, and keys come out in insertion
// order.
TEST(QueryEncoding, ValuesListsAndEscaping) {
  Json params = Json::object();
  params["name"] = "a b&c=d/é";
  params["enabled"] = true;
  params["off"] = false;
  params["n"] = 42;
  params["x"] = 1.5;
  params["gone"] = nullptr;
  params["status"] = Json::array({"NEW", "ACTIVE"});
  EXPECT_EQ(encode_params(params),
            "name=a+b%26c%3Dd%2F%C3%A9&enabled=True&off=False&n=42&x=1.5&status=NEW&status=ACTIVE");
  EXPECT_EQ(url_with_params("http://h/p/", params).rfind("http://h/p/?name=", 0), 0u);
  // A URL that already has a query gets the new pairs after '&'.
  EXPECT_EQ(url_with_params("http://h/p/?fields=name", Json{{"a", "1"}}), "http://h/p/?fields=name&a=1");
  // No pairs left to write means no '?' is added at all.
  EXPECT_EQ(url_with_params("http://h/p/", Json::object()), "http://h/p/");
  EXPECT_EQ(url_with_params("http://h/p/", Json{{"only", nullptr}}), "http://h/p/");
}

TEST(EntityPaths, FieldsPlaceholdersAndReferences) {
  // Fields are added as repeated fields= pairs, joined with '&' when a query already exists.
  EXPECT_EQ(add_fields_to_url("/v1/iam/users/", {}), "/v1/iam/users/");
  EXPECT_EQ(add_fields_to_url("/v1/iam/users/", {"name", "status"}), "/v1/iam/users/?fields=name&fields=status");
  EXPECT_EQ(add_fields_to_url("/v1/iam/users/?fields=name", {"status"}), "/v1/iam/users/?fields=name&fields=status");
  // Titles with blanks or reserved characters are encoded like filter values.
  EXPECT_EQ(add_fields_to_url("/v1/iam/users/", {"first name", "a&b=c", "ü"}),
            "/v1/iam/users/?fields=first+name&fields=a%26b%3Dc&fields=%C3%BC");
  // Placeholders with no value given stay in braces.
  EXPECT_EQ(fill_collection(ROUTE_COLLECTION, {{"lb_uuid", "L"}, {"vhost_uuid", "V"}}), "/v1/network/lb/L/vhosts/V/routes/");
  EXPECT_EQ(fill_collection(ROUTE_COLLECTION, {{"lb_uuid", "L"}}), "/v1/network/lb/L/vhosts/{vhost_uuid}/routes/");
  // Takes the last non-empty path segment; a bare value comes back unchanged.
  EXPECT_EQ(uuid_from_ref("/v1/iam/roles/abc"), "abc");
  EXPECT_EQ(uuid_from_ref("/v1/iam/roles/abc/"), "abc");
  EXPECT_EQ(uuid_from_ref("abc"), "abc");
}

// Accepted forms are 32 hex digits with or without hyphens, in braces or with a urn:uuid: prefix,
// in any case; a short last group or a non-hex digit is refused.
TEST(UuidCheck, NamesThatLookLikeUuids) {
  EXPECT_TRUE(is_valid_uuid("0f0f0f0f-0000-4000-8000-000000000001"));
  EXPECT_TRUE(is_valid_uuid("0F0F0F0F00001000800000000000000A"));  // no hyphens, any version digit
  EXPECT_TRUE(is_valid_uuid("{0f0f0f0f-0000-4000-8000-000000000001}"));
  EXPECT_TRUE(is_valid_uuid("urn:uuid:0f0f0f0f-0000-4000-8000-000000000001"));
  EXPECT_FALSE(is_valid_uuid("reader"));
  EXPECT_FALSE(is_valid_uuid("0f0f0f0f-0000-4000-8000-00000000000"));
  EXPECT_FALSE(is_valid_uuid("0f0f0f0f-0000-4000-8000-00000000000g"));
}

// Booleans are matched without regard to case, other words stay text, leading zeros and
// surrounding blanks are allowed, single underscores between digits are dropped, and doubled
// underscores keep the value as text.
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
  // Infinity and nan spellings become floating values, while hex notation stays text.
  EXPECT_TRUE(std::isinf(convert_to_nearest_type("-Infinity").get<double>()));
  EXPECT_TRUE(std::isnan(convert_to_nearest_type("nan").get<double>()));
  EXPECT_EQ(convert_to_nearest_type("0x10"), Json("0x10"));
  // Valid JSON arrays and objects are parsed; broken or non-JSON bracket text, and the empty
  // string, stay strings.
  EXPECT_EQ(convert_to_nearest_type("[1, 2]"), Json::array({1, 2}));
  EXPECT_EQ(convert_to_nearest_type(R"({"a": "b"})"), (Json{{"a", "b"}}));
  EXPECT_EQ(convert_to_nearest_type("[1, 2"), Json("[1, 2"));
  EXPECT_EQ(convert_to_nearest_type("[not json]"), Json("[not json]"));
  EXPECT_EQ(convert_to_nearest_type(""), Json(""));
}

// Integers beyond 64 bits keep every digit and stay numbers, alone and
// inside JSON; on the wire they are number tokens.
TEST(Converters, IntegersBeyond64BitsStayNumbersWithEveryDigit) {
  // The largest unsigned 64-bit value still fits in a native unsigned number.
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
  // Values beyond the 64-bit range become big integers written with all their digits; a plus sign
  // and leading zeros are dropped.
  for (const Case& c : cases) {
    Json v = convert_to_nearest_type(c.text);
    EXPECT_TRUE(is_big_integer(v)) << c.text;
    EXPECT_EQ(json_text(v), c.json) << c.text;
  }
  // Inside JSON, big numbers keep their digits and strings that hold digits stay untouched.
  EXPECT_EQ(json_text(convert_to_nearest_type(
                R"({"n": 123456789012345678901234, "s": "9 99999999999999999999", "m": -99999999999999999999})")),
            R"({"n":123456789012345678901234,"s":"9 99999999999999999999","m":-99999999999999999999})");
  // Floats are written with a fraction, so 2e3 becomes 2000.0.
  EXPECT_EQ(convert_to_nearest_type("[18446744073709551615, -1, 1.5, 2e3]").dump(), "[18446744073709551615,-1,1.5,2000.0]");
  EXPECT_EQ(json_text(convert_input_multiply({"id=99999999999999999999", "js=[1, 12345678901234567890]"})),
            R"({"id":99999999999999999999,"js":[1,12345678901234567890]})");
}

TEST(Converters, KeyValueLists) {
  // The value is split at the first '=', an empty value is kept as "", and the later n=2 wins over
  // n=1.
  Json m = convert_input_multiply({"a=b=c", "n=1", "flag=true", "n=2", "empty="});
  EXPECT_EQ(m, (Json{{"a", "b=c"}, {"n", 2}, {"flag", true}, {"empty", ""}}));
  try {
    convert_input_multiply({"ok=1", "broken"});
    FAIL() << "no error";
  } catch (const InvalidVariableError& e) {
    // An entry without '=' is named in the error.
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
  // Bytes that are not valid UTF-8 are refused, while valid multibyte text, including four-byte
  // characters, is kept.
  EXPECT_THROW(convert_input_multiply({"v=caf\xe9"}), InvalidVariableError);
  EXPECT_EQ(convert_input_multiply({"v=caf\xc3\xa9 \xf0\x9f\x98\x80"})["v"], "caf\xc3\xa9 \xf0\x9f\x98\x80");
  // A number outside the double range makes the JSON unusable, so the value stays text.
  EXPECT_EQ(convert_input_multiply({"v=[1e999]"})["v"], "[1e999]");
}

TEST(RandomUuid, VersionFourCanonical) {
  std::string a = random_uuid4(), b = random_uuid4();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 36u);
  // Index 14 holds the version digit and index 19 the variant digit, one of 8, 9, a or b.
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  EXPECT_EQ(canonical_uuid(a), a);
}
