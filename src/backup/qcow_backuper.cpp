/*
 * Backs up libvirt domains made of qcow disk files. backup_domains runs backup_domain for each
 * domain and collects one table row per success. backup_domain saves the domain XML first. For a
 * running domain, it then takes a snapshot so the guest writes into overlay files while the disks
 * are copied, merges each writable disk's overlay back, and removes the overlays and the snapshot
 * record. The helpers read the domain XML to tell read-only images from writable disks and to find
 * each disk's target device, which the merge needs. The copying itself is done by
 * backup_domain_spec, backup_domain_disks and backup_domain_snapshot.
 */
#include <pugixml.hpp>

#include <chrono>
#include <cmath>
#include <ctime>
#include <map>
#include <regex>

#include "backup/backuper.hpp"
#include "infra/libvirt/virsh.hpp"
#include "utils/text.hpp"

namespace zandrel::backup {

namespace {

// Formats the current wall-clock time in the local time zone with a strftime format; run folder
// names and table times both follow the local clock.
std::string local_time(const char* format) {
  std::time_t t = std::time(nullptr);
  std::tm tm {};
  ::localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// Two decimals for table and log output, e.g. 3.14159 gives "3.14".
std::string fixed2(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

struct FileDisk {
  std::string device;  // "disk", "cdrom"...
  std::string target;  // "vda"...
  // True when the disk element has a readonly child element.
  bool readonly = false;
};

// The file-backed disks of a domain document by source path.
std::map<std::string, FileDisk> file_disks(const std::string& xml) {
  std::map<std::string, FileDisk> out;
  pugi::xml_document doc;
  // A document that does not parse yields an empty map, so every disk then counts as writable and
  // gets the fallback device name.
  if (!doc.load_string(xml.c_str())) return out;
  for (auto disk : doc.child("domain").child("devices").children("disk")) {
    std::string file = disk.child("source").attribute("file").value();
    // Disks whose source has no file attribute are left out.
    if (file.empty()) continue;
    // A missing device attribute counts as "disk"; a path listed twice keeps its last entry.
    out[file] = FileDisk{disk.attribute("device").as_string("disk"), disk.child("target").attribute("dev").value(),
                         static_cast<bool>(disk.child("readonly"))};
  }
  return out;
}

}  // namespace

// The target device the domain XML gives a disk file; when the path is absent or has no target, a
// name is made from the disk's position, e.g. index 2 gives "vdc".
std::string disk_device(const std::string& domain_xml, const std::string& path, size_t index) {
  auto disks = file_disks(domain_xml);
  auto it = disks.find(path);
  if (it != disks.end() && !it->second.target.empty()) return it->second.target;
  return "vd" + std::string(1, static_cast<char>('a' + index));
}

bool is_readonly_image(const std::string& domain_xml, const std::string& path) {
  auto disks = file_disks(domain_xml);
  auto it = disks.find(path);
  // Paths not found in the XML count as writable; a CD-ROM or a disk marked readonly does not.
  return it != disks.end() && (it->second.device != "disk" || it->second.readonly);
}

std::string human_readable_size(double size, int decimal_places) {
  static const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  size_t unit = 0;
  while (size >= 1024 && unit + 1 < std::size(units)) {
    size /= 1024;
    ++unit;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f %s", decimal_places, size, units[unit]);
  return buf;
}

// One folder per run, named by the local start time to the second.
fs::path backup_path(const fs::path& backup_dir) { return backup_dir / local_time("%Y-%m-%d-%H-%M-%S"); }

// Matches names that begin with the run-folder layout of backup_path (four digits, then five
// dash-separated two-digit fields); anything may follow, since the pattern is anchored only at the
// start.
bool is_run_name(std::string_view name) {
  static const std::regex pattern(R"(^\d{4}(-\d{2}){5})");
  return std::regex_search(name.begin(), name.end(), pattern);
}

AbstractQcowBackuper::AbstractQcowBackuper(fs::path backup_dir, std::string snapshot_name,
                                           std::shared_ptr<AbstractLogger> logger)
    : backup_dir_(std::move(backup_dir)), snapshot_name_(std::move(snapshot_name)), logger_(std::move(logger)) {
  // Summaries go to the console table printer unless show_summary is replaced.
  show_summary = [](const Table& t) { print_table(t); };
}

// Without an injected logger, the console logger is used.
AbstractLogger& AbstractQcowBackuper::logger() const { return logger_ ? *logger_ : console_logger(); }

// The overlay file of a disk: its extension replaced by the snapshot name, e.g. "a.qcow2" with
// snapshot name "snap" gives "a.snap"; a name without an extension gets it appended. Merging and
// cleanup both rely on this path.
std::string AbstractQcowBackuper::snapshot_path(const std::string& disk_path) const {
  fs::path p(disk_path);
  return p.replace_extension("." + snapshot_name_).string();
}

void AbstractQcowBackuper::backup_domains(const fs::path& backup_path, const std::vector<std::string>& domains,
                                          const std::optional<EncryptionCreds>& encryption) {
  // Only domains that complete get a row, so a domain whose backup throws appears in the log but
  // not in the summary; the table is shown even when empty.
  Table table = get_table({"domain", "time start", "time end", "duration (s)", "size", "status"});
  for (const auto& domain : domains) {
    try {
      table.add_row(backup_domain(domain, backup_path / domain, encryption));
    } catch (const std::exception& e) {
      // One domain's failure is logged; the others are still backed up.
      logger().error("Failed to backup domain " + domain + ": " + e.what());
    }
  }
  logger().info("Summary: " + backup_path.string());
  show_summary(table);
}

std::vector<std::string> AbstractQcowBackuper::backup_domain(const std::string& domain,
                                                             const fs::path& domain_backup_path,
                                                             const std::optional<EncryptionCreds>& encryption) {
  const auto started = std::chrono::steady_clock::now();
  const std::string time_start = local_time("%Y-%m-%d %H:%M:%S");
  std::string status = "failed";

  // The domain definition is saved before the disks are looked at, so a domain without disks still
  // leaves its XML in the backup.
  std::string spec = libvirt::domain_xml(domain);
  backup_domain_spec(spec, domain_backup_path, "domain.xml", encryption);

  std::vector<std::string> disks = libvirt::get_domain_disks(domain);
  if (disks.empty()) {
    logger().error("No disks found for domain " + domain);
    // No exception here: the domain gets a failed row with placeholder end time and duration.
    return {domain, time_start, "None", "None", "0", "failed"};
  }
  // Read-only images (a config drive on a CD-ROM) get no overlay: they are
  // copied like the disks but neither snapshotted nor merged.
  std::vector<std::pair<std::string, std::string>> writable;  // disk path, device name
  // The index i is the disk's position among all disks, read-only ones included, and feeds the
  // fallback device name.
  for (size_t i = 0; i < disks.size(); ++i)
    if (!is_readonly_image(spec, disks[i])) writable.emplace_back(disks[i], disk_device(spec, disks[i], i));

  // Only a running domain is snapshotted; a stopped one has no writer, so its files are copied as
  // they are and no merge follows.
  const bool snapshot = libvirt::is_active_domain(domain);
  if (snapshot) {
    auto taken = libvirt::create_snapshot(domain, snapshot_name_);
    if (!taken.quiesced)
      logger().warning("The guest agent of " + domain + " is not available (" + taken.agent_error +
                       "): its disks are copied without quiescing, so the copy is crash-consistent");
  }

  std::exception_ptr copy_failure;
  // The copy failure is held instead of propagated so the overlays are merged back first; it is
  // rethrown only after the status is logged.
  try {
    backup_domain_disks(disks, domain_backup_path, encryption);
    status = "success";
  } catch (...) {
    copy_failure = std::current_exception();
  }

  if (snapshot) {
    // Every overlay goes back into its disk even when the copy failed: the
    // machine must not stay on temporary files.
    std::vector<std::string> stuck;
    for (const auto& [disk, dev] : writable) {
      std::string overlay = snapshot_path(disk);
      try {
        libvirt::merge_disk_snapshot(domain, dev, disk, overlay);
      } catch (const std::exception& e) {
        logger().error("Failed to merge snapshot " + overlay + " for domain " + domain + ": " + e.what());
        logger().error("The domain " + domain + " still writes into " + overlay + ". Merge it with: sudo virsh blockcommit --domain " +
                       domain + " " + dev + " --top " + overlay + " --base " + disk + " --wait --pivot; then delete " +
                       overlay + " and run: sudo virsh snapshot-delete " + domain + " " + snapshot_name_ + " --metadata");
        stuck.push_back(overlay);
      }
    }
    // An unmerged overlay stops here, leaving the overlays and the snapshot record in place for
    // the commands logged above; this exception replaces any held copy failure.
    if (!stuck.empty()) throw ZandrelException("the overlays " + join(stuck, ", ") + " could not be merged");
    // Neither the overlay's copy nor its failure (a full backup folder) may
    // keep the overlays and the snapshot record: a record left behind makes
    // libvirt refuse every later snapshot of the machine.
    if (!writable.empty()) {
      try {
        // Only the first writable disk's overlay path is passed.
        backup_domain_snapshot(snapshot_path(writable.front().first), domain_backup_path, encryption);
      } catch (...) {
        status = "failed";
        if (!copy_failure) copy_failure = std::current_exception();
      }
    }
    for (const auto& [disk, dev] : writable) {
      std::error_code ec;
      // Errors are ignored, so an overlay already gone does not stop the cleanup.
      fs::remove(snapshot_path(disk), ec);
    }
    libvirt::delete_snapshot(domain, snapshot_name_);
  }
  double duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Rounded to hundredths: 12.3456 s becomes 12.35.
  duration = std::round(duration * 100) / 100;
  logger().info("Backup of " + domain + " done with status " + status + " (" + fixed2(duration) + " s)");
  if (copy_failure) std::rethrow_exception(copy_failure);

  double size = 0;
  // The size column sums every disk file, read-only ones included; a file whose size cannot be
  // read adds nothing.
  for (const auto& disk : disks) {
    std::error_code ec;
    auto n = fs::file_size(disk, ec);
    if (!ec) size += static_cast<double>(n);
  }
  // The row follows the column order of the table in backup_domains.
  return {domain, time_start, local_time("%Y-%m-%d %H:%M:%S"), fixed2(duration), human_readable_size(size), status};
}

}  // namespace zandrel::backup
