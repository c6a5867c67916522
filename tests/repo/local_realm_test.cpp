// Whether a realm counts as local, and the address deploy serves from.
#include <gtest/gtest.h>

#include "utils/errors.hpp"
#include "repo/local_realm.hpp"

using namespace zandrel;

// The cases cover a network with host bits set, a bare address, a prefix above 32, an empty
// prefix, an octet above 255, IPv6, an empty string and trailing characters. Each of these is
// accepted or refused as a whole.
TEST(LocalRealm, NetworksAreParsedStrictly) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"10.20.0.0/22", true}, {"10.20.0.1/22", false}, {"127.0.0.0/8", true}, {"10.0.0.5", true},
               {"0.0.0.0/0", true},    {"10.0.0.0/33", false},  {"10.0.0.0/", false},   {"300.0.0.0/8", false},
               {"fd00::/8", false},    {"", false},             {"10.0.0.0/8x", false}};
  // The streamed text names the case that failed.
  for (const auto& c : cases) EXPECT_EQ(parse_ipv4_network(c.text).has_value(), c.ok) << c.text;
  auto n = parse_ipv4_network("10.20.0.0/22");
  EXPECT_TRUE(n->contains(0x0A140301));   // 10.20.3.1
  EXPECT_FALSE(n->contains(0x0A140401));  // 10.20.4.1
}

TEST(LocalRealm, LoopbackNetworkGivesALoopbackAddress) {
  auto address = local_address_in_network(*parse_ipv4_network("127.0.0.0/8"));
  ASSERT_TRUE(address);
  // rfind(prefix, 0) == 0 is a prefix check.
  EXPECT_EQ(address->rfind("127.", 0), 0u);
  // TEST-NET-2 is routed out of some other interface, if at all.
  EXPECT_FALSE(local_address_in_network(*parse_ipv4_network("198.51.100.0/24")));
}

TEST(LocalRealm, WhichRealmsAreLocal) {
  Json cfg = Json::parse(R"({
    "current-realm": "stand",
    "realms": {
      "stand": {"local": true, "meta": {"cidr": "127.0.0.0/8"}},
      "hostbits": {"local": true, "meta": {"cidr": "127.0.0.1/8"}},
      "elsewhere": {"local": true, "meta": {"cidr": "198.51.100.0/24"}},
      "nocidr": {"local": true},
      "remote": {"meta": {"cidr": "127.0.0.0/8"}},
      "textflag": {"local": "yes"}
    }})");
  // An empty name means the realm in current-realm, which here is stand.
  EXPECT_TRUE(is_local_realm(cfg, ""));
  EXPECT_TRUE(is_local_realm(cfg, "stand"));
  // local: true with no cidr still counts as local.
  EXPECT_TRUE(is_local_realm(cfg, "nocidr"));
  // The realms fail for different reasons. hostbits has a cidr that does not parse, elsewhere has
  // no local interface, remote has no local flag, textflag's flag is text rather than true, and
  // unknown does not exist.
  for (const char* name : {"hostbits", "elsewhere", "remote", "textflag", "unknown"})
    EXPECT_FALSE(is_local_realm(cfg, name)) << name;
  // A configuration with no current realm has nothing to be local.
  EXPECT_FALSE(is_local_realm(Json::object(), ""));

  EXPECT_EQ(local_bind_address(cfg, "stand").rfind("127.", 0), 0u);
  // A missing cidr, one that does not parse and one with no local interface all end in the same
  // CatalogError message.
  for (const char* name : {"nocidr", "hostbits", "elsewhere"}) {
    try {
      local_bind_address(cfg, name);
      ADD_FAILURE() << name;
    } catch (const CatalogError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Unable to determine a local IP address reachable from the realm. Ensure the current realm has a "
                "valid 'meta.cidr' set and this machine has an interface in that network.");
    }
  }
}
