#include "backup/local_qcow.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>

#include "backup/worker.hpp"
#include "infra/libvirt/virsh.hpp"
#include "utils/fd.hpp"
#include "utils/fs.hpp"
#include "utils/pause.hpp"
#include "utils/sparse_copy.hpp"
#include "utils/tar_gz.hpp"
#include "utils/new_file.hpp"

namespace zandrel::backup {

namespace {

constexpr double kWatchSeconds = 2;
constexpr double kTerminateSeconds = 5;

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
  fs::path out = p;
  out += std::string(suffix);
  return out;
}

}  // namespace

LocalQcowBackuper::LocalQcowBackuper(fs::path backup_dir, std::string snapshot_name, int min_free_disk_space_gb,
                                     std::shared_ptr<AbstractLogger> logger)
    : AbstractQcowBackuper(std::move(backup_dir), std::move(snapshot_name), std::move(logger)),
      min_free_disk_space_gb_(min_free_disk_space_gb) {}

int LocalQcowBackuper::free_space_gb() const {
  struct statvfs st {};
  if (::statvfs(backup_dir_.c_str(), &st) != 0) throw_os_error(errno, backup_dir_);
  uint64_t free_bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  return static_cast<int>(free_bytes >> 30);
}

void LocalQcowBackuper::backup(const std::vector<std::string>& domains, bool compress,
                               const std::optional<EncryptionCreds>& encryption) {
  fs::path run_dir = backup_path(backup_dir_);
  fs::create_directories(run_dir);
  int free_gb = free_space_gb();
  if (free_gb < min_free_disk_space_gb_) {
    logger().error("Unable to start backup due to low disk space " + std::to_string(free_gb) + " GB");
    return;
  }

  StopSignals signals;
  // The worker logs through the pipe; its summary table comes back whole.
  Worker worker([&](RelayLogger& relay) {
    auto saved_logger = logger_;
    auto saved_summary = show_summary;
    logger_ = std::shared_ptr<AbstractLogger>(&relay, [](AbstractLogger*) {});
    show_summary = [&relay](const Table& t) { relay.table(t); };
    backup_job(run_dir, domains, compress, encryption);
    logger_ = saved_logger;
    show_summary = saved_summary;
  });

  auto stop = [&](const std::string& why) {
    logger().warning("Terminating backup process");
    if (!worker.terminate(scaled(kTerminateSeconds))) {
      logger().error("Backup process timed out!");
      worker.kill();
    }
    cleanup_stopped(run_dir, domains);
    logger().error(why);
  };

  for (;;) {
    if (worker.wait_for(scaled(kWatchSeconds), logger(), show_summary)) break;
    if (StopSignals::received()) {
      stop("Backup process stopped by a signal");
      throw Abort();
    }
    free_gb = free_space_gb();
    if (free_gb < min_free_disk_space_gb_) {
      stop("Backup process stopped due to low disk space (" + std::to_string(free_gb) + " GB)");
      return;
    }
  }
  logger().info("Backup finished");
}

namespace {
// Rotation removes the oldest run once this one is done, so this one must be
// on disk by then, not only in the page cache: its files, then its folders,
// then the folder that lists it.
void sync_run(const fs::path& run_dir) {
  std::vector<fs::path> files, dirs;
  for (const auto& e : fs::recursive_directory_iterator(run_dir)) {
    auto st = e.symlink_status();
    if (fs::is_regular_file(st)) files.push_back(e.path());
    else if (fs::is_directory(st)) dirs.push_back(e.path());
  }
  std::reverse(dirs.begin(), dirs.end());
  files.insert(files.end(), dirs.begin(), dirs.end());
  files.push_back(run_dir);
  files.push_back(run_dir.parent_path());
  sync_paths(files);
}
}  // namespace

void LocalQcowBackuper::backup_job(const fs::path& run_dir, const std::vector<std::string>& domains, bool compress,
                                   const std::optional<EncryptionCreds>& encryption) {
  fs::create_directories(run_dir);
  backup_domains(run_dir, domains, encryption);
  if (!compress) {
    sync_run(run_dir);
    return;
  }
  logger().info("Compressing " + run_dir.string());
  try {
    compress_dir(run_dir, run_dir.parent_path());
  } catch (const std::exception& e) {
    // compress_dir leaves no partial archive; the run stays uncompressed.
    logger().error("Compression of " + run_dir.string() + " failed");
    sync_run(run_dir);
    return;
  }
  logger().info("Compression of " + run_dir.string() + " done");
  fs::remove_all(run_dir);
}

void LocalQcowBackuper::cleanup_stopped(const fs::path& run_dir, const std::vector<std::string>& domains) {
  std::error_code ec;
  fs::remove_all(run_dir, ec);
  fs::path archive = with_suffix(run_dir, COMPRESS_SUFFIX);
  fs::remove(archive, ec);
  fs::remove(with_suffix(archive, ".part"), ec);

  const std::string overlay_suffix = "." + snapshot_name_;
  for (const auto& domain : domains) {
    std::vector<std::string> sources;
    std::string xml;
    try {
      sources = libvirt::get_domain_disks(domain);
      if (!sources.empty()) xml = libvirt::domain_xml(domain);
    } catch (const std::exception& e) {
      // Told, and the other domains are still merged.
      logger().error("Failed to merge snapshot for domain " + domain + ": " + e.what());
      continue;
    }
    if (sources.empty()) {
      logger().warning("No disks found for domain " + domain);
      continue;
    }
    // Only sources named like an overlay are merged: a domain already back
    // on its base disks has nothing to merge, and a base disk must never be
    // committed into itself and deleted. Every overlaid disk is merged, not
    // only the first.
    bool merged_all = true, any = false;
    for (size_t i = 0; i < sources.size(); ++i) {
      const fs::path overlay = sources[i];
      if (!overlay.string().ends_with(overlay_suffix) || !fs::exists(overlay)) continue;
      fs::path base;
      for (const char* ext : {".raw", ".qcow2"}) {
        fs::path candidate = fs::path(overlay).replace_extension(ext);
        if (fs::exists(candidate)) {
          base = candidate;
          break;
        }
      }
      if (base.empty()) {
        logger().error("The original disk hasn't been found for domain " + domain);
        merged_all = false;
        continue;
      }
      any = true;
      std::string dev = disk_device(xml, overlay.string(), i);
      try {
        libvirt::merge_disk_snapshot(domain, dev, base.string(), overlay.string());
        fs::remove(overlay);
      } catch (const std::exception&) {
        logger().error("Failed to merge snapshot " + overlay.string() + " for domain " + domain);
        logger().error("Merge it with: sudo virsh blockcommit --domain " + domain + " " + dev + " --top " +
                       overlay.string() + " --base " + base.string() + " --wait --pivot; then delete " + overlay.string());
        merged_all = false;
      }
    }
    if (any && merged_all) {
      try {
        libvirt::delete_snapshot(domain, snapshot_name_);
      } catch (const std::exception&) {
        logger().error("Failed to merge snapshot " + sources.front() + " for domain " + domain);
      }
    }
  }
}

void LocalQcowBackuper::rotate(int limit) {
  if (limit <= 0) return;
  struct Entry {
    fs::path path;
    struct timespec ctime;
  };
  std::vector<Entry> runs;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(backup_dir_, ec)) {
    if (!is_run_name(e.path().filename().string())) continue;
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    runs.push_back({e.path(), st.st_ctim});
  }
  if (static_cast<int>(runs.size()) <= limit) return;
  std::sort(runs.begin(), runs.end(), [](const Entry& a, const Entry& b) {
    if (a.ctime.tv_sec != b.ctime.tv_sec) return a.ctime.tv_sec < b.ctime.tv_sec;
    if (a.ctime.tv_nsec != b.ctime.tv_nsec) return a.ctime.tv_nsec < b.ctime.tv_nsec;
    return a.path < b.path;
  });
  for (size_t i = 0; i + static_cast<size_t>(limit) < runs.size(); ++i) {
    fs::remove_all(runs[i].path);
    logger().info("The backup " + runs[i].path.string() + " was rotated");
  }
}

void LocalQcowBackuper::cleanup() { throw NotImplementedError("cleanup is not implemented for LocalQcowBackuper"); }

void LocalQcowBackuper::restore(const fs::path&) {
  throw NotImplementedError("restore is not implemented for LocalQcowBackuper");
}

void LocalQcowBackuper::backup_domain_spec(const std::string& domain_spec, const fs::path& domain_backup_path,
                                           const std::string& domain_filename,
                                           const std::optional<EncryptionCreds>& encryption) {
  fs::create_directories(domain_backup_path);
  fs::path file = domain_backup_path / domain_filename;
  atomic_write_file(file, domain_spec, WORLD_READABLE);
  if (!encryption) return;
  encrypt_file(file, encryption->key(), encryption->iv());
  fs::remove(file);
  logger().info("Encryption of " + domain_backup_path.string() + " done");
}

void LocalQcowBackuper::save_file(const fs::path& source, const fs::path& target,
                                  const std::optional<EncryptionCreds>& encryption) {
  if (!encryption) {
    copy_file_sparse(source, target);
    return;
  }
  // Encrypted straight from the source: no plain copy ever lands in the run.
  encrypt_file_to(source, with_suffix(target, ENCRYPTED_SUFFIX), encryption->key(), encryption->iv());
  logger().info("Encryption of " + target.string() + " done");
}

void LocalQcowBackuper::backup_domain_disks(const std::vector<std::string>& disks, const fs::path& domain_backup_path,
                                            const std::optional<EncryptionCreds>& encryption) {
  for (const auto& disk : disks) save_file(disk, domain_backup_path / fs::path(disk).filename(), encryption);
}

void LocalQcowBackuper::backup_domain_snapshot(const std::string& snapshot_path, const fs::path& domain_backup_path,
                                               const std::optional<EncryptionCreds>& encryption) {
  save_file(snapshot_path, domain_backup_path / fs::path(snapshot_path).filename(), encryption);
}

}  // namespace zandrel::backup
