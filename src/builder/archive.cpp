/*
 * Writes uncompressed tar archives of directories and compresses files. write_tar streams entries
 * through a TarWriter into a PendingFile, and commits that file only after the archive is closed
 * and flushed. archive_directory builds the tar in a private temporary directory, then hands it to
 * the zstd command. gzip_file feeds a file through a GzipWriter one buffer at a time.
 */
#include "builder/archive.hpp"

#include <fcntl.h>

#include "utils/fd.hpp"
#include "utils/gzip_stream.hpp"
#include "utils/new_file.hpp"
#include "utils/process.hpp"
#include "utils/tar_writer.hpp"
#include "utils/temp_dir.hpp"

namespace zandrel {

void write_tar(const fs::path& tar_file, const fs::path& dir, bool flatten) {
  PendingFile out(tar_file, {.mode = WORLD_READABLE});
  TarFileOutput sink(out.fd(), tar_file);
  TarWriter tar(sink);
  if (flatten) {
    for (const auto& child : TarWriter::sorted_entries(dir)) tar.add(dir / child, child);
  } else {
    tar.add(dir, dir.filename().string());
  }
  tar.close();
  sink.flush();
  out.commit();
}

void archive_directory(const fs::path& dir, const fs::path& target, bool flatten) {
  fs::path clean = dir.lexically_normal();
  // A trailing separator survives normalising, so "out/dist/" has an empty filename; taking the
  // parent gives "out/dist", and the archive is named "dist.tar".
  if (clean.filename().empty()) clean = clean.parent_path();
  PrivateTempDir scratch("zandrel-archive");
  fs::path tar_file = scratch.path() / (clean.filename().string() + ".tar");
  write_tar(tar_file, clean, flatten);
  run_child({"zstd", "-9", "-T0", "-f", "-o", target.string(), tar_file.string()}, {.discard_output = true});
}

// ---- gzip ----

void gzip_file(const fs::path& src, const fs::path& dst, int level, unsigned threads) {
  UniqueFd in = open_fd(src, O_RDONLY);
  ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  fs::path part = dst;
  part += ".part";
  PendingFile out(dst, {.mode = WORLD_READABLE, .temp_name = part, .replace_leftover = true});
  GzipWriter gz(out.fd(), part, level, threads);
  for (;;) {
    auto buf = gz.buffer();
    size_t n = read_full(in.get(), buf.data(), buf.size(), src);
    gz.commit(n);
    // A read shorter than the buffer ends the loop. When the size is an exact multiple of the
    // buffer, a last pass reads and commits 0 bytes.
    if (n < buf.size()) break;
  }
  gz.finish();
  out.commit();
}

}  // namespace zandrel
