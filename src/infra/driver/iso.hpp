// ISO 9660 images (Joliet and Rock Ridge) of a directory, made with
// genisoimage or mkisofs.
#pragma once
#include <filesystem>
#include <string>

namespace zandrel {

// Builds `iso_path` (its directory created when missing) from `src_dir`.
// Throws ZandrelException when the directory is missing, no tool is found
// or the tool fails.
void make_iso(const std::filesystem::path& src_dir, const std::filesystem::path& iso_path,
              const std::string& label = "config-drive");

}  // namespace zandrel
