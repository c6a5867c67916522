// Every family's list command reaches the shared formatter with its own
// columns: one record per family in the realm simulator, listed in process
// as JSON (keys and a cell) and as a table (titles). The formats themselves
// are tested once, in tests/output.
#include <cctype>

#include "realm_test.hpp"

namespace {

using namespace testing_support;

// The domain whose records are listed; the records list needs its uuid through --domain-uuid, and
// the seed repeats it in the records path.
const std::string kDomain = "d1000000-0000-4000-8000-000000000001";
const std::string kProject = "c0000000-0000-4000-8000-000000000001";

const std::string kSeed = R"(
users:
  - {username: admin, password: s3cret}
records:
  /v1/iam/roles/:
    - {uuid: a1000000-0000-4000-8000-000000000001, name: reader, status: ACTIVE}
  /v1/network/border/:
    - {uuid: a2000000-0000-4000-8000-000000000001, project_id: c0000000-0000-4000-8000-000000000001, name: edge,
       status: ACTIVE, node: gw, type: {kind: core_agent}, ipsv4: [203.0.113.9]}
  /v1/dns/domains/:
    - {uuid: d1000000-0000-4000-8000-000000000001, name: example.org, project_id: c0000000-0000-4000-8000-000000000001}
  /v1/dns/domains/d1000000-0000-4000-8000-000000000001/records/:
    - {uuid: a3000000-0000-4000-8000-000000000001, project_id: c0000000-0000-4000-8000-000000000001, name: www,
       type: A, ttl: 300, disabled: false, record: {kind: A, address: 10.0.0.1}}
  /v1/compute/nodes/:
    - {uuid: a4000000-0000-4000-8000-000000000001, project_id: c0000000-0000-4000-8000-000000000001, name: vm,
       cores: 2, ram: 1024, default_network: {ipv4: 10.0.0.7}, status: ACTIVE}
  /v1/secret/passwords/:
    - {uuid: a5000000-0000-4000-8000-000000000001, project_id: c0000000-0000-4000-8000-000000000001, name: db,
       method: plain, status: ACTIVE}
  /v1/quota/limits/:
    - {uuid: a6000000-0000-4000-8000-000000000001, project_id: c0000000-0000-4000-8000-000000000001,
       resource_name: node, field_name: ram, limit: 4}
  /v1/config/configs/:
    - {uuid: a7000000-0000-4000-8000-000000000001, name: app, path: /etc/app, mode: "0644", owner: root,
       group: root, status: ACTIVE}
  /v1/security/rules/:
    - {uuid: a8000000-0000-4000-8000-000000000001, name: deny-post, condition: {method: POST},
       action: {kind: deny}, operator: OR}
  /v1/vs/profiles/:
    - {uuid: a9000000-0000-4000-8000-000000000001, project_id: c0000000-0000-4000-8000-000000000001, name: main,
       profile_type: element, active: true, status: ACTIVE}
  /v1/ua/agents/:
    - {uuid: aa000000-0000-4000-8000-000000000001, name: agent-1, node: gw, capabilities: {},
       facts: {os: linux}, status: ACTIVE}
  /v1/em/elements/:
    - {uuid: ab000000-0000-4000-8000-000000000001, name: shop, version: 1.0.0,
       manifest: /v1/repo/elements/ac000000-0000-4000-8000-000000000001, status: ACTIVE}
)";

// The realm is started once for all cases; no case changes it.
class ListColumns : public RealmTest {
protected:
  static void SetUpTestSuite() { start_realm(kSeed); }
  static void TearDownTestSuite() { stop_realm(); }
};

// Each case lists one family twice: as JSON, to check the keys and one cell, and as a table, to
// check the header titles.
TEST_F(ListColumns, EachFamilyListsItsColumns) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> titles;  // of the table; the JSON keys are these in lower case
    std::string key, cell;            // one cell of the JSON record
  };
  const Case cases[] = {
      {{"iam", "roles", "list"}, {"UUID", "Name", "Status"}, "name", "reader"},
      {{"network", "borders", "list"},
       {"UUID", "Project", "Name", "Status", "Node", "Type", "IPs"},
       "ips",
       "['203.0.113.9']"},
      {{"dns", "records", "list", "--domain-uuid", kDomain},
       {"UUID", "Project", "Name", "Type", "TTL", "Record", "Disabled"},
       "record",
       "{'kind': 'A', 'address': '10.0.0.1'}"},
      {{"compute", "cn", "list"},
       {"UUID", "Project", "Name", "Cores", "RAM", "IP", "Disks", "Image", "Status"},
       "ip",
       "10.0.0.7"},
      {{"secret", "passwords", "list"}, {"UUID", "Project", "Name", "Method", "Status"}, "method", "plain"},
      {{"limits", "list"}, {"UUID", "Project", "Resource Name", "Field Name", "Limit"}, "field name", "ram"},
      {{"configs", "list"}, {"UUID", "Name", "Path", "Mode", "Owner", "Group", "Status"}, "path", "/etc/app"},
      {{"rules", "list"}, {"UUID", "Name", "Condition", "Action", "Operator"}, "condition", "{'method': 'POST'}"},
      {{"vs", "profiles", "list"},
       {"UUID", "Project", "Name", "ProfileType", "Active", "Status"},
       "profiletype",
       "element"},
      {{"ua", "agents", "list"}, {"UUID", "Name", "Node", "Capabilities", "Facts", "Status"}, "facts", "{'os': 'linux'}"},
      {{"ee", "list"}, {"UUID", "Name", "Version", "Manifest", "Status"}, "manifest",
       "ac000000-0000-4000-8000-000000000001"},
  };
  for (const auto& c : cases) {
    // Every failure inside this iteration is labelled with the first two arguments, such as
    // "network borders".
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", "json"});
    auto listed = admin(args);
    ASSERT_EQ(listed.status, 0) << listed.err << listed.out;
    auto rows = json::parse(listed.out);
    // Exactly one row is expected because the seed holds one record per family.
    ASSERT_EQ(rows.size(), 1u) << listed.out;
    // The JSON keys are the titles lower-cased letter by letter with spaces kept: "Resource Name"
    // becomes "resource name" and "ProfileType" becomes "profiletype".
    std::vector<std::string> wanted;
    for (const auto& t : c.titles) {
      std::string k;
      // The char is cast to unsigned char before std::tolower because a negative char value is
      // undefined behaviour for it.
      for (char ch : t) k += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      wanted.push_back(k);
    }
    // Compared as vectors, so the keys must come in the same order as the titles, not just as the
    // same set.
    EXPECT_EQ(keys(rows[0]), wanted);
    // The cell is compared as a JSON string, so nested values must already be flattened to their
    // text form.
    EXPECT_EQ(rows[0][c.key], c.cell);

    // The same command without -o prints the default table.
    auto table = admin(c.args);
    ASSERT_EQ(table.status, 0) << table.err;
    // Cuts the output at the end of the first line containing "┃", which is the header row. If no
    // "┃" is present, both finds give npos and the whole output is searched.
    std::string head = table.out.substr(0, table.out.find('\n', table.out.find("┃")));
    // Framing each title as "┃ Title " keeps "Name" from matching inside "┃ Resource Name ".
    for (const auto& t : c.titles) EXPECT_TRUE(has(head, "┃ " + t + " ")) << t << "\n" << table.out;
  }
}

}  // namespace
