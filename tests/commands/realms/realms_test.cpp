// The `realms` group in process (the first listing through the real binary):
// the ecosystem service of the realm simulator, stands kept by the fake
// virsh, and configured realms.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "fake_libvirt.hpp"
#include "fake_ssh.hpp"
#include "raw_server.hpp"
#include "realm_home.hpp"

using testing_support::FakeLibvirt;
using testing_support::FakeSsh;
using testing_support::RealmHome;
using testing_support::RunOptions;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

namespace {

// A stand's bootstrap machine as the stand driver leaves it in libvirt.
void add_stand(FakeLibvirt& lv, const std::string& stand, const std::string& cidr, bool dhcp,
               const std::string& mac = "52:54:00:00:00:01") {
  // The domain name is built from the stand name, so a stand named "-x" gives
  // "vm-1234abcd--x-bootstrap".
  const std::string domain = "vm-1234abcd-" + stand + "-bootstrap";
  // The metadata carries the stand name, the network CIDR, the DHCP flag and the network name. The
  // interface carries the MAC address that DHCP leases are matched by.
  lv.add_domain(domain,
                "<domain type='kvm'>\n  <name>" + domain + "</name>\n  <metadata>\n"
                "    <corvane:corvane xmlns:corvane='http://zandrel.dev/corvane'>\n"
                "      <corvane:stand>" + stand + "</corvane:stand>\n      <corvane:vcpu>2</corvane:vcpu>\n"
                "      <corvane:mem>2048</corvane:mem>\n      <corvane:node_type>bootstrap</corvane:node_type>\n"
                "      <corvane:network cidr='" + cidr + "' managed_network='1' dhcp='" + (dhcp ? "1" : "0") + "'>" +
                    stand + "-net</corvane:network>\n"
                "    </corvane:corvane>\n  </metadata>\n  <devices>\n"
                "    <interface type='network'>\n      <mac address='" + mac + "'/>\n"
                "      <source network='" + stand + "-net'/>\n    </interface>\n  </devices>\n</domain>\n",
                "running");
  // The network file is written only when absent, so adding the same stand again keeps the
  // existing one.
  if (!fs::exists(lv.dir() / "networks" / (stand + "-net.xml")))
    write_file(lv.dir() / "networks" / (stand + "-net.xml"), "<network><name>" + stand + "-net</name></network>\n");
}

// The cells of each table row, blanks trimmed.
std::vector<std::vector<std::string>> rows(const std::string& table) {
  std::vector<std::vector<std::string>> out;
  std::stringstream in(table);
  for (std::string line; std::getline(in, line);) {
    // Only lines opening with the light bar "│" are data rows; header lines drawn with "┃" are
    // skipped.
    if (line.rfind("│", 0) != 0) continue;
    std::vector<std::string> cells;
    size_t pos = 0;
    // Each cell is the text between two bars. The loop stops when no closing bar follows the last
    // one.
    while ((pos = line.find("│", pos)) != std::string::npos) {
      size_t next = line.find("│", pos + 1);
      if (next == std::string::npos) break;
      // "│" is three bytes in UTF-8, so the cell starts three bytes after the bar.
      std::string cell = line.substr(pos + 3, next - pos - 3);
      cell.erase(0, cell.find_first_not_of(' '));
      // An all-blank cell becomes empty: the first erase clears it, and find_last_not_of then
      // gives npos, which plus one is 0.
      cell.erase(cell.find_last_not_of(' ') + 1);
      cells.push_back(cell);
      pos = next;
    }
    out.push_back(cells);
  }
  return out;
}

using Rows = std::vector<std::vector<std::string>>;

// The ecosystem service's realm collection on the simulator, used for seeding, for fault checks
// and for reading requests back.
const char* ECO_REALMS = "/api/ecosystem/v1/realms/";

}  // namespace

TEST(RealmsList, GathersEcosystemLocalAndConfiguredRealms) {
  FakeLibvirt lv;
  // The configured realm `core` points at the first stand, so that line takes its name.
  // `down` answers nothing.
  RealmHome home("  core:\n    endpoint: http://10.20.0.2/api/core\n  down:\n    endpoint: http://127.0.0.2:" +
                 std::to_string(testing_support::free_port()) + "/api/core\n");
  home.sim().post("/__sim/seed", nlohmann::ordered_json::parse(R"({"records": {"/api/ecosystem/v1/realms/": [
      {"uuid": "e0000000-0000-4000-8000-000000000001", "name": "eco-one", "domain": "eco-one.example", "status": "ACTIVE"}]}})"));
  add_stand(lv, "zandrel-core", "10.20.0.0/22", false);
  add_stand(lv, "lab", "192.168.50.0/24", true, "52:54:00:00:00:09");
  // With DHCP on, the address comes from the lease matched by MAC, so lab is listed at
  // 192.168.50.17.
  lv.add_lease("lab-net", "52:54:00:00:00:09", "192.168.50.17/24");
  add_stand(lv, "booting", "192.168.60.0/24", true);  // no lease yet: not listed

  // run() uses the real binary; the later tests call run_in_process.
  auto r = home.run({"realms", "list"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Rows come in source order: ecosystem, local stands, then configured remote realms. The "stand"
  // row appears with no config entry of its own, here and in the next test.
  EXPECT_EQ(rows(r.out), (Rows{{"eco-one", "eco-one.example", "ecosystem", "ACTIVE"},
                               {"lab", "192.168.50.17", "local", "ACTIVE"},
                               {"core", "10.20.0.2", "local", "ACTIVE"},
                               {"stand", "127.0.0.1", "remote", "CONNECTED"},
                               {"down", "127.0.0.2", "remote", "DISCONNECTED"}}))
      << r.out;
  // The ecosystem was asked with the user's token from the realm's IAM service.
  bool listed = false;
  for (auto& req : home.sim().requests())
    if (req["method"] == "GET" && req["path"] == ECO_REALMS) listed = req["headers"].contains("Authorization");
  EXPECT_TRUE(listed);
}

TEST(RealmsList, SourcesThatFailAreLeftOut) {
  FakeLibvirt lv;
  RealmHome home;
  add_stand(lv, "zandrel-core", "10.20.0.0/22", false);
  // The seeded fault makes the ecosystem realm listing answer 500, and the listing still exits 0.
  home.sim().post("/__sim/seed", nlohmann::ordered_json::parse(R"({"records": {"/api/ecosystem/v1/faults/": [
      {"name": "realm_listing", "status": 500}]}})"));
  auto r = home.run_in_process({"realms", "list"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(rows(r.out).size(), 2u) << r.out;  // the stand, the simulator's realms

  // An ecosystem out of reach and a failing virsh: only the configured realms remain.
  lv.fail("list");
  int dead = testing_support::free_port();
  // --ecosystem-endpoint comes before the group and overrides where the ecosystem is asked.
  r = home.run_in_process({"--ecosystem-endpoint", "http://127.0.0.1:" + std::to_string(dead), "realms", "l"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(rows(r.out), (Rows{{"stand", "127.0.0.1", "remote", "CONNECTED"}}));

  // A refused sign-in ends the listing.
  r = home.run_in_process({"-u", "nobody", "-p", "wrong", "realms", "list"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;

  // A configured endpoint whose host does not resolve ends the listing.
  home.write_config("  gone:\n    endpoint: http://no-such-host.invalid/api/core\n");
  r = home.run_in_process({"realms", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Error: Failed to resolve hostname no-such-host.invalid"), std::string::npos) << r.out << r.err;
}

TEST(RealmsList, ProbesOfConfiguredRealmsTakeASecondAtMost) {
  FakeLibvirt lv;
  // A gzip bomb: 300 MB of zeros in a few hundred kilobytes.
  auto bomb = testing_support::run_program({"sh", "-c", "head -c 300000000 /dev/zero | gzip -1"});
  ASSERT_EQ(bomb.status, 0);
  // Every request gets the compressed bomb as a gzip-encoded JSON body.
  RawServer bomber(
      [&](const std::string&) { return http_answer(200, bomb.out, "application/json", "Content-Encoding: gzip\r\n"); });
  TrickleServer trickling(trickled_json_head(1000), std::string(1000, ' '), 300);
  struct Case {
    std::string url, status;
  } cases[] = {{trickling.url(), "DISCONNECTED"}, {bomber.url(), "CONNECTED"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    RealmHome home("  probed:\n    endpoint: " + c.url + "\n");
    auto started = std::chrono::steady_clock::now();
    auto r = home.run_in_process({"realms", "list"});
    // The whole listing must finish in under three seconds, whatever the server does.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3000));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(rows(r.out).back(), (std::vector<std::string>{"probed", "127.0.0.1", "remote", c.status})) << r.out;
  }
}

TEST(RealmsAdd, SendsTheManagedRealm) {
  RealmHome home;
  TempDir tmp;
  write_file(tmp / "key.pub", "ssh-ed25519 AAAA user@host\n");
  // No --admin-password is given, so the password is read from the piped input after a prompt on
  // stderr.
  auto r = home.run_in_process({"realms", "add", "-n", "shop", "--node-cores", "4", "--node-ram", "8192", "--core-version", "1.2.0",
                     "--ssh-public-key", (tmp / "key.pub").string()},
                    RunOptions{.input = "s3cret\n"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("Enter admin password for realm shop"), std::string::npos) << r.err;
  auto sent = home.sim().requests().back();
  ASSERT_EQ(sent["path"], ECO_REALMS);
  auto body = sent["body"];
  // The generated UUID must be version 4 with an RFC 4122 variant nibble of 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(body["uuid"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // The random UUID is removed before the rest of the body is compared exactly.
  body.erase("uuid");
  // The public key file is sent verbatim, trailing newline included. Numeric options are sent as
  // numbers.
  EXPECT_EQ(body, nlohmann::ordered_json::parse(R"({"name": "shop", "kind": "MANAGED", "admin_password": "s3cret",
      "node_cores": 4, "node_ram": 8192, "core_version": "1.2.0", "ssh_public_key": "ssh-ed25519 AAAA user@host\n"})"));
  EXPECT_NE(r.out.find("shop"), std::string::npos);

  // With a UUID and the password given nothing is asked.
  r = home.run_in_process({"realms", "a", "-u", "e0000000-0000-4000-8000-000000000002", "--admin-password", "pw"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(home.sim().requests().back()["body"],
            nlohmann::ordered_json::parse(R"({"uuid": "e0000000-0000-4000-8000-000000000002", "name": "example_realm",
                "kind": "MANAGED", "admin_password": "pw"})"));
}

TEST(RealmsDelete, EcosystemRealmThenLocalStandThenConfiguredRealm) {
  FakeLibvirt lv;
  RealmHome home("  core:\n    endpoint: http://10.20.0.2/api/core\n");
  home.sim().post("/__sim/seed", nlohmann::ordered_json::parse(R"({"records": {"/api/ecosystem/v1/realms/": [
      {"uuid": "e0000000-0000-4000-8000-000000000001", "name": "eco-one", "status": "ACTIVE"}]}})"));
  add_stand(lv, "zandrel-core", "10.20.0.0/22", false);
  add_stand(lv, "lab", "192.168.50.0/24", false);

  // An ecosystem realm's UUID is deleted through a DELETE on the ecosystem service, and nothing is
  // left there afterwards.
  auto r = home.run_in_process({"realms", "delete", "e0000000-0000-4000-8000-000000000001"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("realm e0000000-0000-4000-8000-000000000001 deleted"), std::string::npos);
  EXPECT_EQ(home.sim().requests().back()["method"], "DELETE");
  EXPECT_EQ(home.get(ECO_REALMS).size(), 0u);

  // A local stand is first cleared, then deleted. Only its domain file goes; the other stand's
  // stays.
  r = home.run_in_process({"realms", "d", "lab"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Clearing local realm lab...\nDeleting local realm lab..."), std::string::npos) << r.out;
  EXPECT_FALSE(lv.has_domain_file("vm-1234abcd-lab-bootstrap"));
  EXPECT_TRUE(lv.has_domain_file("vm-1234abcd-zandrel-core-bootstrap"));

  // By the configured realm's name: the stand at its endpoint's address.
  r = home.run_in_process({"realms", "d", "core"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Deleting local realm zandrel-core..."), std::string::npos) << r.out;
  EXPECT_FALSE(lv.has_domain_file("vm-1234abcd-zandrel-core-bootstrap"));
  // The current realm is none of them, so none of its elements was touched.
  for (auto& req : home.sim().requests()) EXPECT_EQ(req["path"].get<std::string>().find("/v1/repo/"), std::string::npos);

  // A name that is neither a realm nor a stand fails with status 1.
  r = home.run_in_process({"realms", "d", "nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Local realm nope not found"), std::string::npos) << r.out << r.err;

  // An endpoint without a hostname cannot be turned into an address, so the delete fails with
  // status 1 and the error on stdout.
  home.write_config("  broken:\n    endpoint: not-a-url\n");
  r = home.run_in_process({"realms", "d", "broken"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Error while converting IP address: Invalid URL: no hostname found"), std::string::npos) << r.out;
}

TEST(RealmsDelete, TheStandOfTheCurrentRealmIsClearedFirst) {
  FakeLibvirt lv;
  RealmHome home;
  // The stand's core machine has the simulator's address, so the current realm is the stand.
  add_stand(lv, "here", "127.0.0.0/24", true);
  lv.add_lease("here-net", "52:54:00:00:00:01", "127.0.0.1/24");
  home.sim().post("/__sim/seed", nlohmann::ordered_json::parse(R"({"records": {"/v1/repo/elements/": [
      {"uuid": "f0000000-0000-4000-8000-000000000001", "name": "shop", "version": "1.0.0", "status": "ACTIVE"},
      {"uuid": "f0000000-0000-4000-8000-000000000002", "name": "core", "version": "1.0.0", "status": "ACTIVE"}]}})"));
  auto r = home.run_in_process({"realms", "delete", "here"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Clearing local realm here..."), std::string::npos);
  // Elements of the current realm are uninstalled before the stand's machine is deleted.
  EXPECT_NE(r.out.find("Uninstalling element shop (1.0.0)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Waiting clearing resources..."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Deleting local realm here..."), std::string::npos);
  EXPECT_FALSE(lv.has_domain_file("vm-1234abcd-here-bootstrap"));
}

TEST(RealmsDelete, NamesReadBackFromLibvirtAreCheckedAsTypedOnes) {
  FakeLibvirt lv;
  RealmHome home;
  // Its metadata names the network "-x-net", which virsh would read as options.
  add_stand(lv, "-x", "10.30.0.0/24", false);
  // The name "-x" is rejected when read back from the metadata, before any virsh network call is
  // made.
  auto r = home.run_in_process({"realms", "delete", "vm-1234abcd--x-bootstrap"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Invalid network name '-x-net'"), std::string::npos) << r.out << r.err;
  // No net-destroy call was made with or without the name.
  for (const auto& call : lv.calls()) EXPECT_EQ(call.find("net-destroy"), std::string::npos) << call;
}

TEST(RealmsSsh, ChoosesTheStand) {
  FakeLibvirt lv;
  FakeSsh ssh;
  RealmHome home;
  // With no stands, ssh prints a message and exits 0 without calling ssh.
  auto r = home.run_in_process({"realms", "ssh"});
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("No zandrel realms found"), std::string::npos) << r.out;

  add_stand(lv, "zandrel-core", "10.20.0.0/22", false);
  r = home.run_in_process({"realms", "ssh", "-u", "admin"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(ssh.calls().size(), 1u);
  // The sole stand is chosen without -r. "--" comes before the user@host argument so ssh takes
  // nothing after it as an option.
  EXPECT_EQ(ssh.calls()[0], (std::vector<std::string>{"--", "admin@10.20.0.2"}));

  add_stand(lv, "lab", "192.168.50.0/24", false);
  r = home.run_in_process({"realms", "ssh"});
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Multiple zandrel realms found, please specify one"), std::string::npos) << r.out;
  r = home.run_in_process({"realms", "ssh", "-r", "lab"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(ssh.calls().back(), (std::vector<std::string>{"--", "ubuntu@192.168.50.2"}));
  // A user starting with "-" is refused as a usage error (status 2), and ssh is not called: the
  // count stays 2.
  r = home.run_in_process({"realms", "ssh", "-r", "lab", "-u", "-oProxyCommand=touch /tmp/x"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(ssh.calls().size(), 2u);
  // An unknown --realm is a usage error (status 2), not a command error.
  r = home.run_in_process({"realms", "ssh", "--realm", "nope"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("No zandrel realm found"), std::string::npos) << r.err;
}
