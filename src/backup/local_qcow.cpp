/*
 * Backs up libvirt domains into a run folder under backup_dir_, with optional encryption and
 * compression, and cleans up and rotates runs. backup() runs backup_job() through a Worker and
 * polls it for stop signals and free space; on a stop it ends the worker and calls
 * cleanup_stopped() to remove the run and merge disk overlays back onto their base disks.
 * backup_job() either writes files into the run and optionally compresses it, or, when compressing
 * encrypted files, uses streamed_job(), which sets archive_ so save_file() and
 * backup_domain_spec() write members straight into a tar.gz. archive_, archive_root_ and
 * archived_dirs_ are shared state that is valid only while streamed_job() runs backup_domains().
 */
#include "backup/local_qcow.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "backup/worker.hpp"
#include "infra/libvirt/virsh.hpp"
#include "utils/fd.hpp"
#include "backup/file_crypto.hpp"
#include "utils/fs.hpp"
#include "utils/gzip_stream.hpp"
#include "utils/pause.hpp"
#include "utils/sparse_copy.hpp"
#include "backup/tar_gz.hpp"
#include "utils/new_file.hpp"

namespace zandrel::backup {

namespace {

// Time between polls of the worker in backup(), before scaled() is applied.
constexpr double kWatchSeconds = 2;
// Grace time given to worker.terminate() before the worker is killed.
constexpr double kTerminateSeconds = 5;

// Appends to the whole name rather than replacing the extension, e.g. "vm/disk.qcow2" with
// ".encrypted" gives "vm/disk.qcow2.encrypted".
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
  // Blocks free to unprivileged users times the fragment size, then shifted right by 30 to give
  // whole GiB rounded down; e.g. 53,687,091,200 bytes >> 30 = 50.
  uint64_t free_bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  return static_cast<int>(free_bytes >> 30);
}

void LocalQcowBackuper::backup(const std::vector<std::string>& domains, bool compress,
                               const std::optional<EncryptionCreds>& encryption) {
  // Creating the run folder also creates backup_dir_, which statvfs in free_space_gb() needs to
  // exist.
  fs::path run_dir = backup_path(backup_dir_);
  fs::create_directories(run_dir);
  int free_gb = free_space_gb();
  // Low space at the start only logs and returns; no worker is started and nothing is thrown.
  if (free_gb < min_free_disk_space_gb_) {
    logger().error("Unable to start backup due to low disk space " + std::to_string(free_gb) + " GB");
    return;
  }

  // Set up before the worker starts, so that StopSignals::received() in the loop below can see a
  // signal at any point in the run.
  StopSignals signals;
  // The worker logs through the pipe; its summary table comes back whole.
  Worker worker([&](RelayLogger& relay) {
    auto saved_logger = logger_;
    auto saved_summary = show_summary;
    // The no-op deleter keeps the shared_ptr from deleting the relay, which the Worker owns; logs
    // and summary tables from backup_job() go through the relay.
    logger_ = std::shared_ptr<AbstractLogger>(&relay, [](AbstractLogger*) {});
    show_summary = [&relay](const Table& t) { relay.table(t); };
    backup_job(run_dir, domains, compress, encryption);
    logger_ = saved_logger;
    show_summary = saved_summary;
  });

  // The worker must be gone before cleanup_stopped() removes its files and merges overlays, so it
  // is killed if it has not ended within the grace time.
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
    // Returns true once the worker is done; otherwise, every kWatchSeconds, a signal and then free
    // space are checked.
    if (worker.wait_for(scaled(kWatchSeconds), logger(), show_summary)) break;
    if (StopSignals::received()) {
      stop("Backup process stopped by a signal");
      // A signal ends in Abort after cleanup, while low space returns normally after cleanup.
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
    // symlink_status keeps links from being followed; links and special files are not synced.
    auto st = e.symlink_status();
    if (fs::is_regular_file(st)) files.push_back(e.path());
    else if (fs::is_directory(st)) dirs.push_back(e.path());
  }
  // The recursive iterator lists a folder before its contents, so reversing syncs the deepest
  // folders first: for run/a and run/a/b the order is b, a, run, then backup_dir.
  std::reverse(dirs.begin(), dirs.end());
  files.insert(files.end(), dirs.begin(), dirs.end());
  files.push_back(run_dir);
  files.push_back(run_dir.parent_path());
  sync_paths(files);
}
}  // namespace

void LocalQcowBackuper::backup_job(const fs::path& run_dir, const std::vector<std::string>& domains, bool compress,
                                   const std::optional<EncryptionCreds>& encryption) {
  // Done again because backup_job() runs inside the worker; it is harmless when the folder exists.
  fs::create_directories(run_dir);
  // Compression plus encryption streams into the archive; compression alone copies, then
  // compresses; neither only syncs the run.
  if (compress && encryption) {
    streamed_job(run_dir, domains, *encryption);
    return;
  }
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
  // The archive takes the folder's place.
  fs::remove_all(run_dir);
}

// Encrypted disks are as large as the disks, holes included, and do not
// compress: written into the run and then archived, each would cross the
// disk three times. Here each file is encrypted straight into the archive
// instead, which ends up with the same members and contents; the run
// folder only holds the domains' empty folders meanwhile.
void LocalQcowBackuper::streamed_job(const fs::path& run_dir, const std::vector<std::string>& domains,
                                     const EncryptionCreds& encryption) {
  // If the archive cannot be created, the error is kept and the backup goes on into the run
  // folder, since streaming() is then false.
  std::optional<TarGzStream> archive;
  std::string failure;
  try {
    archive.emplace(run_dir, run_dir.parent_path());
  } catch (const std::exception& e) {
    failure = e.what();  // the run then goes into its folder, uncompressed
  }
  // The raw pointer is cleared on every exit from backup_domains(), exceptions included, so it
  // never outlives the optional that owns the archive.
  archive_ = archive ? &*archive : nullptr;
  archive_root_ = run_dir;
  // Seeding with run_dir keeps the root itself from being added as a member.
  archived_dirs_ = {run_dir};
  try {
    backup_domains(run_dir, domains, encryption);
  } catch (...) {
    archive_ = nullptr;
    throw;
  }
  archive_ = nullptr;
  logger().info("Compressing " + run_dir.string());
  try {
    // Both a missing archive and a broken archive take the fallback below; the throw only serves
    // to reach the catch.
    if (!archive || archive->broken()) throw ZandrelException(failure);
    archive->commit();
  } catch (const std::exception&) {
    archive.reset();  // takes the unfinished archive with it
    logger().error("Compression of " + run_dir.string() + " failed");
    sync_run(run_dir);
    return;
  }
  logger().info("Compression of " + run_dir.string() + " done");
  fs::remove_all(run_dir);
}

// Once the archive is broken, later files land in the run folder instead.
bool LocalQcowBackuper::streaming() const { return archive_ && !archive_->broken(); }

// Adds each file's parent folder once, before its first member: under root R,
// "R/vm1/disk.encrypted" first adds "./vm1", then returns "./vm1/disk.encrypted".
std::string LocalQcowBackuper::archive_member(const fs::path& path) {
  fs::path dir = path.parent_path();
  if (!archived_dirs_.count(dir)) {
    archive_->add_directory("./" + dir.lexically_relative(archive_root_).generic_string(), dir);
    archived_dirs_.insert(dir);
  }
  return "./" + path.lexically_relative(archive_root_).generic_string();
}

void LocalQcowBackuper::cleanup_stopped(const fs::path& run_dir, const std::vector<std::string>& domains) {
  std::error_code ec;
  // The error_code overloads keep a missing folder, archive or ".part" file from throwing.
  fs::remove_all(run_dir, ec);
  fs::path archive = with_suffix(run_dir, COMPRESS_SUFFIX);
  fs::remove(archive, ec);
  fs::remove(with_suffix(archive, ".part"), ec);

  // With snapshot_name_ "backup_snap", only sources ending in ".backup_snap" count as overlays.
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
      // The base is found by swapping the overlay's extension: "/x/disk.backup_snap" is tried as
      // "/x/disk.raw", then as "/x/disk.qcow2"; raw wins if both exist.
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
        // The overlay is deleted only after its merge succeeded.
        fs::remove(overlay);
      } catch (const std::exception&) {
        logger().error("Failed to merge snapshot " + overlay.string() + " for domain " + domain);
        logger().error("Merge it with: sudo virsh blockcommit --domain " + domain + " " + dev + " --top " +
                       overlay.string() + " --base " + base.string() + " --wait --pivot; then delete " + overlay.string());
        merged_all = false;
      }
    }
    // The snapshot is deleted only when at least one overlay was merged and none failed or lacked
    // a base.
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
  // A limit of zero or less turns rotation off.
  if (limit <= 0) return;
  struct Entry {
    fs::path path;
    struct timespec ctime;
  };
  std::vector<Entry> runs;
  std::error_code ec;
  // With the error_code overload, an unreadable backup_dir_ gives no runs instead of throwing.
  for (const auto& e : fs::directory_iterator(backup_dir_, ec)) {
    if (!is_run_name(e.path().filename().string())) continue;
    struct stat st {};
    // lstat gives a link's own ctime; entries it fails on are left alone.
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    runs.push_back({e.path(), st.st_ctim});
  }
  if (static_cast<int>(runs.size()) <= limit) return;
  // Oldest status-change time first, with ties ordered by path.
  std::sort(runs.begin(), runs.end(), [](const Entry& a, const Entry& b) {
    if (a.ctime.tv_sec != b.ctime.tv_sec) return a.ctime.tv_sec < b.ctime.tv_sec;
    if (a.ctime.tv_nsec != b.ctime.tv_nsec) return a.ctime.tv_nsec < b.ctime.tv_nsec;
    return a.path < b.path;
  });
  // Removes runs.size() - limit of the oldest runs: with 7 runs and a limit of 5, indices 0 and 1
  // go.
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
  // When streaming, neither the plain nor the encrypted spec stays in the folder: the plain file
  // is removed after encryption, and the encrypted one after it is archived.
  atomic_write_file(file, domain_spec, WORLD_READABLE);
  if (!encryption) return;
  fs::path encrypted = encrypt_file(file, encryption->key(), encryption->iv());
  fs::remove(file);
  logger().info("Encryption of " + domain_backup_path.string() + " done");
  if (streaming()) {
    archive_->add_file(archive_member(encrypted), encrypted);
    fs::remove(encrypted);
  }
}

void LocalQcowBackuper::save_file(const fs::path& source, const fs::path& target,
                                  const std::optional<EncryptionCreds>& encryption) {
  if (!encryption) {
    copy_file_sparse(source, target);
    return;
  }
  fs::path encrypted = with_suffix(target, ENCRYPTED_SUFFIX);
  if (streaming()) {
    // The member carries what the encrypted file would: the source's
    // permission bits, its length, this process's owner and the time now.
    UniqueFd fd = open_fd(source, O_RDONLY | O_NONBLOCK);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw_os_error(errno, source);
    if (!S_ISREG(st.st_mode)) throw ValueError("'" + source.string() + "' is not a regular file");
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    // The member gets the source's permission bits, this process's owner and the current time, as
    // an encrypted file written by encrypt_file_to would.
    struct stat meta = st;
    meta.st_mode = S_IFREG | (st.st_mode & 0777);
    meta.st_uid = ::geteuid();
    meta.st_gid = ::getegid();
    meta.st_mtime = ::time(nullptr);
    // The length is fixed up front for the tar header, so exactly that many bytes must follow: a
    // shorter file throws, and bytes added later are not read.
    const auto size = static_cast<uint64_t>(st.st_size);
    // release() hands the descriptor to the reader, which closes it.
    ReaderEncryptorIO reader(fd.release(), encryption->key(), encryption->iv());
    archive_->add_data(archive_member(encrypted), meta, size, [&](GzipWriter& gz) {
      for (uint64_t left = size; left > 0;) {
        auto buf = gz.buffer();
        // Never asks for more than is left or than the gzip buffer holds.
        size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
        size_t got = reader.read_into(buf.data(), want);
        if (got < want) throw ZandrelException("Cannot back up " + source.string() + ": the file shrank while it was read");
        gz.commit(got);
        left -= got;
      }
    });
  } else {
    // Encrypted straight from the source: no plain copy ever lands in the run.
    encrypt_file_to(source, encrypted, encryption->key(), encryption->iv());
  }
  logger().info("Encryption of " + target.string() + " done");
}

void LocalQcowBackuper::backup_domain_disks(const std::vector<std::string>& disks, const fs::path& domain_backup_path,
                                            const std::optional<EncryptionCreds>& encryption) {
  // Each disk keeps its file name inside the domain's folder.
  for (const auto& disk : disks) save_file(disk, domain_backup_path / fs::path(disk).filename(), encryption);
}

void LocalQcowBackuper::backup_domain_snapshot(const std::string& snapshot_path, const fs::path& domain_backup_path,
                                               const std::optional<EncryptionCreds>& encryption) {
  save_file(snapshot_path, domain_backup_path / fs::path(snapshot_path).filename(), encryption);
}

}  // namespace zandrel::backup
