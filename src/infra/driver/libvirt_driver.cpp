/*
 * Maps stand records onto libvirt networks and domains, and maps them back again. create_stand
 * checks everything first. It then creates the managed networks and builds one config-drive ISO
 * holding both manifests and a spec.json. Finally it defines the bootstrap domains before the
 * bare-metal ones. list_stands rebuilds stands from the corvane:stand, vcpu, mem, node_type and
 * network metadata tags that create_stand writes, so the tag names and attribute encodings on both
 * sides must change together. delete_stand removes whichever of a stand's domains and networks
 * libvirt currently lists, and nothing is kept between calls.
 */
#include "infra/driver/libvirt_driver.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <fstream>

#include "utils/errors.hpp"
#include "infra/libvirt/documents.hpp"
#include "infra/libvirt/virsh.hpp"
#include "infra/driver/iso.hpp"
#include "utils/temp_dir.hpp"
#include "utils/new_file.hpp"
#include "utils/fs.hpp"
#include "utils/sparse_copy.hpp"

namespace zandrel::infra {

namespace fs = std::filesystem;
using namespace zandrel::stand;
using libvirt::format_tag;

namespace {

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The booleans are written as "1" or "0" strings. network_from_tag decodes them with as_int() !=
// 0, so the two functions must agree.
std::string network_tag(const char* tag, const Network& n) {
  return format_tag(tag, {{"cidr", n.cidr.str()}, {"managed_network", n.managed_network ? "1" : "0"}, {"dhcp", n.dhcp ? "1" : "0"}},
                    n.name);
}

// Every domain of a stand carries these three tags. list_stands groups domains by the first one
// and reads the other two with tag_integer.
std::vector<std::string> common_tags(const Stand& s, const Node& n) {
  return {format_tag("corvane:stand", {}, s.name), format_tag("corvane:vcpu", {}, std::to_string(n.cores)),
          format_tag("corvane:mem", {}, std::to_string(n.memory))};
}

// Depth-first search of the whole document for the first element whose qualified name, prefix
// included, matches exactly. pugixml returns an empty node when nothing matches.
pugi::xml_node first_named(const pugi::xml_document& doc, const char* name) {
  return doc.find_node([&](pugi::xml_node n) { return std::string_view(n.name()) == name; });
}

// Only text that stoll consumes in full is accepted. "4096" gives 4096, but "12abc" stops after
// two characters and is refused. Empty or out-of-range text makes stoll throw invalid_argument or
// out_of_range, both of which are logic_error.
int64_t tag_integer(const pugi::xml_document& doc, const char* tag, const std::string& domain) {
  auto node = first_named(doc, tag);
  if (!node) throw ZandrelException("Domain " + domain + " of a stand has no " + tag + " tag");
  std::string text = node.child_value();
  try {
    size_t used = 0;
    int64_t v = std::stoll(text, &used);
    if (used == text.size()) return v;
  } catch (const std::logic_error&) {
    // Not a number: refused below.
  }
  throw ZandrelException("Domain " + domain + " has a " + tag + " tag that is not a number: " + text);
}

// A missing attribute reads as an empty string and as_int() of it is 0, so absent managed_network
// or dhcp attributes mean false.
Network network_from_tag(pugi::xml_node tag) {
  Network n;
  n.name = tag.child_value();
  // Read back from libvirt, the name will reach virsh as typed names do.
  require_plain_name("network", n.name);
  n.cidr = IPv4Network::parse(tag.attribute("cidr").value());
  n.managed_network = tag.attribute("managed_network").as_int() != 0;
  n.dhcp = tag.attribute("dhcp").as_int() != 0;
  return n;
}

// The source must be an existing regular file, and it keeps its own file name inside dir, so the
// ISO holds both manifests under their own names.
void copy_into(const fs::path& file, const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) throw FileNotFoundError("No such file: " + file.string());
  copy_file_sparse(file, dir / file.filename());
}

}  // namespace

// Example: prefix "lab-", UUID "0f3c9a12-7b1e-4c2d-9a55-123456789abc" and name "boot" give
// "lab-0f3c9a12-boot". A UUID shorter than eight characters is used whole.
std::string LibvirtInfraDriver::domain_name(const std::string& machine_prefix, const Node& node) {
  return machine_prefix + node.uuid.substr(0, 8) + "-" + node.name;
}

// Dumping and reparsing turns the project's Json into nlohmann::json. A non-object extra_settings
// becomes an empty object, and any schema_version or stand key it holds is overwritten by the two
// assignments below.
std::string LibvirtInfraDriver::spec_json(const Stand& stand, const Json& extra_settings) {
  // nlohmann::json (not the ordered flavour) keeps its keys sorted.
  nlohmann::json spec = nlohmann::json::parse(extra_settings.is_object() ? extra_settings.dump() : "{}");
  spec["schema_version"] = 2;
  spec["stand"] = nlohmann::json::parse(stand.to_dict().dump());
  return spec.dump(2);
}

// Domains with a missing or empty corvane:stand tag are skipped. The rest are grouped by stand
// name with a linear search, so each stand appears once.
std::vector<Stand> LibvirtInfraDriver::list_stands() const {
  std::vector<Stand> stands;
  for (const auto& xml : libvirt::list_xml_domains()) {
    pugi::xml_document doc;
    if (!doc.load_buffer(xml.data(), xml.size())) continue;  // not a document libvirt would give
    auto stand_tag = first_named(doc, "corvane:stand");
    std::string stand_name = stand_tag ? stand_tag.child_value() : "";
    if (stand_name.empty()) continue;
    auto it = std::find_if(stands.begin(), stands.end(), [&](const Stand& s) { return s.name == stand_name; });
    if (it == stands.end()) {
      stands.push_back(Stand::empty_stand(stand_name));
      it = stands.end() - 1;
    }
    // The machine name is the domain's own name, which create_stand formed with domain_name, so it
    // carries the prefix and the UUID part.
    std::string domain = doc.document_element().child_value("name");
    require_plain_name("machine", domain);
    Node machine;
    machine.name = domain;
    machine.cores = tag_integer(doc, "corvane:vcpu", domain);
    machine.memory = tag_integer(doc, "corvane:mem", domain);
    // Disks are not recorded in the metadata, so rebuilt machines have none.
    machine.disks.clear();

    auto type_tag = first_named(doc, "corvane:node_type");
    std::string node_type = type_tag ? type_tag.child_value() : "";
    // A missing node_type tag gives an empty string and takes the throwing branch. Any domain that
    // has a stand tag but no known node type therefore makes the whole listing throw.
    if (node_type == "bootstrap") {
      it->bootstraps.push_back(Bootstrap::from_node(machine));
      // Network tags are written only on bootstrap domains. Without a corvane:network tag the
      // stand keeps the network that empty_stand gave it. Without a boot-network tag, a dummy
      // network is set.
      if (auto net = first_named(doc, "corvane:network")) it->network = network_from_tag(net);
      auto boot = first_named(doc, "corvane:boot_network");
      it->boot_network = boot ? network_from_tag(boot) : Network::dummy();
    } else if (node_type == "baremetal") {
      it->baremetals.push_back(machine);
    } else {
      throw ZandrelException("Unknown node type: " + node_type);
    }
  }
  return stands;
}

void LibvirtInfraDriver::create_stand(const Stand& stand, const fs::path& manifest_path, const fs::path& eco_manifest_path,
                                      bool no_start, const Json& extra_settings) const {
  if (stand.bootstraps.size() > 1) throw ZandrelException("Multiple bootstraps are not supported yet");
  if (!stand.is_valid()) throw ZandrelException("Stand " + stand.str() + " is invalid!");
  // The machine prefix and the pool come from the first hypervisor.
  if (stand.hypervisors.empty())
    throw ZandrelException("Stand " + stand.name + " has no hypervisor to take the machine prefix and storage pool from");
  const auto& hv = stand.hypervisors.front();
  require_plain_name("storage pool", hv.storage_pool);

  // Bootstraps and bare metals are gathered by pointer so one loop checks both. Each resulting
  // domain name must be a plain name, and each machine needs at least one disk.
  std::vector<const Node*> machines;
  for (const auto& b : stand.bootstraps) machines.push_back(&b);
  for (const auto& n : stand.baremetals) machines.push_back(&n);
  for (const Node* m : machines) {
    require_plain_name("machine", domain_name(hv.machine_prefix, *m));
    if (m->disks.empty()) throw ValueError("Machine " + m->name + " has no disk: at least one disk must be provided");
  }
  for (const Network* n : {&stand.network, &stand.boot_network}) require_plain_name("network", n->name);

  // A machine clashes if libvirt already has a domain under either its bare name or its prefixed
  // domain name.
  auto domains = libvirt::list_domains();
  for (const Node* m : machines)
    if (contains(domains, m->name) || contains(domains, domain_name(hv.machine_prefix, *m)))
      throw ZandrelException("Some domain in stand " + stand.str() + " already exists");
  auto nets = libvirt::list_nets();
  // Only managed networks are created below, so only they must not exist yet. An unmanaged network
  // is neither checked nor created here.
  for (const Network* n : {&stand.network, &stand.boot_network})
    if (n->managed_network && contains(nets, n->name)) throw ZandrelException("Network " + n->name + " already exists");
  // The manifests must be there before anything is made.
  for (const auto& f : {manifest_path, eco_manifest_path}) {
    std::error_code ec;
    if (!fs::is_regular_file(f, ec)) throw FileNotFoundError("No such file: " + f.string());
  }

  // Networks are created before the domains that reference them by name.
  if (stand.network.managed_network) libvirt::create_nat_network(stand.network.name, stand.network.cidr, stand.network.dhcp);
  // The boot network is created isolated, without the CIDR and DHCP settings that the main network
  // uses.
  if (stand.boot_network.managed_network) libvirt::create_isolated_network(stand.boot_network.name);

  // iso_dir lives until the function returns, so the ISO path given to the bootstrap domains
  // exists while create_domain runs. The inner block limits the source directory to the ISO build.
  PrivateTempDir iso_dir("zandrel-config-drive");
  auto iso = iso_dir / "config-drive.iso";
  {
    PrivateTempDir src("zandrel-config-drive-src");
    copy_into(manifest_path, src.path());
    copy_into(eco_manifest_path, src.path());
    // spec.json is written with owner-only permissions next to the two manifests, so the ISO holds
    // both manifests plus the stand spec.
    atomic_write_file(src / "spec.json", spec_json(stand, extra_settings), OWNER_ONLY);
    make_iso(src.path(), iso);
  }

  // Bootstrap machines boot their image with the config drive on both
  // networks; bare-metal ones boot from the network.
  auto domain_args = [&](const Node& m, bool bootstrap) {
    libvirt::CreateDomainArgs a;
    a.uuid = m.uuid;
    a.name = domain_name(hv.machine_prefix, m);
    a.image = m.image;
    a.cores = m.cores;
    a.memory = m.memory;
    a.disks = m.disks;
    a.networks = {stand.boot_network};
    // Inserting at the front makes the stand network a bootstrap's first interface, ahead of the
    // boot network. Bare metals get only the boot network.
    if (bootstrap) a.networks.insert(a.networks.begin(), stand.network);
    a.ports = m.ports;
    a.meta_tags = common_tags(stand, m);
    // A missing image URI is written as an empty uri attribute.
    if (bootstrap) a.meta_tags.push_back(format_tag("corvane:image", {{"uri", m.image_uri.value_or("")}}));
    a.meta_tags.push_back(format_tag("corvane:node_type", {}, bootstrap ? "bootstrap" : "baremetal"));
    if (bootstrap) {
      a.meta_tags.push_back(network_tag("corvane:network", stand.network));
      a.meta_tags.push_back(network_tag("corvane:boot_network", stand.boot_network));
      a.config_drive = iso.string();
    }
    a.pool = hv.storage_pool;
    // "hd" and "network" are the two boot modes that domain_xml_document accepts; any other value
    // makes it throw.
    a.boot_mode = bootstrap ? "hd" : "network";
    a.start = !no_start;
    return a;
  };
  for (const auto& b : stand.bootstraps) libvirt::create_domain(domain_args(b, true));
  for (const auto& n : stand.baremetals) libvirt::create_domain(domain_args(n, false));
}

// Only names that libvirt currently lists are destroyed. This lets it clean up after a
// create_stand that failed midway, and running it twice does no harm.
void LibvirtInfraDriver::delete_stand(const Stand& stand) const {
  auto domains = libvirt::list_domains();
  std::vector<const Node*> machines;
  for (const auto& b : stand.bootstraps) machines.push_back(&b);
  for (const auto& n : stand.baremetals) machines.push_back(&n);
  for (const Node* m : machines) {
    // A listed stand names machines after their domains; a stand from a spec
    // knows them by machine name, so its domain name is tried too.
    std::vector<std::string> names{m->name};
    if (!stand.hypervisors.empty()) names.push_back(domain_name(stand.hypervisors.front().machine_prefix, *m));
    for (const auto& name : names)
      if (contains(domains, name)) {
        require_plain_name("machine", name);
        libvirt::destroy_domain(name);
      }
  }
  auto nets = libvirt::list_nets();
  // Both networks are destroyed whenever libvirt lists them, whether or not the stand marks them
  // as managed.
  for (const Network* n : {&stand.network, &stand.boot_network})
    if (contains(nets, n->name)) {
      require_plain_name("network", n->name);
      libvirt::destroy_net(n->name);
    }
}

}  // namespace zandrel::infra
