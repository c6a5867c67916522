#include "utils/tar_gz.hpp"

#include "utils/errors.hpp"
#include "utils/fd.hpp"
#include "utils/gzip_stream.hpp"
#include "utils/new_file.hpp"
#include "utils/tar_writer.hpp"

namespace zandrel {

namespace {

// The archive's bytes go through the gzip stream, file data read into its
// blocks in place.
class GzipTarOutput : public TarOutput {
public:
  explicit GzipTarOutput(GzipWriter& gz) : gz_(gz) {}
  void write(const void* data, size_t size) override { gz_.write(data, size); }
  std::span<unsigned char> buffer() override { return gz_.buffer(); }
  void commit(size_t n) override { gz_.commit(n); }

private:
  GzipWriter& gz_;
};

}  // namespace

fs::path compress_dir(const fs::path& directory, const fs::path& output_dir, const std::string& compression_format) {
  if (compression_format != "gztar") throw ValueError("Unknown archive format '" + compression_format + "'");
  fs::path dir = directory.lexically_normal();
  if (dir.filename().empty()) dir = dir.parent_path();
  if (!fs::is_directory(dir)) throw_os_error(fs::exists(dir) ? ENOTDIR : ENOENT, dir);
  fs::create_directories(output_dir);
  fs::path target = output_dir / (dir.filename().string() + std::string(COMPRESS_SUFFIX));
  fs::path part = target;
  part += ".part";
  PendingFile out(target, {.mode = WORLD_READABLE, .temp_name = part, .replace_leftover = true});
  GzipWriter gz(out.fd(), part);
  GzipTarOutput sink(gz);
  TarWriter tar(sink);
  tar.add(dir, ".");
  tar.close();
  gz.finish();
  // The caller removes the run once the archive is there: it must be on
  // disk by then, not only in the page cache.
  out.commit(/*durable=*/true);
  return target;
}

}  // namespace zandrel
