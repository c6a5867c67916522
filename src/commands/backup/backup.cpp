// `backup`: snapshot backups of libvirt domains, once or on a fixed
// schedule with rotation.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "backup/drivers.hpp"
#include "backup/local_qcow.hpp"
#include "backup/schedule.hpp"
#include "backup/worker.hpp"
#include "utils/errors.hpp"
#include "commands/backup/backup.hpp"
#include "infra/libvirt/virsh.hpp"
#include "output/console.hpp"
#include "output/dry_run.hpp"
#include "output/table.hpp"
#include "utils/pause.hpp"
#include "utils/text.hpp"

namespace zandrel {

namespace {

using namespace zandrel::backup;

// Wall-clock time of the schedule. Waits are scaled by ZANDREL_PAUSE_SCALE,
// and so is the passing of time here, so a scaled schedule keeps its grid.
class ScheduleClock {
public:
  // Wall time is sampled once; later readings add steady-clock elapsed time divided by the pause
  // scale. With a scale of 0.5, 10 s of steady time reads as 20 s of schedule time. Changes to the
  // system clock do not move the schedule.
  ScheduleClock()
      : wall0_(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count()),
        mono0_(std::chrono::steady_clock::now()) {}
  double now() const {
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - mono0_).count();
    return wall0_ + elapsed / pause_scale();
  }
  // Sleeps until `t`, or until a stop signal (then true).
  bool sleep_until(double t) const {
    double left = t - now();
    // When the target has already passed, nothing sleeps. The result still reports a stop signal
    // received earlier, so a run that overruns does not hide a stop.
    return left > 0 ? StopSignals::sleep_for(scaled(left)) : StopSignals::received();
  }
  static std::string text(double t) {
    // Fractions of a second are floored away before conversion to local time.
    std::time_t s = static_cast<std::time_t>(std::floor(t));
    std::tm tm {};
    ::localtime_r(&s, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
  }
  static long seconds_since_midnight(double t) {
    std::time_t s = static_cast<std::time_t>(std::floor(t));
    std::tm tm {};
    ::localtime_r(&s, &tm);
    // For example, 16:05:30 gives 16*3600 + 5*60 + 30 = 57930.
    return tm.tm_hour * 3600L + tm.tm_min * 60L + tm.tm_sec;
  }

private:
  double wall0_;
  std::chrono::steady_clock::time_point mono0_;
};

struct BackupArgs {
  Opt<std::string> config, backup_dir, period, offset, start;
  Opt<std::string> names, excludes;
  Opt<bool> oneshot, compress, encrypt;
  Opt<long long> min_free, rotate;
};

// With absence_check, any requested name not in the libvirt listing is a usage error. The schedule
// passes false so that a domain which disappears later does not end it.
std::vector<std::string> choose_domains(const std::vector<std::string>& names, const std::vector<std::string>& excludes,
                                        bool absence_check) {
  auto all = libvirt::list_domains();
  if (absence_check) {
    auto missing = missing_domains(all, names);
    if (!missing.empty()) throw UsageError("Domains " + join(missing, ", ") + " not found");
  }
  return select_domains(all, names, excludes);
}

// What a run would do, printed instead of done: each domain and where its
// copy would go, and for a schedule its period and rotation.
void plan_backup(DryRun& dry, const AbstractBackuper& backuper, const std::vector<std::string>& domains,
                 const BackupArgs& a, bool compress, bool encrypt) {
  // Only qcow backupers have a directory to show; any other driver is described by its
  // configuration path.
  const auto* qcow = dynamic_cast<const AbstractQcowBackuper*>(&backuper);
  std::string where = qcow ? fs::absolute(qcow->backup_dir()).string() + "/<run time>"
                           : "the backuper of " + a.config.get().value_or("");
  std::string how = std::string(compress ? ", compressed" : "") + (encrypt ? ", encrypted" : "");
  if (domains.empty()) dry.note("No domain to back up");
  for (const auto& d : domains) dry.action("Would back up domain " + d + " into " + where + "/" + d + how);
  if (!a.oneshot.value_or(false)) {
    // A rotate value of 0 is shown as keeping every run, matching the option's help.
    long limit = static_cast<long>(a.rotate.value_or(5));
    dry.action("Would repeat every " + a.period.value_or("1d") + ", keeping " +
               (limit == 0 ? std::string("every run") : "the newest " + std::to_string(limit) + " runs"));
  }
}

void backup_cmd(Invocation& inv, const BackupArgs& a) {
  std::optional<long> start;
  if (a.start.given()) {
    // A --start that cannot be parsed fails here, before any backuper is built.
    start = parse_time_of_day(*a.start.get());
    if (!start) throw UsageError("Invalid '--start' format. Use HH:MM:SS, e.g., 16:00:00");
  }
  const long period = *period_seconds(a.period.value_or("1d"));
  const std::optional<long> offset = a.offset.get() ? period_seconds(*a.offset.get()) : std::nullopt;
  const auto names = a.names.all();
  const auto excludes = a.excludes.all();
  if (!names.empty() && !excludes.empty())
    throw UsageError("Cannot specify both --name and --no/--exclude-name options at the same time.");

  std::unique_ptr<AbstractBackuper> backuper;
  // A configuration file selects a driver; otherwise local qcow backups go to --backup-dir with
  // the --min-free-space threshold.
  if (auto config = a.config.get())
    backuper = load_driver(*config);
  else
    backuper = std::make_unique<LocalQcowBackuper>(a.backup_dir.value_or("."), "backup_snap",
                                                   static_cast<int>(a.min_free.value_or(50)));
  // The summary table goes to this run's output.
  if (auto* qcow = dynamic_cast<AbstractQcowBackuper*>(backuper.get()))
    qcow->show_summary = [&inv](const Table& t) { print_table(inv.io(), t); };

  std::optional<EncryptionCreds> encryption;
  // The key and IV are read only when --encrypt is given, and a bad environment fails before any
  // backup or dry-run plan.
  if (a.encrypt.value_or(false)) encryption = encryption_from_env();
  const bool compress = a.compress.value_or(false);

  // A dry run checks that the domains exist but backs up nothing and never enters the schedule.
  if (DryRun* dry = inv.dry_run()) {
    plan_backup(*dry, *backuper, choose_domains(names, excludes, true), a, compress, encryption.has_value());
    return;
  }

  if (a.oneshot.value_or(false)) {
    backuper->backup(choose_domains(names, excludes, true), compress, encryption);
    return;
  }

  // Until it is stopped, the schedule mostly sleeps: what it printed must
  // reach a log file before each sleep, and a stop signal ends it between
  // steps, with everything printed so far flushed, instead of on the spot.
  StopSignals signals;
  auto flush = [&] {
    std::fflush(inv.io().out);
  };
  auto sleep_until = [&](const ScheduleClock& clock, double t) {
    flush();
    // A stop signal turns into Abort, which leaves the endless loop below after output has been
    // flushed.
    if (clock.sleep_until(t)) throw Abort();
  };

  ScheduleClock clock;
  double now = clock.now();
  echo(inv.io(), "Current time: " + ScheduleClock::text(now));
  double wait;
  if (!start) {
    // Without --start, the first run waits for the offset, or else for one period: with the
    // default 1d, that is 86400 s.
    wait = static_cast<double>(offset.value_or(period));
  } else {
    // The conflict with --offset is checked only here, because it matters only when --start is
    // used.
    if (a.offset.given())
      throw UsageError(
          "Options '--start' and '--offset' cannot be used together. Choose one. By default, --offset is used.");
    // A time-of-day start only makes sense on a grid of at least one day; the check is 86400 s.
    if (period < 86400) throw UsageError("The '--start' option requires the period to be at least 1 day (1d).");
    wait = static_cast<double>(wait_until_time_of_day(ScheduleClock::seconds_since_midnight(now), *start));
  }
  echo(inv.io(), "Next backup at: " + ScheduleClock::text(now + wait));
  sleep_until(clock, now + wait);

  // The grid is anchored to when the first run actually starts rather than to the planned time, so
  // a late wake-up shifts every later run.
  double next = clock.now() + static_cast<double>(period);
  const int limit = static_cast<int>(a.rotate.value_or(5));
  for (;;) {
    // The domains are listed again on every run, so domains added since the last run are picked
    // up.
    auto domains = choose_domains(names, excludes, false);
    echo(inv.io(), "Backup started at " + ScheduleClock::text(clock.now()));
    backuper->backup(domains, compress, encryption);
    echo(inv.io(), "Next backup at: " + ScheduleClock::text(next));
    // Rotation runs after each backup, so the run just made counts toward the limit.
    backuper->rotate(limit);
    // A fixed grid from the first run: an overrun is caught up at once.
    sleep_until(clock, next);
    // With a period of 3600 s and a run lasting 5000 s, the sleep returns at once and the next
    // target moves on by one period, so later runs stay on the grid.
    next += static_cast<double>(period);
  }
}

// The choices offered for --period and --offset are the names of the known backup periods, in the
// order they are listed.
std::vector<std::string> period_names() {
  std::vector<std::string> out;
  for (const auto& [name, seconds] : backup_periods()) out.push_back(name);
  return out;
}

}  // namespace

void add_backup(CommandGroup& root) {
  root.add_command({
      .name = "backup",
      .help = "Backup the current installation",
      .lazy = true,
      .needs_config = false,
      .build = [](Command& cmd) {
        BackupArgs a;
        a.config = cmd.path("--config", {.help = "Path to the backuper configuration file"});
        a.names = cmd.multiple("-n,--name", {.help = "Name of the libvirt domain, if not provided, all will be backed up"});
        a.backup_dir = cmd.path("-d,--backup-dir",
                                {.help = "Directory where backups will be stored", .default_value = ".", .show_default = true});
        a.period = cmd.choice("-p,--period", period_names(),
                              {.help = "the regularity of backups", .default_value = "1d", .show_default = true});
        a.offset = cmd.choice("-o,--offset", period_names(),
                              {.help = "The time offset of the first backup. If not provided, the same value as the "
                                       "period will be used"});
        a.start = cmd.text("--start", {.help = "Time of day to start backup in format HH:MM:SS. Cannot be used together "
                                               "with --offset. If provided, period must be >= 1d."});
        a.oneshot = cmd.flag("--oneshot", {.help = "Do a backup once and exit"});
        a.compress = cmd.flag("-c,--compress", {.help = "Compress the backup."});
        a.encrypt = cmd.flag("-e,--encrypt",
                             {.help = "Encrypt the backup. Works only with the compress flag. Use environment variable "
                                      "to specify the encryption key and the initialization vector: CRV_DEV_BACKUP_KEY "
                                      "and CRV_DEV_BACKUP_IV"});
        a.min_free = cmd.integer("-s,--min-free-space",
                                 {.help = "Free disk space shouldn't be lower than this threshold. If the space becomes "
                                          "lower, the backup process is stopped. The value is in GB.",
                                  .default_value = "50",
                                  .show_default = true},
                                 0);
        a.rotate = cmd.integer("-r,--rotate",
                               {.help = "Maximum number of backups to keep. The oldest backups are deleted. `0` means no "
                                        "rotation.",
                                .default_value = "5",
                                .show_default = true},
                               0);
        a.excludes = cmd.multiple("--no,--exclude-name", {.help = "Name or pattern of libvirt domains to exclude from backup"});
        // The handler copies the option handles, so they remain valid after this build function
        // returns.
        cmd.handler([a](Invocation& inv) { backup_cmd(inv, a); });
      }});
}

}  // namespace zandrel
