// File helpers: whole-file reads and crash-safe replacement of files.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel {

namespace fs = std::filesystem;

// "~" and "~/..." expanded to $HOME.
std::string expand_user(const std::string& path);
fs::path home_dir();

// Reads a whole file; throws FileNotFoundError / ValueError with the
// system's reason. A file (or device) longer than `limit` bytes is refused
// with ValueError before more than that is held in memory.
std::string read_text_file(const fs::path& path, size_t limit = SIZE_MAX);

// Files read whole to be parsed (settings, token cache) stay below this.
inline constexpr size_t MAX_SETTINGS_FILE_BYTES = size_t(64) << 20;

// Writes `content` to a PendingFile (utils/new_file.hpp) in the target's
// directory (created when missing) with exactly `mode`, syncs it and renames
// it over `path`. On failure the temporary file is removed, the old file
// stays as it was, and the error names the file.
void atomic_write_file(const fs::path& path, std::string_view content, fs::perms mode);

// Flushes the files and directories to disk, in order; throws
// std::system_error naming the first that fails.
void sync_paths(const std::vector<fs::path>& paths);

// The first executable file of that name in the directories of $PATH;
// empty when there is none.
fs::path find_executable(const std::string& name);

}  // namespace zandrel
