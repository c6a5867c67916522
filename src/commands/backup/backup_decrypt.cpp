// `backup-decrypt PATH`: encrypted backup files back into plain ones.
#include <algorithm>

#include "utils/errors.hpp"
#include "commands/backup/backup.hpp"
#include "output/console.hpp"
#include "backup/file_crypto.hpp"

namespace zandrel {

namespace {

void backup_decrypt_cmd(Invocation& inv, const fs::path& path) {
  const auto creds = encryption_from_env();
  auto decrypt = [&](const fs::path& file) {
    decrypt_file(file, creds.key(), creds.iv());
    secho(inv.io(), "The " + file.string() + " file has been decrypted.", Color::Green);
  };
  if (!fs::is_directory(path)) {
    decrypt(path);
    return;
  }
  // The listing is taken before anything is written, so the plain files
  // being made are not picked up; a plain file whose encrypted form is
  // beside it is the output of that one and is left alone rather than
  // scrambled. Only regular files are read: a link may lead out of the
  // directory, and a FIFO or device would block or never end.
  // Subdirectories are not entered.
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(path)) entries.push_back(e.path());
  auto has = [&](const fs::path& p) { return std::find(entries.begin(), entries.end(), p) != entries.end(); };
  auto with = [](fs::path p, std::string_view suffix) { return p += std::string(suffix); };
  for (const auto& entry : entries) {
    std::error_code ec;
    auto status = fs::symlink_status(entry, ec);
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) {
      secho(inv.io(), "Skipping " + entry.string() + ": not a regular file", Color::Yellow);
      continue;
    }
    if (has(with(entry, ENCRYPTED_EXTENSION))) continue;
    decrypt(entry);
  }
}

}  // namespace

void add_backup_decrypt(CommandGroup& root) {
  root.add_command({.name = "backup-decrypt",
                    .help = "Decrypt a backup file",
                    .lazy = true,
                    .needs_config = false,
                    .build = [](Command& cmd) {
                      auto path = cmd.path("path", {.required = true}, /*must_exist=*/true);
                      cmd.handler([path](Invocation& inv) { backup_decrypt_cmd(inv, *path.get()); });
                    }});
}

}  // namespace zandrel
