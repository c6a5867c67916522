// Copying large, mostly empty files (disk images) with their holes kept.
#pragma once
#include <filesystem>

namespace zandrel {

namespace fs = std::filesystem;

// Copies `src` to `dst` byte for byte: only the data regions are copied
// (in the kernel where it can), holes stay holes, and the copy has the
// source's permission bits. Goes through a PendingFile (utils/new_file.hpp),
// renamed when complete; on failure or interrupt nothing is left under
// either name.
void copy_file_sparse(const fs::path& src, const fs::path& dst);

}  // namespace zandrel
