// The registry of backuper drivers by name, and backupers built from a
// driver configuration file:
//   driver:
//     LocalQcowBackuper: {backup_dir: /backups, min_free_disk_space_gb: 20}
#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "backup/backuper.hpp"
#include "utils/json.hpp"

namespace zandrel::backup {

inline constexpr const char* BACKUP_DRIVERS_GROUP = "zandrel.backup.drivers";

// Builds a backuper from its construction arguments by name.
using BackuperFactory = std::function<std::unique_ptr<AbstractBackuper>(const Json& args)>;

const std::map<std::string, BackuperFactory>& backup_drivers();

// The backuper named by the file's `driver` entry. Throws ZandrelException
// for a missing file, a missing `driver` or an unknown driver name, and
// ValueError for bad construction arguments.
std::unique_ptr<AbstractBackuper> load_driver(const std::filesystem::path& config_file);

}  // namespace zandrel::backup
