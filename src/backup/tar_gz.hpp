// Directories as gzip-compressed tar archives (a POSIX ustar stream, with
// pax records for long names and files of 8 GiB and more).
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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

class GzipWriter;

// The archive compress_dir writes, built member by member as the files
// come instead of from a finished directory, so that large files reach it
// without a copy on disk first. Members keep the order they are added in.
// A member whose writing fails is taken back out whole, and the archive
// goes on; if even that fails, the archive is broken and every later call
// throws. Until commit() only `<name>.tar.gz.part` exists, removed when the
// stream goes away uncommitted.
class TarGzStream {
public:
  // Starts `<output_dir>/<name of directory>.tar.gz` with the member "./"
  // (the directory's own metadata).
  TarGzStream(const fs::path& directory, const fs::path& output_dir);
  ~TarGzStream();
  TarGzStream(const TarGzStream&) = delete;
  TarGzStream& operator=(const TarGzStream&) = delete;

  // The member "<name>/" with the metadata of the directory `path`.
  void add_directory(const std::string& name, const fs::path& path);
  // The regular file `path` as the member `name`.
  void add_file(const std::string& name, const fs::path& path);
  // A member of `size` bytes with the metadata of `st`, whose content
  // `fill` puts into the stream (GzipWriter::buffer and commit): exactly
  // `size` bytes, or it throws.
  void add_data(const std::string& name, const struct stat& st, uint64_t size,
                const std::function<void(GzipWriter&)>& fill);
  bool broken() const;
  // Ends the archive, syncs it and gives it its name; returns the path.
  fs::path commit();

private:
  void check() const;
  void guarded(const std::function<void()>& step);
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zandrel
