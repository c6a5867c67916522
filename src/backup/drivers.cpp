/*
 * Builds backupers from a YAML driver file. load_driver reads the file, takes the name and
 * arguments of its driver entry, and calls the matching factory from backup_drivers. Each factory
 * checks its arguments through Args, reading every accepted key before no_others rejects the rest.
 */
#include "backup/drivers.hpp"

#include "backup/local_qcow.hpp"
#include "utils/fs.hpp"
#include "utils/yaml.hpp"

namespace zandrel::backup {

namespace {

// Construction arguments checked by name and type, as a constructor would.
class Args {
public:
  // A null argument value, as for a driver listed with nothing after it, counts as an empty
  // mapping; any other non-mapping is rejected.
  Args(std::string cls, const Json& args) : cls_(std::move(cls)), args_(args.is_null() ? Json::object() : args) {
    if (!args_.is_object()) throw ValueError(cls_ + ": the driver arguments must be a mapping");
  }
  // Each key read is recorded for no_others. A missing key without a fallback fails, and an
  // integer is accepted and turned into text, so 7 gives '7'.
  std::string text(const std::string& key, const std::optional<std::string>& fallback) {
    seen_.push_back(key);
    if (!args_.contains(key)) {
      if (!fallback) throw ValueError(cls_ + " missing required argument: '" + key + "'");
      return *fallback;
    }
    const Json& v = args_[key];
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return std::to_string(v.get<long long>());
    throw ValueError(cls_ + ": '" + key + "' must be a text");
  }
  // Unlike text, there is no conversion here: a string such as '20' is rejected.
  int integer(const std::string& key, int fallback) {
    seen_.push_back(key);
    if (!args_.contains(key)) return fallback;
    const Json& v = args_[key];
    if (!v.is_number_integer()) throw ValueError(cls_ + ": '" + key + "' must be an integer");
    return v.get<int>();
  }
  // Must be called after every read, since only keys read through text or integer count as known.
  void no_others() const {
    for (const auto& [k, v] : args_.items())
      if (std::find(seen_.begin(), seen_.end(), k) == seen_.end())
        throw ValueError(cls_ + " got an unexpected argument '" + k + "'");
  }

private:
  std::string cls_;
  Json args_;
  std::vector<std::string> seen_;
};

}  // namespace

const std::map<std::string, BackuperFactory>& backup_drivers() {
  static const std::map<std::string, BackuperFactory> drivers = {
      {"LocalQcowBackuper", [](const Json& json) -> std::unique_ptr<AbstractBackuper> {
         Args args("LocalQcowBackuper", json);
         // backup_dir has no fallback, so leaving it out fails in Args::text.
         auto dir = args.text("backup_dir", std::nullopt);
         auto snap = args.text("snapshot_name", "backup_snap");
         auto min_free = args.integer("min_free_disk_space_gb", LocalQcowBackuper::DEFAULT_MIN_FREE_DISK_SPACE_GB);
         args.no_others();
         return std::make_unique<LocalQcowBackuper>(expand_user(dir), snap, min_free);
       }},
  };
  return drivers;
}

std::unique_ptr<AbstractBackuper> load_driver(const std::filesystem::path& config_file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(config_file, ec))
    throw ZandrelException("Configuration file " + config_file.string() + " not found");
  Json cfg = yaml_load(read_text_file(config_file));
  if (!cfg.is_object() || !cfg.contains("driver")) throw ZandrelException("Driver not specified in the configuration file");
  const Json& driver = cfg["driver"];
  if (!driver.is_object() || driver.empty()) throw ZandrelException("Driver not specified in the configuration file");
  // Only the first key of the driver mapping is used, and its value becomes the construction
  // arguments. An unknown name is reported together with BACKUP_DRIVERS_GROUP.
  const std::string name = driver.begin().key();
  const auto& drivers = backup_drivers();
  auto it = drivers.find(name);
  if (it == drivers.end())
    throw ZandrelException("No class '" + name + "' found in entry points " + BACKUP_DRIVERS_GROUP);
  return it->second(driver.begin().value());
}

}  // namespace zandrel::backup
