// URL forming, query encoding and entity paths.
#include <gtest/gtest.h>

#include "utils/url.hpp"

#include "utils/errors.hpp"
#include "clients/collection_client.hpp"
#include "clients/collections.hpp"
#include "clients/entities.hpp"

using namespace zandrel;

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
  CollectionBaseClient client("http://h:1/api");
  const std::string u = "0f0f0f0f-0000-4000-8000-000000000001";
  EXPECT_EQ(client.resource_url(USER_COLLECTION, u), "http://h:1/api/v1/iam/users/" + u);
  EXPECT_EQ(client.invoke_url(USER_COLLECTION, "reset_password", u),
            "http://h:1/api/v1/iam/users/" + u + "/actions/reset_password/invoke");
  EXPECT_EQ(client.action_url(CLIENT_COLLECTION, "me", "default"), "http://h:1/api/v1/iam/clients/default/actions/me");
  // A collection that already carries a query: the UUID replaces it.
  EXPECT_EQ(client.resource_url("/v1/iam/users/?fields=name", u), "http://h:1/api/v1/iam/users/" + u);
  // Without a trailing slash the last segment is replaced, as a relative reference would.
  EXPECT_EQ(url_join("http://h/a/b", "c"), "http://h/a/c");
  EXPECT_EQ(url_join("http://h/a/b", "/c"), "http://h/c");
  EXPECT_EQ(url_join("http://h", "c"), "http://h/c");
}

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
  EXPECT_EQ(url_with_params("http://h/p/?fields=name", Json{{"a", "1"}}), "http://h/p/?fields=name&a=1");
  EXPECT_EQ(url_with_params("http://h/p/", Json::object()), "http://h/p/");
  EXPECT_EQ(url_with_params("http://h/p/", Json{{"only", nullptr}}), "http://h/p/");
}

TEST(EntityPaths, FieldsPlaceholdersAndReferences) {
  EXPECT_EQ(add_fields_to_url("/v1/iam/users/", {}), "/v1/iam/users/");
  EXPECT_EQ(add_fields_to_url("/v1/iam/users/", {"name", "status"}), "/v1/iam/users/?fields=name&fields=status");
  EXPECT_EQ(add_fields_to_url("/v1/iam/users/?fields=name", {"status"}), "/v1/iam/users/?fields=name&fields=status");
  // Titles with blanks or reserved characters are encoded like filter values.
  EXPECT_EQ(add_fields_to_url("/v1/iam/users/", {"first name", "a&b=c", "ü"}),
            "/v1/iam/users/?fields=first+name&fields=a%26b%3Dc&fields=%C3%BC");
  EXPECT_EQ(fill_collection(ROUTE_COLLECTION, {{"lb_uuid", "L"}, {"vhost_uuid", "V"}}), "/v1/network/lb/L/vhosts/V/routes/");
  EXPECT_EQ(fill_collection(ROUTE_COLLECTION, {{"lb_uuid", "L"}}), "/v1/network/lb/L/vhosts/{vhost_uuid}/routes/");
  EXPECT_EQ(uuid_from_ref("/v1/iam/roles/abc"), "abc");
  EXPECT_EQ(uuid_from_ref("/v1/iam/roles/abc/"), "abc");
  EXPECT_EQ(uuid_from_ref("abc"), "abc");
}

TEST(UuidCheck, NamesThatLookLikeUuids) {
  EXPECT_TRUE(is_valid_uuid("0f0f0f0f-0000-4000-8000-000000000001"));
  EXPECT_TRUE(is_valid_uuid("0F0F0F0F00001000800000000000000A"));  // no hyphens, any version digit
  EXPECT_TRUE(is_valid_uuid("{0f0f0f0f-0000-4000-8000-000000000001}"));
  EXPECT_TRUE(is_valid_uuid("urn:uuid:0f0f0f0f-0000-4000-8000-000000000001"));
  EXPECT_FALSE(is_valid_uuid("reader"));
  EXPECT_FALSE(is_valid_uuid("0f0f0f0f-0000-4000-8000-00000000000"));
  EXPECT_FALSE(is_valid_uuid("0f0f0f0f-0000-4000-8000-00000000000g"));
}

TEST(RandomUuid, VersionFourCanonical) {
  std::string a = random_uuid4(), b = random_uuid4();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  EXPECT_EQ(canonical_uuid(a), a);
}
