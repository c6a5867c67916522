// Copying large, mostly empty files (disk images) with their holes kept.
#pragma once
#include <filesystem>

namespace zandrel {

namespace fs = std::filesystem;

// Copies `src` to `dst` byte for byte: only the data regions are copied
// (in the kernel where it can), holes stay holes. Goes through `<dst>.tmp`,
// renamed when complete; on failure nothing is left under either name.
void copy_file_sparse(const fs::path& src, const fs::path& dst);

}  // namespace zandrel
