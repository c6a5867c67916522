// Directories as gzip-compressed tar archives (a POSIX ustar stream, with
// pax records for long names and files of 8 GiB and more).
#pragma once
#include <filesystem>
#include <string>

namespace zandrel {

namespace fs = std::filesystem;

inline constexpr std::string_view COMPRESS_SUFFIX = ".tar.gz";

// Writes `<output_dir>/<name of directory>.tar.gz` holding the directory's
// contents with names relative to it ("./", "./<sub>/", "./<sub>/<file>"),
// entries in name order. The output directory is created when missing; the
// archive appears under its name only when complete. Only "gztar" is known.
fs::path compress_dir(const fs::path& directory, const fs::path& output_dir,
                      const std::string& compression_format = "gztar");

}  // namespace zandrel
