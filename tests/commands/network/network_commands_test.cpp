// The network commands against the realm simulator, in process; the first
// border addition runs the binary end to end.
#include "realm_test.hpp"

namespace {

using namespace testing_support;

// These UUIDs are the ones in kSeed, so commands can reach the seeded border, load balancer, vhost
// and node by UUID as well as by name.
const std::string kProject = "c0000000-0000-4000-8000-000000000001";
const std::string kBorder = "b0000000-0000-4000-8000-000000000001";
const std::string kLb = "10000000-0000-4000-8000-000000000001";
const std::string kVhost = "20000000-0000-4000-8000-000000000001";
const std::string kNode = "30000000-0000-4000-8000-000000000001";
// kBorders is the collection path; tests append kBorder to it to get the single border's path used
// by PUT and by lookups by UUID.
const std::string kBorders = "/v1/network/border/";

// The suite shares one realm seeded with this text. The "edge" border has two SNAT rules and two
// forwards for the edit tests to rewrite. The two records named "twin" make a lookup by that name
// ambiguous. Seeding kBorder lets a create with that UUID fail as a duplicate.
const char* kSeed = R"(
users:
  - {username: admin, password: s3cret, email: admin@example.org}
records:
  /v1/compute/nodes/:
    - {uuid: 30000000-0000-4000-8000-000000000001, name: gw, status: ACTIVE}
  /v1/network/border/:
    - uuid: b0000000-0000-4000-8000-000000000001
      name: edge
      project_id: c0000000-0000-4000-8000-000000000001
      type: {kind: core_agent}
      status: ACTIVE
      ipsv4: [203.0.113.9]
      snat_rules:
        - {source_cidr: 10.0.0.0/24, mode: masquerade, snat_to: null}
        - {source_cidr: 10.1.0.0/24, mode: snat, snat_to: 203.0.113.9}
      forwards:
        - {proto: tcp, public_ip: 198.51.100.1, listen_port: 80, to_host: 10.0.0.5, to_port: 8080}
        - {proto: udp, public_ip: null, listen_port: 53, to_host: 10.0.0.2, to_port: 53}
    - {name: twin, project_id: c0000000-0000-4000-8000-000000000001, type: {kind: core_agent}}
    - {name: twin, project_id: c0000000-0000-4000-8000-000000000001, type: {kind: core_agent}}
  /v1/network/lb/:
    - {uuid: 10000000-0000-4000-8000-000000000001, name: front, project_id: c0000000-0000-4000-8000-000000000001,
       ipsv4: [203.0.113.20], type: {kind: http}, status: ACTIVE}
  /v1/network/lb/10000000-0000-4000-8000-000000000001/vhosts/:
    - {uuid: 20000000-0000-4000-8000-000000000001, name: site, protocol: https, port: 443, enabled: true,
       external_sources: [], status: ACTIVE}
)";

// The realm is started once per suite, so record changes made by one test are still there in the
// tests after it. sim().reset() clears the request log between steps but keeps the stored records.
class NetworkTest : public RealmTest {
protected:
  static void SetUpTestSuite() { start_realm(kSeed); }
  static void TearDownTestSuite() { stop_realm(); }
};

// Runs the real binary. "bo" abbreviates the borders group. A plain -s gives a masquerade rule,
// and "cidr=ip" gives an snat rule. "@ip" sets the forward's public address and "+nat" asks for
// full NAT.
TEST_F(NetworkTest, BorderAddSendsTheRecordInOrder) {
  auto r = admin_binary({"network", "bo", "add", "-p", kProject, "-n", "gw1", "-s", "10.0.0.0/24", "-s",
                  "10.2.0.0/16=203.0.113.5", "-f", "tcp:80:10.0.0.5:8080", "-f", "udp:53:10.0.0.2:53@203.0.113.7+nat"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto body = last_body("POST", kBorders);
  // Key order is asserted, not only the set of keys. No "node" key appears because --node was not
  // given.
  EXPECT_EQ(keys(body), (std::vector<std::string>{"uuid", "name", "description", "project_id", "type", "snat_rules",
                                                  "forwards"}));
  // An omitted description is sent as an empty string, not left out.
  EXPECT_EQ(body["description"], "");
  // The default kind is core_agent, and it gets no cpu, ram or disk_size fields.
  EXPECT_EQ(body["type"], (json{{"kind", "core_agent"}}));
  EXPECT_EQ(body["snat_rules"][1], (json{{"source_cidr", "10.2.0.0/16"}, {"mode", "snat"}, {"snat_to", "203.0.113.5"}}));
  // A forward without "@" has public_ip null and no full_nat key at all.
  EXPECT_EQ(body["forwards"][0],
            (json{{"proto", "tcp"}, {"public_ip", nullptr}, {"listen_port", 80}, {"to_host", "10.0.0.5"}, {"to_port", 8080}}));
  EXPECT_EQ(body["forwards"][1]["full_nat"], true);
  EXPECT_TRUE(has(r.out, "┃ Field")) << r.out;
  EXPECT_TRUE(has(r.out, "203.0.113.")) << r.out;

  // A dedicated gateway gets the sizing defaults; a node rides along.
  auto core = admin({"network", "borders", "add", "-p", kProject, "-k", "core", "--node", kNode, "-u", kBorder});
  // A refused create gives exit status 1, the status used here for command errors.
  EXPECT_EQ(core.status, 1);
  EXPECT_TRUE(has(core.err, "Error: Already exists: {'uuid': '" + kBorder + "', 'name': 'border'")) << core.err;
  body = last_body("POST", kBorders);
  // Kind core gets the sizing defaults cpu 1, ram 512 and disk_size 10 when no sizing option is
  // given.
  EXPECT_EQ(body["type"], (json{{"kind", "core"}, {"cpu", 1}, {"ram", 512}, {"disk_size", 10}}));
  // --node adds its key after all the others.
  EXPECT_EQ(keys(body).back(), "node");
  EXPECT_EQ(body["node"], kNode);
}

// Status 1 marks specs the command rejects with an "Error:" message. Status 2 marks option parsing
// failures: a bad UUID, an unknown kind, a non-numeric --cpu or a missing required option.
TEST_F(NetworkTest, BadRulesAndOptionsSendNothing) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;
  };
  // Only shape errors in forward specs end with this grammar hint. A bad port in an otherwise
  // well-formed spec is reported without it.
  const std::string expected = " (expected <tcp|udp>:<listen_port>:<to_host>:<to_port>[@<public_ip>][+nat])";
  const Case cases[] = {
      {{"add", "-p", kProject, "-s", "10.0.0.0/24", "-s", "=1.2.3.4"}, 1, "Error: Invalid SNAT spec: '=1.2.3.4'"},
      {{"add", "-p", kProject, "-f", "TCP:80:h:80"}, 1, "Error: Invalid forward spec: 'TCP:80:h:80'" + expected},
      {{"add", "-p", kProject, "-f", "tcp:web:h:80"}, 1, "Error: Invalid port in forward spec: 'tcp:web:h:80'"},
      {{"add", "-p", "not-a-uuid"}, 2, "Invalid value for '--project-id'"},
      {{"add", "-p", kProject, "-k", "vm"}, 2, "Invalid value for '--kind'"},
      {{"add", "-p", kProject, "--cpu", "many"}, 2, "Invalid value for '--cpu'"},
      {{"add"}, 2, "Missing option '--project-id'"},
      {{"snat-add", "edge", "10.0.0.0/24="}, 1, "Error: Invalid SNAT spec: '10.0.0.0/24='"},
      {{"forward-add", "edge", "tcp:80:10.0.0.5:8080@"}, 1,
       "Error: Invalid forward spec: 'tcp:80:10.0.0.5:8080@'" + expected},
      {{"forward-del", "edge", "tcp:http"}, 1,
       "Error: Invalid forward key: 'tcp:http' (expected <tcp|udp>:<listen_port>)"},
  };
  // Every case runs under "network borders" with its own arguments appended.
  for (const auto& c : cases) {
    std::vector<std::string> args{"network", "borders"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = admin(args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << r.err;
    EXPECT_TRUE(has(r.err, c.error)) << r.err;
    // No request at all, not even the GET for the name "edge". The spec is therefore checked
    // before the border is looked up.
    EXPECT_EQ(api_requests().size(), 0u) << c.args[0];
  }
}

TEST_F(NetworkTest, SnatEditsRewriteOnlyTheRuleList) {
  // Addressing the border by name costs a GET on the collection before the PUT to the border's own
  // path.
  auto r = admin({"network", "borders", "snat-add", "edge", "10.0.0.0/24=198.51.100.7"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(api_calls(), (std::vector<std::string>{"GET " + kBorders, "PUT " + kBorders + kBorder}));
  auto body = last_body("PUT", kBorders + kBorder);
  // The PUT is a partial update that carries only the SNAT list.
  ASSERT_EQ(keys(body), std::vector<std::string>{"snat_rules"});
  // The replaced rule moves to the end.
  EXPECT_EQ(body["snat_rules"][0]["source_cidr"], "10.1.0.0/24");
  EXPECT_EQ(body["snat_rules"][1], (json{{"source_cidr", "10.0.0.0/24"}, {"mode", "snat"}, {"snat_to", "198.51.100.7"}}));
  EXPECT_TRUE(has(r.out, "198.51.100.7"));

  sim().reset();
  // By UUID, the lookup is a single GET on the border's path. A CIDR with no matching rule stops
  // before any PUT.
  auto none = admin({"network", "borders", "snat-del", kBorder, "10.9.0.0/24"});
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(has(none.err, "Error: No SNAT rule for 10.9.0.0/24")) << none.err;
  EXPECT_EQ(api_calls(), std::vector<std::string>{"GET " + kBorders + kBorder});

  auto del = admin({"network", "borders", "snat-del", kBorder, "10.1.0.0/24"});
  ASSERT_EQ(del.status, 0) << del.err;
  EXPECT_EQ(stored(kBorders, kBorder)["snat_rules"],
            json::array({{{"source_cidr", "10.0.0.0/24"}, {"mode", "snat"}, {"snat_to", "198.51.100.7"}}}));
  // The forwards are still the seeded two, so the SNAT edits left them alone.
  EXPECT_EQ(stored(kBorders, kBorder)["forwards"].size(), 2u);
}

TEST_F(NetworkTest, ForwardEditsKeyOnProtocolAndPort) {
  // Another public address on tcp/80 still replaces the forward.
  auto r = admin({"network", "bo", "forward-add", "edge", "tcp:80:10.0.0.6:80@203.0.113.9+nat"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto body = last_body("PUT", kBorders + kBorder);
  ASSERT_EQ(keys(body), std::vector<std::string>{"forwards"});
  // The seeded tcp/80 forward is dropped and the new one appended, so udp/53 is now first and the
  // count stays two.
  ASSERT_EQ(body["forwards"].size(), 2u);
  EXPECT_EQ(body["forwards"][0]["proto"], "udp");
  EXPECT_EQ(body["forwards"][1]["to_host"], "10.0.0.6");
  EXPECT_EQ(body["forwards"][1]["full_nat"], true);

  sim().reset();
  // Port 53 exists only as udp, so tcp:53 matches nothing. Only the name lookup's GET is made.
  auto wrong_proto = admin({"network", "bo", "forward-del", "edge", "tcp:53"});
  EXPECT_EQ(wrong_proto.status, 1);
  EXPECT_TRUE(has(wrong_proto.err, "Error: No forward on tcp:53")) << wrong_proto.err;
  EXPECT_EQ(api_calls(), std::vector<std::string>{"GET " + kBorders});

  // "0053" matches the forward listening on 53, so ports are compared by value, not as text.
  auto del = admin({"network", "bo", "forward-del", "edge", "udp:0053"});
  ASSERT_EQ(del.status, 0) << del.err;
  EXPECT_EQ(stored(kBorders, kBorder)["forwards"].size(), 1u);

  // Both seeded "twin" borders match the name, so the command stops with an ambiguity error
  // instead of choosing one.
  auto twin = admin({"network", "bo", "forward-del", "twin", "udp:53"});
  EXPECT_EQ(twin.status, 1);
  EXPECT_TRUE(has(twin.err, "Error: Multiple entities (/v1/network/border/) with name twin found")) << twin.err;
  // The status is not checked here, only the not-found message.
  auto missing = admin({"network", "bo", "snat-add", "nowhere", "10.0.0.0/8"});
  EXPECT_TRUE(has(missing.err, "Error: entity (/v1/network/border/) with name nowhere not found")) << missing.err;
}

TEST_F(NetworkTest, ListColumns) {
  // The seeded border has no node, so that column goes.
  auto table = admin({"network", "borders", "list", "-f", "name=edge"});
  ASSERT_EQ(table.status, 0) << table.err;
  // The Node column is left out of the table when no listed row has a node.
  EXPECT_FALSE(has(table.out, "Node"));
  auto as_json = json::parse(admin({"network", "borders", "list", "-f", "name=edge", "-o", "json"}).out);
  ASSERT_EQ(as_json.size(), 1u);
  // The JSON rows use the table's column names ("project", "ips"), not the record's field names.
  EXPECT_EQ(keys(as_json[0]), (std::vector<std::string>{"uuid", "project", "name", "status", "type", "ips"}));
  // ips is rendered as a single string in list syntax, not as a JSON array.
  EXPECT_EQ(as_json[0]["ips"], "['203.0.113.9']");

  // "l" abbreviates the load balancer group. Its columns keep the field name ipsv4 and put status
  // last.
  auto lbs = json::parse(admin({"network", "l", "list", "-o", "json"}).out);
  EXPECT_EQ(keys(lbs[0]), (std::vector<std::string>{"uuid", "project", "name", "ipsv4", "type", "status"}));
}

TEST_F(NetworkTest, NestedGroupsNeedTheirParents) {
  // vhosts live under a load balancer, so without --lb-uuid the parser fails with status 2 and
  // names the missing option.
  auto missing = admin({"network", "vhosts", "list"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_TRUE(has(missing.err, "--lb-uuid")) << missing.err;
  // routes need --vhost-uuid as well, so --lb-uuid alone is still a usage error.
  EXPECT_EQ(admin({"network", "routes", "list", "--lb-uuid", kLb}).status, 2);

  auto vhosts = admin({"network", "v", "list", "--lb-uuid", kLb, "-o", "json"});
  ASSERT_EQ(vhosts.status, 0) << vhosts.err;
  auto rows = json::parse(vhosts.out);
  EXPECT_EQ(keys(rows[0]), (std::vector<std::string>{"uuid", "name", "protocol", "port", "domains", "enabled",
                                                      "external sources", "status"}));
  // The seeded vhost has no domains, which show as an empty string.
  EXPECT_EQ(rows[0]["domains"], "");
  // "r l" abbreviates routes list. An empty result prints as "[]" followed by a newline.
  auto routes = admin({"network", "r", "l", "--lb-uuid", kLb, "--vhost-uuid", kVhost, "-o", "json"});
  ASSERT_EQ(routes.status, 0) << routes.err;
  EXPECT_EQ(routes.out, "[]\n");
  // The routes path nests the vhost under the load balancer.
  EXPECT_EQ(api_calls().back(), "GET /v1/network/lb/" + kLb + "/vhosts/" + kVhost + "/routes/");
  // p1 is in no seed, so the name lookup reports it not found.
  auto pools = admin({"network", "b", "delete", "-y", "--lb-uuid", kLb, "p1"});
  EXPECT_TRUE(has(pools.err, "with name p1 not found")) << pools.err;
}

}  // namespace
