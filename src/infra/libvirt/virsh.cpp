/*
 * Drives libvirt by running virsh, and qemu-img for images, as child processes under sudo, and
 * turns their text and XML output into names, paths, addresses and pool figures. Domain creation
 * chains the rest. It reads the pool's type to choose qcow2 files or raw block volumes, then
 * creates and fills the volumes and builds a DomainDocument. It writes that document to a private
 * temporary file and has virsh define, autostart and start it. Every question about a domain goes
 * through domain_xml, so it costs one dumpxml, and names and paths taken from that output are
 * checked before they reach another command. Nothing is kept between calls.
 */
#include "infra/libvirt/virsh.hpp"

#include <pugixml.hpp>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "utils/command_args.hpp"
#include "utils/errors.hpp"
#include "infra/libvirt/documents.hpp"
#include "utils/json.hpp"
#include "utils/log.hpp"
#include "utils/process.hpp"
#include "utils/temp_dir.hpp"
#include "utils/text.hpp"
#include "utils/fs.hpp"
#include "utils/new_file.hpp"

namespace zandrel::libvirt {

namespace {

namespace fs = std::filesystem;

// Every command runs under sudo and its stdout comes back trimmed, so a name printed alone loses
// its trailing newline. With check false, a failing command does not raise and only its output is
// returned.
std::string run_sudo(std::vector<std::string> argv, bool check = true) {
  return trim(run_command(argv, check, std::nullopt, /*sudo=*/true).out);
}

// The subcommand and its arguments follow the word virsh, and any failure raises.
std::string virsh(std::vector<std::string> args) {
  args.insert(args.begin(), "virsh");
  return run_sudo(std::move(args));
}

// A failure that the caller chose to ignore still leaves a trace in the log.
void virsh_ignoring_failure(std::vector<std::string> args) {
  // After the insert, args[1] is the subcommand, which the log line names.
  args.insert(args.begin(), "virsh");
  auto r = run_command(args, false, std::nullopt, true);
  if (r.exit_code != 0) log::debug("Ignored failure of virsh " + args[1] + ": " + trim(r.err));
}

// Lines are trimmed and blank ones dropped, so the trailing empty line virsh prints never becomes
// a name.
std::vector<std::string> non_empty_lines(const std::string& text) {
  std::vector<std::string> out;
  for (auto& line : split(text, '\n'))
    if (!trim(line).empty()) out.push_back(trim(line));
  return out;
}

// Collects capture group 1 of each match in document order, so the regex must have a group.
std::vector<std::string> all_matches(const std::string& text, const std::regex& re) {
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1].str());
  return out;
}

// Built once. It matches the path of each file-backed disk in dumpxml output; disks given as
// `source dev` are not matched.
const std::regex& disk_file_re() {
  static const std::regex re("source file='([^']*)'");
  return re;
}

// The file is replaced atomically, with a mode that every user can read.
void write_file(const fs::path& path, const std::string& content) { atomic_write_file(path, content, WORLD_READABLE); }

void require_name(const char* what, const std::string& name) { stand::require_plain_name(what, name); }

}  // namespace

// An empty variable counts as unset.
std::string config_drives_dir() {
  const char* env = std::getenv("ZANDREL_CONFIG_DRIVES_DIR");
  return env && *env ? env : CONFIG_DRIVES_DIR;
}

// The value is trimmed and lower-cased first. " Yes" becomes "yes" and selects qemu with maximum,
// an unset or empty variable selects kvm, and "2" raises.
VirtMode virt_mode() {
  const char* env = std::getenv(NO_KVM_SETTING);
  std::string value = to_lower(trim(env ? env : ""));
  if (value.empty() || value == "0" || value == "false" || value == "no") return {"kvm", "host-passthrough"};
  if (value == "1" || value == "true" || value == "yes") return {"qemu", "maximum"};
  throw ValueError(std::string(NO_KVM_SETTING) + " must be 1 or 0, not '" + (env ? env : "") + "'");
}

// ---- listings

std::vector<std::string> list_domains(const std::optional<std::string>& meta_tag, const std::string& state) {
  // The state becomes a virsh flag: "inactive" gives `virsh list --inactive --name`. Any other
  // value is refused before it reaches virsh.
  if (state != "all" && state != "inactive" && state != "state-paused")
    throw ValueError("Unknown domain state '" + state + "': expected all, inactive or state-paused");
  auto names = non_empty_lines(virsh({"list", "--" + state, "--name"}));
  // A name virsh would read as an option cannot be asked about safely.
  std::erase_if(names, [](const std::string& n) { return n.front() == '-'; });
  // The tag test is a plain substring search of each domain's full XML, costing one dumpxml per
  // listed domain.
  if (!meta_tag) return names;
  std::vector<std::string> tagged;
  for (const auto& n : names)
    if (domain_xml(n).find(*meta_tag) != std::string::npos) tagged.push_back(n);
  return tagged;
}

// Uses the same test as list_domains, but keeps the XML already fetched, so each domain is dumped
// once rather than twice.
std::vector<std::string> list_xml_domains(const std::optional<std::string>& meta_tag, const std::string& state) {
  std::vector<std::string> docs;
  for (const auto& n : list_domains(std::nullopt, state)) {
    auto xml = domain_xml(n);
    if (!meta_tag || xml.find(*meta_tag) != std::string::npos) docs.push_back(std::move(xml));
  }
  return docs;
}

bool is_active_domain(const std::string& name) {
  auto inactive = list_domains(std::nullopt, "inactive");
  return std::find(inactive.begin(), inactive.end(), name) == inactive.end();
}

// Unlike list_domains, these lines are neither trimmed nor filtered.
std::vector<std::string> list_nets() { return split(virsh({"net-list", "--all", "--name"}), '\n'); }

std::vector<std::string> list_pool() { return split(virsh({"pool-list", "--all", "--name"}), '\n'); }

bool has_domain(const std::string& name) {
  auto names = list_domains();
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool has_net(const std::string& name) {
  auto names = list_nets();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// ---- networks

void define_network(const std::string& name, const std::string& net_xml) {
  // The name goes into a file path and onto virsh's command line, so it must pass the plain-name
  // check first.
  require_name("network", name);
  // The document file exists only while this scope runs, and net-define reads it within that
  // scope.
  PrivateTempDir dir("zandrel-net");
  auto file = dir / (name + ".xml");
  write_file(file, net_xml);
  // Each step needs the network that the step before it defined. A failure raises and skips the
  // remaining steps.
  virsh({"net-define", file.string()});
  virsh({"net-start", name});
  virsh({"net-autostart", name});
}

void create_nat_network(const std::string& name, const IPv4Network& cidr, bool dhcp_enabled) {
  define_network(name, nat_network_xml(name, cidr, dhcp_enabled));
}

void create_isolated_network(const std::string& name) { define_network(name, isolated_network_xml(name)); }

void destroy_net(const std::string& name) {
  require_name("network", name);
  virsh_ignoring_failure({"net-destroy", name});
  virsh_ignoring_failure({"net-undefine", name});
}

// ---- domains

void create_domain(const CreateDomainArgs& a) {
  // Names and arguments are checked before any volume is touched, so a refused request leaves
  // nothing behind.
  require_name("domain", a.name);
  require_name("storage pool", a.pool);
  if (a.disks.empty()) throw ValueError("At least one disk must be provided");
  if (a.boot_mode != "hd" && a.boot_mode != "network") throw ValueError("Unknown boot mode: " + a.boot_mode);

  PoolInfo pool = get_pool_info(a.pool);
  // A dir pool holds image files, which get qcow2 and a .qcow2 suffix. Any other pool type, an
  // empty one included, gets raw volumes with bare names, attached as block devices.
  bool dir_pool = pool.type == "dir";
  std::string fmt = dir_pool ? "qcow2" : "raw";
  std::string suffix = dir_pool ? ".qcow2" : "";
  auto kind = dir_pool ? DiskElement::Kind::File : DiskElement::Kind::Block;

  const VirtMode mode = virt_mode();
  DomainDocument doc;
  doc.virt_type = mode.virt_type;
  doc.cpu_mode = mode.cpu_mode;
  doc.name = a.name;
  doc.uuid = a.uuid;
  doc.tags = a.meta_tags;
  doc.memory_mib = a.memory;
  doc.cores = a.cores;
  doc.boot_mode = a.boot_mode;

  size_t first_empty = 0;
  // With an image, disk 0 is the system disk. An old volume of the same name is deleted first,
  // then the new volume is filled from the image and attached as vda.
  if (a.image) {
    const auto& system = a.disks[0];
    std::string vol = system.uuid(a.uuid) + suffix;
    std::string path = (fs::path(pool.path) / vol).string();
    delete_volume(a.pool, vol);
    create_volume(a.pool, vol, system.size, fmt, a.image, path);
    doc.disks.push_back({kind, path, "vda"});
    first_empty = 1;
  }
  std::vector<std::string> made;  // empty volumes, removed again if the domain fails
  // Device names follow disk positions. Without an image disk 0 is vda, and with one the first
  // empty disk is vdb; index 25 gives vdz, hence the limit of 26. The system volume is not listed
  // in made, so a failed define leaves it in place.
  for (size_t i = first_empty; i < a.disks.size(); ++i) {
    if (i >= 26) throw ValueError("Too many disks: at most 26 are supported");
    std::string vol = a.disks[i].uuid(a.uuid) + suffix;
    create_volume(a.pool, vol, a.disks[i].size, fmt);
    std::string path = (fs::path(pool.path) / vol).string();
    made.push_back(path);
    doc.disks.push_back({kind, path, std::string("vd") + static_cast<char>('a' + i)});
  }

  // Only positions that have a network give an interface. A port past the last network is skipped,
  // and a network without a port gets a freshly generated MAC.
  size_t pairs = std::max(a.networks.size(), a.ports.size());
  for (size_t i = 0; i < pairs; ++i) {
    if (i >= a.networks.size()) continue;
    const auto& net = a.networks[i];
    std::string mac = i < a.ports.size() ? a.ports[i].mac : stand::Port::gen_mac();
    doc.interfaces.push_back({net.managed_network, net.name, mac});
  }

  // The ISO is copied under the domain's name into the config drives directory, which is created
  // under sudo if missing, and is attached as sda.
  if (a.config_drive) {
    std::string dir = config_drives_dir();
    std::string copy = (fs::path(dir) / (a.name + "-config-drive.iso")).string();
    run_sudo({"mkdir", "-p", dir});
    // The drive carries the realm's secrets: the copy is readable by its owner
    // only (libvirt hands it to the machine's own user when it starts). The
    // source is narrowed first so a new copy is never wider, and the copy
    // after, since cp keeps the mode of a file it replaces.
    std::error_code ec;
    // With the error_code overload, a failure to narrow the source does not stop the copy.
    fs::permissions(*a.config_drive, fs::perms::owner_read | fs::perms::owner_write, ec);
    run_sudo({"cp", *a.config_drive, copy});
    run_sudo({"chmod", "0600", copy});
    doc.disks.push_back({DiskElement::Kind::ConfigDrive, copy, "sda"});
  }

  // All volumes and the drive copy already exist when libvirt reads this document.
  PrivateTempDir tmp("zandrel-domain");
  auto file = tmp / (a.name + ".xml");
  write_file(file, domain_xml_document(doc));
  try {
    virsh({"define", file.string()});
    virsh({"autostart", a.name});
    if (a.start) virsh({"start", a.name});
  } catch (const RunException& e) {
    // rm runs unchecked, so a failed cleanup cannot replace the original error.
    for (const auto& path : made) run_sudo({"rm", "-f", path}, false);
    // libvirt's own words name neither the cause nor the way out.
    if (std::string_view(e.what()).find("does not support virt type 'kvm'") != std::string_view::npos) {
      log::debug("Failed to create domain " + a.name + ": " + e.what());
      throw ZandrelException("This host has no KVM, so libvirt refuses machines of type kvm. Set " +
                             std::string(NO_KVM_SETTING) +
                             "=1 to run them under QEMU's emulator (TCG) instead, which is much slower.");
    }
    log::error("Failed to create domain " + a.name + ": " + e.what());
    throw;
  }
}

// Every domain lookup goes through here, so each caller's name is checked before virsh sees it.
std::string domain_xml(const std::string& name) {
  require_name("domain", name);
  return virsh({"dumpxml", name});
}

// MACs and network sources are paired by their position in the dumpxml text. For each pair, the
// first lease line containing the MAC decides: its first dotted quad is returned, or, if it has
// none, the search moves on to the next interface. A domain with no MACs or no matching lease
// gives nullopt.
std::optional<std::string> get_domain_ip(const std::string& name) {
  static const std::regex mac_re("mac address='([^']*)'");
  static const std::regex net_re("source network='([^']*)'");
  static const std::regex addr_re(R"(\d+\.\d+\.\d+\.\d+)");
  auto xml = domain_xml(name);
  auto macs = all_matches(xml, mac_re);
  if (macs.empty()) return std::nullopt;
  auto nets = all_matches(xml, net_re);
  for (size_t i = 0; i < std::min(macs.size(), nets.size()); ++i) {
    require_name("network", nets[i]);
    auto leases = virsh({"net-dhcp-leases", nets[i]});
    for (const auto& line : split(leases, '\n')) {
      if (line.find(macs[i]) == std::string::npos) continue;
      std::smatch m;
      if (std::regex_search(line, m, addr_re)) return m.str();
      break;
    }
  }
  return std::nullopt;
}

std::optional<std::string> get_domain_disk(const std::string& name) {
  auto disks = get_domain_disks(name);
  if (disks.empty()) return std::nullopt;
  return disks.front();
}

std::vector<std::string> get_domain_disks(const std::string& name) {
  auto disks = all_matches(domain_xml(name), disk_file_re());
  // The paths go to cp and rm: only absolute file names.
  for (const auto& d : disks) require_absolute_path("disk path", d);
  return disks;
}

void destroy_domain(const std::string& name) {
  require_name("domain", name);
  // Disk paths are read before undefine, because dumpxml can no longer report them once the domain
  // is undefined.
  auto disks = get_domain_disks(name);
  // Only a running domain is destroyed. Undefine with --remove-all-storage drops the volumes
  // libvirt knows of, and the unchecked rm pass then removes any file disk that is left.
  if (is_active_domain(name)) virsh_ignoring_failure({"destroy", name});
  virsh_ignoring_failure({"undefine", "--nvram", "--remove-all-storage", name});
  for (const auto& path : disks) run_sudo({"rm", "-f", path}, false);
}

void backup_domain(const std::string& name, const fs::path& backup_path) {
  auto disks = get_domain_disks(name);
  // The XML is written before any disk is copied, so every backup starts with the domain's
  // definition.
  write_file(backup_path / "domain.xml", domain_xml(name));
  auto copy_all = [&] {
    for (const auto& disk : disks) run_sudo({"cp", disk, (backup_path / fs::path(disk).filename()).string()});
  };
  // An inactive domain's disks are not being written to, so they are copied without a suspend.
  if (!is_active_domain(name)) {
    copy_all();
    return;
  }
  // Suspending stops guest writes while the copies are made. The catch resumes the domain before
  // rethrowing, so a failed cp does not leave it paused.
  virsh({"suspend", name});
  try {
    copy_all();
  } catch (...) {
    resume_domain(name);
    throw;
  }
  resume_domain(name);
}

void resume_domain(const std::string& name) { virsh({"resume", name}); }

// ---- snapshots

bool is_guest_agent_unavailable(const std::string& error) {
  // Both tests run on the lower-cased text, which must name the guest agent and contain one of
  // four answers. "Guest agent is not responding" matches, but "agent not responding" alone does
  // not.
  std::string text = to_lower(error);
  if (text.find("guest agent") == std::string::npos) return false;
  for (const char* answer : {"not configured", "not connected", "not responding", "not available"})
    if (text.find(answer) != std::string::npos) return true;
  return false;
}

SnapshotResult create_snapshot(const std::string& domain, const std::string& snap_name) {
  try {
    // --atomic makes libvirt create the overlays of all disks or of none. --quiesce first freezes
    // the guest filesystems through the agent.
    virsh({"snapshot-create-as", domain, snap_name, "--disk-only", "--quiesce", "--atomic"});
    return {};
  } catch (const RunException& e) {
    if (!is_guest_agent_unavailable(e.what())) throw;
    // A machine without its agent (or still booting) cannot be frozen; an
    // atomic snapshot of all its disks at one instant is the next best.
    SnapshotResult result{false, ""};
    // agent_error keeps libvirt's own line. Leading "error: " prefixes, seven characters each, are
    // stripped repeatedly, so "error: error: Guest agent is not connected" becomes "Guest agent is
    // not connected".
    for (const auto& line : split(e.what(), '\n')) {
      std::string l = trim(line);
      while (to_lower(l).starts_with("error: ")) l = trim(l.substr(7));
      if (is_guest_agent_unavailable(l)) {
        result.agent_error = l;
        break;
      }
    }
    // If this second attempt also fails, its RunException goes to the caller.
    virsh({"snapshot-create-as", domain, snap_name, "--disk-only", "--atomic"});
    return result;
  }
}

void delete_snapshot(const std::string& domain, const std::string& snap_name) {
  // --metadata leaves the overlay images and the disk chain as they are.
  virsh({"snapshot-delete", domain, snap_name, "--metadata"});
}

void merge_disk_snapshot(const std::string& domain, const std::string& device, const std::string& disk_path,
                         const std::string& snapshot_path) {
  // blockcommit merges the overlay at snapshot_path back into disk_path. It waits for the job to
  // finish, then pivots the device onto the base so the overlay is no longer in use.
  virsh({"blockcommit", "--domain", domain, device, "--top", snapshot_path, "--base", disk_path, "--wait", "--pivot"});
}

// ---- pools and volumes

PoolInfo parse_pool_xml(const std::string& xml) {
  pugi::xml_document doc;
  auto parsed = doc.load_buffer(xml.data(), xml.size());
  if (!parsed) throw ValueError(std::string("Cannot read pool xml: ") + parsed.description());
  auto root = doc.document_element();
  PoolInfo info;
  // Each figure must be the whole trimmed text: "1024" passes, while "12G" stops after two of its
  // three characters and is refused. stoll's invalid_argument and out_of_range both derive from
  // logic_error, so both end in the same ValueError.
  auto number = [&](const char* tag) -> int64_t {
    auto node = root.child(tag);
    if (!node) throw ValueError(std::string("Unable to find '") + tag + "' in pool xml");
    std::string text = trim(node.child_value());
    try {
      size_t used = 0;
      int64_t v = std::stoll(text, &used);
      if (used == text.size()) return v;
    } catch (const std::logic_error&) {
      // Not a number: refused below.
    }
    throw ValueError(std::string("Not an integer in '") + tag + "' of pool xml: " + text);
  };
  info.capacity = number("capacity");
  info.allocation = number("allocation");
  info.available = number("available");
  // A pool without target/path is refused. A missing type attribute gives an empty type, which
  // create_domain treats as a pool that is not dir.
  auto path = root.child("target").child("path");
  if (!path) throw ValueError("Unable to find 'target/path' in pool xml");
  info.path = trim(path.child_value());
  info.type = root.attribute("type").value();
  return info;
}

PoolInfo get_pool_info(const std::string& pool) { return parse_pool_xml(virsh({"pool-dumpxml", pool})); }

std::string get_vol_path(const std::string& pool, const std::string& name) {
  return virsh({"vol-path", "--pool", pool, name});
}

std::string get_image_format(const std::string& path) {
  // The detected format is passed to qemu-img convert with -f, so convert does not probe the
  // source itself.
  auto out = run_sudo({"qemu-img", "info", "--output=json", path});
  Json info;
  try {
    info = Json::parse(out);
  } catch (const Json::exception&) {
    throw ValueError("qemu-img info gave no JSON for " + path);
  }
  if (!info.contains("format") || !info["format"].is_string()) throw ValueError("qemu-img info names no format for " + path);
  return info["format"].get<std::string>();
}

void create_volume(const std::string& pool, const std::string& name, int64_t size_gb, const std::string& fmt,
                   const std::optional<std::string>& source_path, const std::optional<std::string>& target_image_path) {
  // Sizes are whole gibibytes, so 20 becomes "20G". --allocation 0 creates the volume without
  // preallocating space.
  std::string size = std::to_string(size_gb) + "G";
  virsh({"vol-create-as", pool, name, size, "--allocation", "0", "--format", fmt});
  if (!source_path) return;
  // A raw volume is filled by converting the source image, whatever its format, straight into the
  // volume's path.
  if (fmt == "raw") {
    auto path = get_vol_path(pool, name);
    auto source_fmt = get_image_format(*source_path);
    run_sudo({"qemu-img", "convert", "-f", source_fmt, "-O", "raw", *source_path, path});
    return;
  }
  if (!target_image_path) throw ValueError("Need to specify `target_image_path`!");
  // The uploaded image keeps its own virtual size, so the file at target_image_path is then
  // resized to the requested size.
  virsh({"vol-upload", "--pool", pool, name, *source_path});
  run_sudo({"qemu-img", "resize", *target_image_path, size});
}

void update_volume(const std::string& pool, const std::string& name, std::optional<int64_t> size_gb,
                   const std::optional<std::string>& source_path) {
  // The resize runs before the upload, and each step runs only when its argument is given.
  if (size_gb) virsh({"vol-resize", "--pool", pool, name, std::to_string(*size_gb) + "G"});
  if (source_path) virsh({"vol-upload", "--pool", pool, name, *source_path});
}

void delete_volume(const std::string& pool, const std::string& name) {
  virsh_ignoring_failure({"vol-delete", "--pool", pool, name});
}

}  // namespace zandrel::libvirt
