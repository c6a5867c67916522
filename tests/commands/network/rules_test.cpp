// The border rule grammars and the edits of a border's rule lists.
#include <gtest/gtest.h>

#include "utils/errors.hpp"
#include "commands/network/rules.hpp"

namespace zandrel {
namespace {

// Returns the message of a thrown CommandError, or "" when fn returns normally. Any other
// exception escapes and fails the test.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const CommandError& e) {
    return e.what();
  }
  return "";
}

TEST(SnatSpec, AcceptedTexts) {
  struct Case {
    std::string spec;
    Json rule;
  };
  const Case cases[] = {
      {"10.0.0.0/24", {{"source_cidr", "10.0.0.0/24"}, {"mode", "masquerade"}, {"snat_to", nullptr}}},
      {"10.0.0.0/24=203.0.113.5", {{"source_cidr", "10.0.0.0/24"}, {"mode", "snat"}, {"snat_to", "203.0.113.5"}}},
      // Only the first "=" splits; the source is taken as written.
      {"a=b=c", {{"source_cidr", "a"}, {"mode", "snat"}, {"snat_to", "b=c"}}},
      {"not a cidr", {{"source_cidr", "not a cidr"}, {"mode", "masquerade"}, {"snat_to", nullptr}}},
  };
  for (const auto& c : cases) {
    Json rule = parse_snat(c.spec);
    EXPECT_EQ(rule, c.rule) << c.spec;
    // Key order is part of the result: source_cidr always comes first.
    EXPECT_EQ(rule.begin().key(), "source_cidr");
  }
}

TEST(SnatSpec, RefusedTexts) {
  // Refused texts: an empty spec, an empty source, an empty target, and a bare "=".
  for (std::string spec : {"", "=203.0.113.5", "10.0.0.0/24=", "="})
    EXPECT_EQ(error_of([&] { parse_snat(spec); }), "Invalid SNAT spec: '" + spec + "'") << spec;
}

TEST(ForwardSpec, AcceptedTexts) {
  struct Case {
    std::string spec;
    Json forward;
  };
  const Case cases[] = {
      {"tcp:80:10.0.0.5:8080",
       {{"proto", "tcp"}, {"public_ip", nullptr}, {"listen_port", 80}, {"to_host", "10.0.0.5"}, {"to_port", 8080}}},
      {"udp:53:10.0.0.2:53@203.0.113.7+nat",
       {{"proto", "udp"}, {"public_ip", "203.0.113.7"}, {"listen_port", 53}, {"to_host", "10.0.0.2"},
        {"to_port", 53}, {"full_nat", true}}},
      {"tcp:22:h:2222+nat",
       {{"proto", "tcp"}, {"public_ip", nullptr}, {"listen_port", 22}, {"to_host", "h"}, {"to_port", 2222},
        {"full_nat", true}}},
      // No range check, an empty target host, and "@" only splits once.
      {"udp:0::99999@a@b",
       {{"proto", "udp"}, {"public_ip", "a@b"}, {"listen_port", 0}, {"to_host", ""}, {"to_port", 99999}}},
      {"tcp:-1:h:+7",
       {{"proto", "tcp"}, {"public_ip", nullptr}, {"listen_port", -1}, {"to_host", "h"}, {"to_port", 7}}},
  };
  // Signs and leading zeros pass through integer parsing: "+7" becomes 7, "-1" stays -1 and "0"
  // stays 0.
  for (const auto& c : cases) EXPECT_EQ(parse_forward(c.spec), c.forward) << c.spec;
}

TEST(ForwardSpec, RefusedTexts) {
  const std::string expected = " (expected <tcp|udp>:<listen_port>:<to_host>:<to_port>[@<public_ip>][+nat])";
  // Shape errors: an upper-case protocol, too few or too many fields, an empty public address
  // after "@", and protocols other than tcp and udp. A bracketed IPv6 host adds colons and so too
  // many fields.
  for (std::string spec : {"TCP:80:10.0.0.5:8080", "tcp:80:10.0.0.5", "tcp:80:10.0.0.5:8080@", "tcp:80:10.0.0.5:8080@+nat",
                           "icmp:1:h:1", "", "+nat", "tcp:1:h:2:3", "tcp:80:[::1]:80"})
    EXPECT_EQ(error_of([&] { parse_forward(spec); }), "Invalid forward spec: '" + spec + "'" + expected) << spec;
  // Port errors: non-numeric, empty, decimal or overflowing ports. "+nat" placed before "@" is not
  // at the end, so it stays in the port text "8080+nat".
  for (std::string spec : {"tcp:web:10.0.0.5:80", "tcp:80:10.0.0.5:8080+nat@203.0.113.7", "tcp::h:80", "udp:1:h:1.5",
                           "tcp:99999999999999999999:h:1", "tcp:true:h:1"})
    EXPECT_EQ(error_of([&] { parse_forward(spec); }), "Invalid port in forward spec: '" + spec + "'") << spec;
}

TEST(ForwardKey, AcceptedAndRefused) {
  // The key keeps the port as written, leading zeros included; matching by value happens in
  // forwards_without.
  auto key = parse_forward_key("udp:0053");
  EXPECT_EQ(key.proto, "udp");
  EXPECT_EQ(key.port, "0053");
  // A key is refused without a port, with an empty or non-numeric port, with an extra field, with
  // an upper-case or unknown protocol, or with a missing one. Unlike parse_forward, it also
  // refuses a signed port or one with a space.
  for (std::string listen : {"tcp", "tcp:", "TCP:80", "tcp:80:1", "tcp:-1", "tcp: 80", "sctp:80", ":80"})
    EXPECT_EQ(error_of([&] { parse_forward_key(listen); }),
              "Invalid forward key: '" + listen + "' (expected <tcp|udp>:<listen_port>)")
        << listen;
}

TEST(RuleEdits, SnatAddReplacesAndMovesToTheEnd) {
  Json current = Json::array({parse_snat("10.0.0.0/24"), parse_snat("10.1.0.0/24")});
  Json updated = snat_rules_with(current, parse_snat("10.0.0.0/24=1.2.3.4"));
  ASSERT_EQ(updated.size(), 2u);
  EXPECT_EQ(updated[0]["source_cidr"], "10.1.0.0/24");
  EXPECT_EQ(updated[1]["snat_to"], "1.2.3.4");
  // A null current list counts as empty, so the result holds only the new rule.
  EXPECT_EQ(snat_rules_with(nullptr, parse_snat("x")).size(), 1u);
}

TEST(RuleEdits, SnatDelComparesTextExactly) {
  Json current = Json::array({parse_snat("10.0.0.0/24"), parse_snat("10.1.0.0/24")});
  // A trailing space is enough to miss, and a miss returns no value rather than an unchanged list.
  EXPECT_FALSE(snat_rules_without(current, "10.0.0.0/24 ").has_value());
  EXPECT_FALSE(snat_rules_without(nullptr, "x").has_value());
  auto left = snat_rules_without(current, "10.0.0.0/24");
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, Json::array({parse_snat("10.1.0.0/24")}));
  // Removing the only rule gives an empty array, which is a value, unlike a miss.
  EXPECT_EQ(*snat_rules_without(Json::array({parse_snat("a")}), "a"), Json::array());
}

TEST(RuleEdits, ForwardsKeyedByProtoAndListenPort) {
  Json current = Json::array({parse_forward("tcp:80:10.0.0.5:8080@1.1.1.1"), parse_forward("udp:80:10.0.0.6:80")});
  // Another public address on tcp/80 still replaces the first forward.
  Json updated = forwards_with(current, parse_forward("tcp:80:10.0.0.9:80@2.2.2.2"));
  ASSERT_EQ(updated.size(), 2u);
  EXPECT_EQ(updated[0]["proto"], "udp");
  EXPECT_EQ(updated[1]["to_host"], "10.0.0.9");

  // The same port under another protocol is not a match.
  EXPECT_FALSE(forwards_without(Json::array({parse_forward("udp:80:h:80")}), parse_forward_key("tcp:80")));
  // The key parser accepts an overflowing port, but it matches no forward.
  EXPECT_FALSE(forwards_without(current, parse_forward_key("tcp:99999999999999999999999")));
  // "080" removes the tcp forward listening on 80.
  auto left = forwards_without(current, parse_forward_key("tcp:080"));
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, Json::array({parse_forward("udp:80:10.0.0.6:80")}));
}

}  // namespace
}  // namespace zandrel
