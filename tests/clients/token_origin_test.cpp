// A cached token goes only to the endpoint it came from, even when another
// realm makes the same cache key, and today's cache files stay readable.
#include <gtest/gtest.h>

#include "raw_server.hpp"
#include "test_support.hpp"

using namespace testing_support;

namespace {

// An identity service and user list that hands out "TOKEN_<name><n>", n
// counting its logins.
RawServer realm_server(const std::string& name) {
  return RawServer([name, logins = 0](const std::string& req) mutable {
    if (req.find("get_token") == std::string::npos) return http_answer(200, "[]");
    std::string n = std::to_string(++logins);
    return http_answer(200, R"({"access_token":"TOKEN_)" + name + n + R"(","refresh_token":"R_)" + name + n + R"("})");
  });
}

size_t token_requests(const RawServer& s) {
  size_t n = 0;
  for (const auto& r : s.requests()) n += r.find("get_token") != std::string::npos;
  return n;
}

std::string realm_entry(const std::string& name, const RawServer& s, const std::string& user) {
  return "  " + name + ":\n    endpoint: " + s.url() + "\n    current-context: c\n    contexts: {c: {user: " + user +
         ", password: pw}}\n";
}

}  // namespace

TEST(TokenOrigin, ACachedTokenStaysWithItsEndpoint) {
  RawServer a = realm_server("A"), b = realm_server("B");
  TempDir home;
  write_file(home / ".zandrel/zandrelctl.yaml", "current-realm: prod\nrealms:\n" + realm_entry("prod", a, "ops_admin") +
                                                    realm_entry("prod_ops", b, "admin"));
  auto list = [&](std::vector<std::string> extra) {
    extra.insert(extra.end(), {"--no-check-updates", "iam", "users", "list"});
    return run_zandrel(home.path(), extra);
  };
  ASSERT_EQ(list({}).status, 0);
  EXPECT_NE(read_file(home / ".zandrel/zandrel_tokens.json").find("\"endpoint\": \"" + a.url() + "\""),
            std::string::npos);
  // prod's own next call uses its cache.
  ASSERT_EQ(list({}).status, 0);
  EXPECT_EQ(token_requests(a), 1u);
  // The same realm and user, pointed at another endpoint with -e.
  EXPECT_EQ(list({"-e", b.url()}).status, 0);
  EXPECT_EQ(token_requests(b), 1u);
  // Another realm whose key collides with prod's ("prod_ops_admin_"), on
  // the endpoint prod was just pointed at: its own login all the same.
  EXPECT_EQ(list({"-r", "prod_ops"}).status, 0);
  EXPECT_EQ(token_requests(b), 2u);
  EXPECT_EQ(b.received().find("TOKEN_A"), std::string::npos) << b.received();
  EXPECT_NE(b.requests().back().find("Bearer TOKEN_B2"), std::string::npos) << b.requests().back();
}

TEST(TokenOrigin, EntriesWithoutAnEndpointOnlyForTheirOneConfiguredOwner) {
  RawServer a = realm_server("A"), b = realm_server("B");
  const std::string old_cache = R"({"prod_ops_admin_": {"access_token": "OLD", "refresh_token": "OLDR"}})";
  struct Case {
    const char* name;
    std::string config;
    bool used;
  } cases[] = {
      {"sole owner", "current-realm: prod_ops\nrealms:\n" + realm_entry("prod_ops", b, "admin"), true},
      {"colliding realms",
       "current-realm: prod_ops\nrealms:\n" + realm_entry("prod", a, "ops_admin") + realm_entry("prod_ops", b, "admin"),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    write_file(home / ".zandrel/zandrelctl.yaml", c.config);
    write_file(home / ".zandrel/zandrel_tokens.json", old_cache);
    size_t before = b.requests().size();
    ASSERT_EQ(run_zandrel(home.path(), {"--no-check-updates", "iam", "users", "list"}).status, 0);
    auto seen = b.requests();
    ASSERT_GT(seen.size(), before);
    EXPECT_EQ(seen[before].find("get_token") == std::string::npos, c.used);
    EXPECT_EQ(seen[before].find("Bearer OLD") != std::string::npos, c.used);
  }
  // Going to another endpoint than its realm's, the old entry stays unused.
  TempDir home;
  write_file(home / ".zandrel/zandrelctl.yaml",
             "current-realm: prod_ops\nrealms:\n" + realm_entry("prod_ops", b, "admin"));
  write_file(home / ".zandrel/zandrel_tokens.json", old_cache);
  ASSERT_EQ(run_zandrel(home.path(), {"--no-check-updates", "-e", a.url(), "iam", "users", "list"}).status, 0);
  EXPECT_EQ(a.received().find("Bearer OLD"), std::string::npos);
}
