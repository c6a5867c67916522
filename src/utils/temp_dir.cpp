#include "utils/temp_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "utils/errors.hpp"
#include "utils/interrupt.hpp"

namespace zandrel {

PrivateTempDir::PrivateTempDir(const std::string& prefix) {
  std::string tmpl =
      (std::filesystem::absolute(std::filesystem::temp_directory_path()) / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data()))
    throw ZandrelException("Cannot create a temporary directory: " + std::string(std::strerror(errno)));
  path_ = tmpl;
  interrupt_slot_ = remove_on_interrupt(tmpl);
}

PrivateTempDir::~PrivateTempDir() { remove(); }

void PrivateTempDir::remove() {
  if (path_.empty()) return;
  forget_on_interrupt(interrupt_slot_);
  interrupt_slot_ = -1;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

}  // namespace zandrel
