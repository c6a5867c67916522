#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "utils/errors.hpp"
#include "stand/model.hpp"
#include "utils/yaml.hpp"

using namespace zandrel;
using namespace zandrel::stand;

namespace {

Json spec(const std::string& yaml) { return yaml_load(yaml); }

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace

TEST(StandModel, RandomMacsAndDiskIdentity) {
  for (int i = 0; i < 50; ++i) {
    auto mac = Port::gen_mac();
    EXPECT_TRUE(std::regex_match(mac, std::regex("52:54:00(:[0-9a-f]{2}){3}"))) << mac;
  }
  EXPECT_EQ(Port::port_with_random_mac().ip, std::nullopt);
  const std::string u = "3f1c0000-0000-4000-8000-000000000001", v = "3f1c0000-0000-4000-8000-000000000002";
  Disk data{10, "data"};
  EXPECT_EQ(data.uuid(u), (Disk{40, "data"}.uuid(u)));
  EXPECT_NE(data.uuid(u), (Disk{10, "root-volume"}.uuid(u)));
  EXPECT_NE(data.uuid(u), data.uuid(v));
  EXPECT_EQ(data.uuid(u).size(), 36u);
  EXPECT_EQ(data.uuid(u)[14], '5');
}

TEST(StandModel, Defaults) {
  Node n;
  EXPECT_EQ(n.name, "zandrel-node");
  EXPECT_EQ(n.disks, (std::vector<Disk>{Disk{10, ""}}));
  EXPECT_NE(Node().uuid, n.uuid);
  Bootstrap b;
  EXPECT_EQ(b.name, "zandrel-bootstrap");
  EXPECT_EQ(b.disks, (std::vector<Disk>{{10, "root-volume"}, {10, "data"}}));
  EXPECT_EQ(Bootstrap::from_node(n).name, "zandrel-node");
  EXPECT_TRUE((Network{"dummy", IPv4Network::parse("10.0.0.0/8"), true, true}.is_dummy()));
  auto s = Stand::empty_stand();
  EXPECT_TRUE(s.network.is_dummy());
  EXPECT_EQ(s.network, Network::dummy());
  EXPECT_EQ(s.name, "dev-stand");
}

TEST(StandModel, FromSpecAndDictionaryRoundTrip) {
  auto s = Stand::from_spec(spec(R"(
name: lab
network: {name: zandrel-main, cidr: 10.20.0.0/22, dhcp: true}
boot_network: {name: br-boot, cidr: 10.30.0.0/24, managed_network: false}
bootstraps:
  - uuid: 3F1C0000-0000-4000-8000-000000000001
    name: core
    memory: 4096
    cores: 2
    disks: [{size: 20, label: root-volume}, {size: 40, label: data}]
    image: /images/core.qcow2
    image_uri: http://repo/core.qcow2
    ports: [{mac: "52:54:00:00:00:01", ip: 10.20.0.5}, {mac: "52:54:00:00:00:02", ip: null}]
baremetals:
  - {name: worker}
hypervisors:
  - {network_type: network, network: default, connection_uri: "qemu+tcp://10.20.0.1/system"}
)"));
  EXPECT_EQ(s.name, "lab");
  EXPECT_TRUE(s.network.dhcp);
  EXPECT_TRUE(s.network.managed_network);
  EXPECT_FALSE(s.boot_network.managed_network);
  ASSERT_EQ(s.bootstraps.size(), 1u);
  const auto& b = s.bootstraps[0];
  EXPECT_EQ(b.uuid, "3f1c0000-0000-4000-8000-000000000001");
  EXPECT_EQ(b.ports[0].ip, IPv4Address::parse("10.20.0.5"));
  EXPECT_EQ(b.ports[1].ip, std::nullopt);
  EXPECT_TRUE(s.baremetals[0].disks.empty());  // no `disks` key: no disks at all
  EXPECT_EQ(s.hypervisors[0].machine_prefix, "vm-");
  EXPECT_TRUE(s.is_valid());

  auto d = s.to_dict();
  EXPECT_EQ(d["network"]["cidr"], "10.20.0.0/22");
  EXPECT_EQ(d["bootstraps"][0]["ports"][1]["ip"], nullptr);
  EXPECT_EQ(d["baremetals"][0]["image"], nullptr);
  EXPECT_EQ(Stand::from_spec(d), s);
  EXPECT_NE(s.str().find("Bootstrap(uuid=UUID('3f1c0000-0000-4000-8000-000000000001'), name='core'"), std::string::npos);
}

TEST(StandModel, Validity) {
  auto s = Stand::from_spec(spec("bootstraps: [{name: core}]"));
  EXPECT_FALSE(s.is_valid());  // dummy main network
  s.network = Network::from_spec(spec("{name: main, cidr: 10.20.0.0/22}"));
  EXPECT_FALSE(s.is_valid());  // no image
  EXPECT_FALSE(s.has_bootstrap_image());
  s.set_bootstrap_image("/images/core.qcow2");
  EXPECT_TRUE(s.is_valid());
  EXPECT_TRUE(s.has_bootstrap_image());

  struct Case {
    const char* uri;
    bool valid;
  } cases[] = {{"qemu+tcp://10.20.0.1/system", true},
               {"qemu+tcp://10.0.0.1/system", false},
               {"qemu:///system", true},
               {"qemu+ssh://hyper.example/system", true},
               {"qemu+tcp://300.1.1.1/system", false}};
  for (const auto& c : cases) {
    Hypervisor h{"network", "default", c.uri};
    EXPECT_EQ(h.is_valid(s.network), c.valid) << c.uri;
    s.hypervisors = {h};
    EXPECT_EQ(s.is_valid(), c.valid) << c.uri;
  }
  s.hypervisors.clear();
  s.bootstraps.clear();
  EXPECT_FALSE(s.is_valid());
}

TEST(StandModel, SingleBootstrapStand) {
  Stand::SingleBootstrapArgs a;
  a.image = "/images/core.qcow2";
  a.core_ip = IPv4Address::parse("10.20.0.5");
  a.network = Network::from_spec(spec("{name: main, cidr: 10.20.0.0/22}"));
  a.boot_network = Network::dummy();
  a.disks = std::vector<Json>{20, "40"};
  auto s = Stand::single_bootstrap_stand(a);
  ASSERT_EQ(s.bootstraps.size(), 1u);
  EXPECT_EQ(s.bootstraps[0].name, "bootstrap");
  EXPECT_EQ(s.bootstraps[0].disks, (std::vector<Disk>{{20, "root-volume"}, {40, "data"}}));
  EXPECT_EQ(s.bootstraps[0].ports[0].ip, a.core_ip);
  EXPECT_EQ(s.bootstraps[0].ports[1].ip, std::nullopt);
  EXPECT_TRUE(s.baremetals.empty());
  a.disks = std::vector<Json>{20};
  EXPECT_EQ(error_of([&] { Stand::single_bootstrap_stand(a); }), "Core node requires exactly 2 disks!");
  a.disks.reset();
  EXPECT_EQ(Stand::single_bootstrap_stand(a).bootstraps[0].disks, Bootstrap().disks);
}

TEST(StandModel, BadSpecsAreRefusedNamingTheProblem) {
  struct Case {
    const char* yaml;
    const char* message;
  } cases[] = {
      {"colour: red", "Stand: unexpected key 'colour'"},
      {"network: {name: main}", "Network: missing required key 'cidr'"},
      {"network: {name: main, cidr: 10.20.0.1/22}", "10.20.0.1/22 has host bits set"},
      {"network: {name: main, cidr: 10.20.0/22}", "'10.20.0/22' does not appear to be an IPv4 network"},
      {"network: {name: main, cidr: 10.20.0.0/33}", "'10.20.0.0/33' does not appear to be an IPv4 network"},
      {"bootstraps: [{ports: [{mac: '52:54:00:00:00:01'}]}]", "Port: missing required key 'ip'"},
      {"bootstraps: [{ports: [{mac: '52:54:00:00:00:01', ip: 10.1.1.256}]}]",
       "'10.1.1.256' does not appear to be an IPv4 address"},
      {"bootstraps: [{ports: [{mac: 'zz', ip: null}]}]",
       "Port: 'mac' must be six colon-separated lower-case hex octets, got 'zz'"},
      {"bootstraps: [{disks: [{label: data}]}]", "Disk: missing required key 'size'"},
      {"bootstraps: [{disks: [{size: 0}]}]", "Disk: 'size' must be positive, got 0"},
      {"baremetals: [{memory: lots}]", "Node: 'memory' must be an integer, got \"lots\""},
      {"baremetals: [{uuid: not-a-uuid}]", "Node: 'uuid' is not a UUID: 'not-a-uuid'"},
      {"baremetals: [{name: -rf}]", "Invalid machine name '-rf': it must not be empty, start with '-' or contain '/' or '..'"},
      {"baremetals: [{name: ../../etc}]",
       "Invalid machine name '../../etc': it must not be empty, start with '-' or contain '/' or '..'"},
      {"network: {name: a/b, cidr: 10.0.0.0/8}",
       "Invalid network name 'a/b': it must not be empty, start with '-' or contain '/' or '..'"},
      {"hypervisors: [{network_type: network, network: n}]", "Hypervisor: missing required key 'connection_uri'"},
      {"hypervisors: [{network_type: network, network: n, connection_uri: x, storage_pool: --pool}]",
       "Invalid storage pool name '--pool': it must not be empty, start with '-' or contain '/' or '..'"},
      {"bootstraps: {name: core}", "Stand: 'bootstraps' must be a list, got {\"name\":\"core\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { Stand::from_spec(spec(c.yaml)); }), c.message) << c.yaml;
}
