// The snapshot backuper on the local file system: runs go into
// `<backup_dir>/<stamp>`, copied by a worker child process that the caller
// watches every 2 seconds for free space.
#pragma once
#include <set>

#include "backup/backuper.hpp"

namespace zandrel {
class TarGzStream;
}

namespace zandrel::backup {

class LocalQcowBackuper : public AbstractQcowBackuper {
public:
  static constexpr int DEFAULT_MIN_FREE_DISK_SPACE_GB = 50;

  explicit LocalQcowBackuper(fs::path backup_dir, std::string snapshot_name = "backup_snap",
                             int min_free_disk_space_gb = DEFAULT_MIN_FREE_DISK_SPACE_GB,
                             std::shared_ptr<AbstractLogger> logger = nullptr);

  int min_free_disk_space_gb() const { return min_free_disk_space_gb_; }

  void backup(const std::vector<std::string>& domains, bool compress = false,
              const std::optional<EncryptionCreds>& encryption = std::nullopt) override;
  void rotate(int limit = 5) override;
  void cleanup() override;
  void restore(const fs::path& backup_path) override;

  void backup_domain_spec(const std::string& domain_spec, const fs::path& domain_backup_path,
                          const std::string& domain_filename, const std::optional<EncryptionCreds>& encryption) override;
  void backup_domain_disks(const std::vector<std::string>& disks, const fs::path& domain_backup_path,
                           const std::optional<EncryptionCreds>& encryption) override;
  void backup_domain_snapshot(const std::string& snapshot_path, const fs::path& domain_backup_path,
                              const std::optional<EncryptionCreds>& encryption) override;

  // The run itself (what the worker does): back up the domains, then
  // compress the run when asked.
  void backup_job(const fs::path& run_dir, const std::vector<std::string>& domains, bool compress,
                  const std::optional<EncryptionCreds>& encryption);
  // After a stopped run: remove it and bring every domain back from its
  // overlays onto its base disks.
  void cleanup_stopped(const fs::path& run_dir, const std::vector<std::string>& domains);

private:
  // Copies (or encrypts) one file into the run.
  void save_file(const fs::path& source, const fs::path& target, const std::optional<EncryptionCreds>& encryption);
  int free_space_gb() const;
  // A compressed, encrypted run: files go straight into the archive.
  void streamed_job(const fs::path& run_dir, const std::vector<std::string>& domains, const EncryptionCreds& encryption);
  bool streaming() const;
  // The member name of a path of the run, its folders added first.
  std::string archive_member(const fs::path& path);

  int min_free_disk_space_gb_;
  // Set while a streamed run is written.
  TarGzStream* archive_ = nullptr;
  fs::path archive_root_;
  std::set<fs::path> archived_dirs_;
};

}  // namespace zandrel::backup
