// Backupers: take, rotate and restore backups of libvirt domains. The
// snapshot backupers copy the disks of running machines while these write
// into temporary overlays, and merge the overlays back afterwards.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/errors.hpp"
#include "output/console.hpp"
#include "output/table.hpp"
#include "backup/file_crypto.hpp"

namespace zandrel::backup {

namespace fs = std::filesystem;

// cleanup() and restore() of backupers that do not offer them.
class NotImplementedError : public ZandrelException {
public:
  using ZandrelException::ZandrelException;
};

class AbstractBackuper {
public:
  virtual ~AbstractBackuper() = default;
  // One run over the given domains, in order; returns when the run ended
  // or was stopped. Without encryption, files are stored in the clear.
  virtual void backup(const std::vector<std::string>& domains, bool compress = false,
                      const std::optional<EncryptionCreds>& encryption = std::nullopt) = 0;
  // Keeps the newest `limit` runs.
  virtual void rotate(int limit = 5) = 0;
  virtual void cleanup() = 0;
  virtual void restore(const fs::path& backup_path) = 0;
};

// Size in bytes as text: "10.00 GB", "0.00 B".
std::string human_readable_size(double size, int decimal_places = 2);
// `backup_dir` joined with the local time as "%Y-%m-%d-%H-%M-%S".
fs::path backup_path(const fs::path& backup_dir);
// Whether a name in the backup directory is a run (or a compressed run):
// four digits and five groups of "-" and two digits at its start.
bool is_run_name(std::string_view name);

// The device name of file disk number `index` (at `path`) in a domain
// document: its target, else "vd" and the letter of the index.
std::string disk_device(const std::string& domain_xml, const std::string& path, size_t index);
// Whether that file is a read-only image (a CD-ROM) rather than a disk.
bool is_readonly_image(const std::string& domain_xml, const std::string& path);

class AbstractQcowBackuper : public AbstractBackuper {
public:
  static constexpr std::string_view COMPRESS_SUFFIX = ".tar.gz";
  static constexpr std::string_view ENCRYPTED_SUFFIX = ".encrypted";

  explicit AbstractQcowBackuper(fs::path backup_dir, std::string snapshot_name = "backup_snap",
                                std::shared_ptr<AbstractLogger> logger = nullptr);

  const fs::path& backup_dir() const { return backup_dir_; }
  const std::string& snapshot_name() const { return snapshot_name_; }

  // The overlay libvirt makes for `disk_path` in an external disk-only
  // snapshot: the last "."-suffix replaced by "." and the snapshot name.
  std::string snapshot_path(const std::string& disk_path) const;

  // Backs up each domain into `<backup_path>/<domain>` and prints the
  // summary table; a failing domain is logged and gets no row.
  void backup_domains(const fs::path& backup_path, const std::vector<std::string>& domains,
                      const std::optional<EncryptionCreds>& encryption);

  virtual void backup_domain_spec(const std::string& domain_spec, const fs::path& domain_backup_path,
                                  const std::string& domain_filename,
                                  const std::optional<EncryptionCreds>& encryption) = 0;
  virtual void backup_domain_disks(const std::vector<std::string>& disks, const fs::path& domain_backup_path,
                                   const std::optional<EncryptionCreds>& encryption) = 0;
  // The overlay of the first disk: what the machine wrote during the copy.
  virtual void backup_domain_snapshot(const std::string& snapshot_path, const fs::path& domain_backup_path,
                                      const std::optional<EncryptionCreds>& encryption) {}

  // Where progress goes: the given logger, else the current console logger.
  AbstractLogger& logger() const;
  // How the summary table is shown (print_table by default).
  std::function<void(const Table&)> show_summary;

protected:
  // One domain: its row of the summary table. Throws when the domain fails.
  std::vector<std::string> backup_domain(const std::string& domain, const fs::path& domain_backup_path,
                                         const std::optional<EncryptionCreds>& encryption);

  fs::path backup_dir_;
  std::string snapshot_name_;
  std::shared_ptr<AbstractLogger> logger_;
};

}  // namespace zandrel::backup
