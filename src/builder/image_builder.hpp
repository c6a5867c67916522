// Image builders: bake the machine image of one image entry into a raw disk
// image. The packer builder writes a small packer project (generated build
// file, the profile's files, a variables file) and runs packer on it.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "model/build_config.hpp"
#include "builder/dependencies.hpp"
#include "output/console.hpp"
#include "utils/json.hpp"

namespace zandrel {

namespace fs = std::filesystem;

using Dependencies = std::vector<std::unique_ptr<AbstractDependency>>;

class AbstractImageBuilder {
public:
  virtual ~AbstractImageBuilder() = default;
  virtual void pre_build(const fs::path& work_dir, Image& image, const Dependencies& deps,
                         const std::string& developer_keys, const fs::path& output_dir = "output") = 0;
  virtual void build(const fs::path& work_dir, Image& image, const std::string& developer_keys) = 0;
  virtual void post_build(const fs::path& work_dir, Image& image) = 0;
  virtual void run(const fs::path& work_dir, Image& image, const Dependencies& deps, const std::string& developer_keys,
                   const fs::path& output_dir = "output") {
    pre_build(work_dir, image, deps, developer_keys, output_dir);
    build(work_dir, image, developer_keys);
    post_build(work_dir, image);
  }
};

class DummyImageBuilder : public AbstractImageBuilder {
public:
  void pre_build(const fs::path&, Image&, const Dependencies&, const std::string&, const fs::path& = "output") override {}
  void build(const fs::path&, Image&, const std::string&) override {}
  void post_build(const fs::path&, Image&) override {}
};

// One `name = value` line of a packer variables file.
struct PackerVariable {
  std::string name;
  Json value;
  std::string render() const;
};

// One line per entry, in the mapping's order, joined by line breaks.
std::string variable_file_content(const Json& mapping);

// `{NAME}="{value}"` lines for an image's `envs` entries.
std::string resolve_envs(const std::vector<std::string>& envs);

// Whether the profile's packer files (plugins excepted) declare `name`.
bool profile_declares_variable(const fs::path& profile_dir, const std::string& name);

// `ubuntu_24` -> `ubuntu-24`.
std::string dashed_profile(const std::string& profile);

fs::path packer_profile_dir(const std::string& profile);

// Text of the generated `main.pkr.hcl`.
std::string main_build_file(const std::string& profile, const std::string& name, const std::string& output_directory,
                            const std::string& script, const std::string& file_provisioners, const std::string& envs,
                            const std::string& developer_keys);

class PackerBuilder : public DummyImageBuilder {
public:
  explicit PackerBuilder(std::shared_ptr<AbstractLogger> logger = nullptr);

  void pre_build(const fs::path& work_dir, Image& image, const Dependencies& deps, const std::string& developer_keys,
                 const fs::path& output_dir = "output") override;
  void build(const fs::path& work_dir, Image& image, const std::string& developer_keys) override;
  void run(const fs::path& work_dir, Image& image, const Dependencies& deps, const std::string& developer_keys,
           const fs::path& output_dir = "output") override;

private:
  std::shared_ptr<AbstractLogger> logger_;
};

}  // namespace zandrel
