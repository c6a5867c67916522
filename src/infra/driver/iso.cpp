/*
 * Builds an ISO image of a directory with genisoimage, or with mkisofs when genisoimage is not
 * found, adding Joliet (-J) and Rock Ridge (-r) extensions and the given volume label. The tool
 * runs unchecked so that its exit code and its trimmed stderr can go into the thrown message.
 */
#include "infra/driver/iso.hpp"

#include "utils/errors.hpp"
#include "utils/fs.hpp"
#include "utils/missing_program.hpp"
#include "utils/process.hpp"
#include "utils/text.hpp"

namespace zandrel {

void make_iso(const fs::path& src_dir, const fs::path& iso_path, const std::string& label) {
  std::error_code ec;
  if (!fs::is_directory(src_dir, ec)) throw ZandrelException("src_dir is not a directory: " + src_dir.string());
  // A bare file name has an empty parent path, so the current directory is used instead.
  fs::create_directories(iso_path.parent_path().empty() ? fs::path(".") : iso_path.parent_path());
  fs::path tool = find_executable("genisoimage");
  if (tool.empty()) tool = find_executable("mkisofs");
  if (tool.empty()) throw FileNotFoundError(missing_program_message("genisoimage"));
  auto r = run_command(std::vector<std::string>{tool.string(), "-J", "-r", "-V", label, "-o", iso_path.string(),
                                                src_dir.string()},
                       /*check=*/false);
  if (r.exit_code != 0)
    throw ZandrelException("ISO build failed (rc=" + std::to_string(r.exit_code) + "): " + trim(r.err));
}

}  // namespace zandrel
