// Backup periods, start times, domain selection and driver files.
#include <gtest/gtest.h>

#include "backup/drivers.hpp"
#include "backup/local_qcow.hpp"
#include "backup/schedule.hpp"
#include "test_support.hpp"

using namespace zandrel;
using namespace zandrel::backup;
using testing_support::TempDir;
using testing_support::write_file;

TEST(BackupSchedule, PeriodsAndTimesOfDay) {
  // Eleven periods are known, and period_seconds accepts only these names.
  EXPECT_EQ(backup_periods().size(), 11u);
  // "1m" is 60 seconds; 12 * 3600 = 43200 and 7 * 86400 = 604800.
  EXPECT_EQ(period_seconds("1m"), 60);
  EXPECT_EQ(period_seconds("12h"), 43200);
  EXPECT_EQ(period_seconds("7d"), 604800);
  // "2h" is well formed but is not one of the listed periods, so it has no value.
  EXPECT_EQ(period_seconds("2h"), std::nullopt);

  struct Case {
    std::string text;
    std::optional<long> seconds;
  };
  // Only strict HH:MM:SS within one day is accepted: 16 * 3600 = 57600 and 23:59:59 is 86399,
  // while hour 24, missing seconds, trailing text, letters and the empty string give no value.
  for (const auto& c : std::vector<Case>{{"16:00:00", 57600},
                                         {"00:00:00", 0},
                                         {"23:59:59", 86399},
                                         {"24:00:00", std::nullopt},
                                         {"16:00", std::nullopt},
                                         {"16:00:00x", std::nullopt},
                                         {"aa:bb:cc", std::nullopt},
                                         {"", std::nullopt}})
    EXPECT_EQ(parse_time_of_day(c.text), c.seconds) << c.text;

  const long two = 2 * 3600;
  // The arguments are the current second of the day and the target: at 3:00 for 2:00 the wait
  // crosses midnight, 86400 - 3600 = 82800 (23 h); at 1:00 it is 1 h; at exactly 2:00 it is a full
  // day, never zero.
  EXPECT_EQ(wait_until_time_of_day(3 * 3600, two), 23 * 3600);
  EXPECT_EQ(wait_until_time_of_day(1 * 3600, two), 3600);
  EXPECT_EQ(wait_until_time_of_day(two, two), 86400);
}

TEST(BackupSchedule, SelectingDomains) {
  std::vector<std::string> all = {"core", "vm-1", "vm-2", "VM-3", "db"};
  EXPECT_EQ(select_domains(all, {}, {}), all);
  // Named domains come back in the order of the full list, core before db, and unknown names such
  // as "ghost" are dropped.
  EXPECT_EQ(select_domains(all, {"db", "core", "ghost"}, {}), (std::vector<std::string>{"core", "db"}));
  // Exclusions are glob patterns that match case: "vm-*" removes vm-1 and vm-2 but keeps VM-3.
  EXPECT_EQ(select_domains(all, {}, {"vm-*"}), (std::vector<std::string>{"core", "VM-3", "db"}));
  // "?b" matches db through a one-character wildcard, and "c[o]re" matches core through a bracket
  // set.
  EXPECT_EQ(select_domains(all, {}, {"?b", "c[o]re"}), (std::vector<std::string>{"vm-1", "vm-2", "VM-3"}));
  // Requested names that are not among the domains come back once each, in the order they were
  // first seen.
  EXPECT_EQ(missing_domains(all, {"db", "ghost", "x", "ghost"}), (std::vector<std::string>{"ghost", "x"}));
}

TEST(BackupDrivers, LoadDriverFromFile) {
  TempDir tmp;
  // The driver section names one class, and the mapping under it holds that class's constructor
  // arguments.
  write_file(tmp / "ok.yaml", "driver:\n  LocalQcowBackuper:\n    backup_dir: " + (tmp / "b").string() +
                                  "\n    snapshot_name: snap\n    min_free_disk_space_gb: 7\n");
  auto b = load_driver(tmp / "ok.yaml");
  // load_driver returns the base pointer; the cast checks which concrete class was built from the
  // name.
  auto* local = dynamic_cast<LocalQcowBackuper*>(b.get());
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->backup_dir(), tmp / "b");
  EXPECT_EQ(local->snapshot_name(), "snap");
  EXPECT_EQ(local->min_free_disk_space_gb(), 7);

  struct Case {
    std::string file, content, error;
  };
  std::vector<Case> cases = {
      {"missing.yaml", "", "Configuration file " + (tmp / "missing.yaml").string() + " not found"},
      {"nodriver.yaml", "other: 1\n", "Driver not specified in the configuration file"},
      {"unknown.yaml", "driver:\n  S3Backuper: {}\n", "No class 'S3Backuper' found in entry points zandrel.backup.drivers"},
      {"noargs.yaml", "driver:\n  LocalQcowBackuper:\n", "LocalQcowBackuper missing required argument: 'backup_dir'"},
      {"extra.yaml", "driver:\n  LocalQcowBackuper: {backup_dir: /b, speed: 3}\n",
       "LocalQcowBackuper got an unexpected argument 'speed'"},
  };
  for (const auto& c : cases) {
    // Only the first case has empty content, so its file is never written and load_driver reports
    // the missing file.
    if (!c.content.empty()) write_file(tmp / c.file, c.content);
    try {
      load_driver(tmp / c.file);
      ADD_FAILURE() << c.file;
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}
