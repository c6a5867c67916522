// A fresh directory only the current user can enter (mode 0700), removed
// with everything in it when the object goes away, and also when Ctrl-C
// ends the program.
#pragma once
#include <filesystem>
#include <string>

namespace zandrel {

class PrivateTempDir {
public:
  explicit PrivateTempDir(const std::string& prefix = "zandrel");
  ~PrivateTempDir();
  PrivateTempDir(const PrivateTempDir&) = delete;
  PrivateTempDir& operator=(const PrivateTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // Removes the directory now (later calls and the destructor do nothing).
  void remove();

private:
  std::filesystem::path path_;
  int interrupt_slot_ = -1;
};

}  // namespace zandrel
