// Build dependencies: files, directory trees and source repositories
// fetched once per build section and copied into every image baked by it.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/json.hpp"

namespace zandrel {

namespace fs = std::filesystem;

class AbstractDependency {
public:
  virtual ~AbstractDependency() = default;
  // Destination path inside the image.
  virtual const std::string& img_dest() const = 0;
  // The fetched copy; empty before the fetch and for a skipped optional one.
  const fs::path& local_path() const { return local_path_; }
  // Fetches into the dependencies directory and sets local_path.
  virtual void fetch(const fs::path& deps_dir) = 0;
  // The text of the fetch log line ("URL -> ...").
  virtual std::string str() const = 0;
  // The build's own directories (its output): a local directory that holds
  // them is copied without them, as it is without the dependencies
  // directory itself.
  void leave_out(std::vector<fs::path> build_dirs) { build_dirs_ = std::move(build_dirs); }

  // The record of the first kind that accepts the entry, or nothing.
  static std::unique_ptr<AbstractDependency> find_dependency(const Json& entry, const fs::path& cfg_dir);

protected:
  fs::path local_path_;
  std::vector<fs::path> build_dirs_;
};

// The kinds, in the order they are tried. Each factory throws when the
// entry is not of its kind.
using DependencyFactory = std::function<std::unique_ptr<AbstractDependency>(const Json& entry, const fs::path& cfg_dir)>;
const std::vector<std::pair<std::string, DependencyFactory>>& dependency_kinds();

// find_dependency, or ValueError "Unable to handle dependency: {entry}. Unknown type."
std::unique_ptr<AbstractDependency> make_dependency(const Json& entry, const fs::path& cfg_dir);

class LocalPathDependency : public AbstractDependency {
public:
  LocalPathDependency(fs::path src, std::string dst, std::vector<std::string> exclude = {});
  static std::unique_ptr<AbstractDependency> from_config(const Json& entry, const fs::path& cfg_dir);
  const std::string& img_dest() const override { return dst_; }
  const fs::path& src() const { return src_; }
  const std::vector<std::string>& exclude() const { return exclude_; }
  void fetch(const fs::path& deps_dir) override;
  std::string str() const override;

private:
  fs::path src_;
  std::string dst_;
  std::vector<std::string> exclude_;
};

class LocalEnvPathDependency : public AbstractDependency {
public:
  LocalEnvPathDependency(std::string env, std::string dst, bool optional, fs::path cfg_dir);
  static std::unique_ptr<AbstractDependency> from_config(const Json& entry, const fs::path& cfg_dir);
  const std::string& img_dest() const override { return dst_; }
  bool optional() const { return optional_; }
  void fetch(const fs::path& deps_dir) override;
  std::string str() const override;

private:
  std::string env_;
  std::string dst_;
  bool optional_;
  fs::path cfg_dir_;
};

class HttpDependency : public AbstractDependency {
public:
  HttpDependency(std::string url, std::string dst);
  static std::unique_ptr<AbstractDependency> from_config(const Json& entry, const fs::path& cfg_dir);
  const std::string& img_dest() const override { return dst_; }
  void fetch(const fs::path& deps_dir) override;
  std::string str() const override;

  static constexpr size_t CHUNK_SIZE = 65536;

private:
  std::string url_;
  std::string dst_;
};

class GitDependency : public AbstractDependency {
public:
  GitDependency(std::string url, std::optional<std::string> branch, std::string dst);
  static std::unique_ptr<AbstractDependency> from_config(const Json& entry, const fs::path& cfg_dir);
  const std::string& img_dest() const override { return dst_; }
  void fetch(const fs::path& deps_dir) override;
  std::string str() const override;

private:
  std::string url_;
  std::optional<std::string> branch_;
  std::string dst_;
};

// Shell-style match of the whole text (*, ?, [...]; * crosses "/"), the
// rule of exclusion patterns.
bool exclusion_matches(const std::string& pattern, const std::string& relative_path);

}  // namespace zandrel
