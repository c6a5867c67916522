// Archives of build outputs: uncompressed pax tar archives of directories,
// `.tar.zst` artifacts and gzip compression of disk images.
#pragma once
#include <filesystem>

namespace zandrel {

namespace fs = std::filesystem;

// Writes an uncompressed POSIX pax tar archive of `dir`: the directory under
// its own name, or with `flatten` each of its entries at the archive root.
// Entries are stored in name order.
void write_tar(const fs::path& tar_file, const fs::path& dir, bool flatten);

// `dir` as `target` (a .tar.zst file): tar in a temporary directory, then
// `zstd -9 -T0`.
void archive_directory(const fs::path& dir, const fs::path& target, bool flatten);

// Compresses `src` into the single-member gzip file `dst` at `level`. Blocks
// are deflated on several threads (0: one per core) and joined into one
// standard deflate stream; memory stays bounded by a few blocks per thread.
// `dst` appears only when complete.
void gzip_file(const fs::path& src, const fs::path& dst, int level = 5, unsigned threads = 0);

}  // namespace zandrel
