// The build pipeline of one build section: manifests, artifacts, configs and
// images of every element, written as a file-system element repository with
// its inventories.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/build_config.hpp"
#include "builder/image_builder.hpp"
#include "model/inventory.hpp"
#include "output/console.hpp"
#include "builder/errors.hpp"
#include "utils/json.hpp"

namespace zandrel {

namespace fs = std::filesystem;

// Manifest template file names end in one of these.
bool is_template_manifest(const std::string& path);

// Keys for a manifest's `images` variable mapped to `urn:images:{id}`.
Json image_mapping(const std::vector<Image>& images, const std::string& name, const std::string& version);

// One instance builds one section; fetch_dependency fills the dependency directory, build writes
// the repository, and inventories() and repo_dir() report what build produced.
class SimpleBuilder {
public:
  // Creates output_dir immediately; null image builder or logger default to dummy implementations.
  SimpleBuilder(fs::path cfg_dir, Dependencies deps, std::vector<Element> elements,
                std::shared_ptr<AbstractImageBuilder> image_builder, fs::path output_dir = "output",
                std::string version = "0.0.0", std::shared_ptr<AbstractLogger> logger = nullptr);

  // Reads the section's "deps" and "elements" arrays; throws when there is no element.
  static SimpleBuilder from_config(const fs::path& cfg_dir, const Json& section,
                                   std::shared_ptr<AbstractImageBuilder> image_builder,
                                   const fs::path& output_dir = "output", const std::string& version = "0.0.0",
                                   std::shared_ptr<AbstractLogger> logger = nullptr);

  void fetch_dependency(const fs::path& deps_dir);
  // Results accumulate in inventories_, and repo_dir_ is set on each call.
  void build(const std::string& developer_keys, const Json& manifest_vars, bool validate);
  // Returns nullopt for an element without a manifest, whose images are still built.
  std::optional<ElementInventory> build_element(Element& element, const fs::path& repo_dir,
                                                const std::string& developer_keys, const Json& manifest_vars,
                                                bool validate);

  const std::vector<ElementInventory>& inventories() const { return inventories_; }
  // Empty until build runs; then the output directory or the repository's elements path.
  const fs::path& repo_dir() const { return repo_dir_; }

private:
  std::vector<std::string> build_manifest(const Element& element, const fs::path& target, const Json& vars,
                                          const std::string& name);
  std::vector<std::string> build_images(Element& element, const fs::path& target, const std::string& developer_keys);
  std::vector<std::string> run_script_artifact(const GeneratedArtifact& artifact, const fs::path& target);

  fs::path cfg_dir_;
  // Shared with the image builder on every image run.
  Dependencies deps_;
  std::vector<Element> elements_;
  std::shared_ptr<AbstractImageBuilder> image_builder_;
  std::shared_ptr<AbstractLogger> logger_;
  fs::path output_dir_;
  std::string version_;
  std::vector<ElementInventory> inventories_;
  fs::path repo_dir_;
};

}  // namespace zandrel
