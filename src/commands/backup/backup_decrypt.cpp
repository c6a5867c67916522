// `backup-decrypt PATH`: encrypted backup files back into plain ones.
#include <algorithm>

#include "utils/errors.hpp"
#include "commands/backup/backup.hpp"
#include "output/console.hpp"
#include "utils/file_crypto.hpp"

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
  // scrambled. Subdirectories are not entered.
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(path)) entries.push_back(e.path());
  auto has = [&](const fs::path& p) { return std::find(entries.begin(), entries.end(), p) != entries.end(); };
  for (const auto& entry : entries) {
    if (fs::is_directory(entry)) continue;
    fs::path encrypted = entry;
    encrypted += std::string(ENCRYPTED_EXTENSION);
    if (has(encrypted)) continue;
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
