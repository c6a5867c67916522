// The project's build configuration: where the file is, and the records
// made from its element, image, artifact and config entries.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "utils/json.hpp"

namespace zandrel {

namespace fs = std::filesystem;

// The accepted image formats, in the order used in messages.
const std::vector<std::string>& image_formats();

// The formats an image's `format` text asks for: environment references
// (CRV_IMG_FORMAT...=default) resolved, split at commas, repeats dropped.
// Throws ValueError on an unknown format or an unresolvable reference.
std::vector<std::string> resolve_image_formats(const std::string& value);

// The file an image named `name` is stored in for `format`
// (core + gz -> core.raw.gz).
std::string image_file_name(const std::string& name, const std::string& format);

struct Image {
  fs::path script;  // joined with the configuration directory
  std::string profile = "ubuntu_24";
  std::string profile_version = "latest";
  std::vector<std::string> formats{"raw"};
  std::optional<std::string> name;
  std::optional<std::vector<std::string>> envs;
  std::optional<Json> override;  // packer variable overrides

  const std::string& format() const { return formats.front(); }
  // One file name per format, in format order; empty without a name.
  std::vector<std::string> names() const;

  static Image from_config(const Json& entry, const fs::path& cfg_dir);
};

// A file published unchanged (also the shape of a config entry).
struct Artifact {
  std::string path;  // as written
  fs::path abs_path;
  static Artifact from_config(const Json& entry, const fs::path& cfg_dir);
};

struct Config {
  std::string path;
  fs::path abs_path;
  static Config from_config(const Json& entry, const fs::path& cfg_dir);
};

// Files produced by a script and collected by glob patterns.
struct GeneratedArtifact {
  fs::path script;    // normalised, absolute
  fs::path work_dir;  // normalised, absolute
  std::vector<std::string> artifacts;
  bool flatten = false;
  static GeneratedArtifact from_config(const Json& entry, const fs::path& cfg_dir);
};

using ArtifactEntry = std::variant<Artifact, GeneratedArtifact>;

struct Element {
  std::optional<std::string> manifest;  // relative to the configuration directory
  std::vector<Image> images;
  std::vector<ArtifactEntry> artifacts;
  std::vector<Config> configs;

  // The `name` at the top of the raw manifest, if any. Throws when the
  // manifest cannot be read or is not YAML.
  std::optional<std::string> name(const fs::path& cfg_dir) const;
  // "<Element manifest=...>" or "<Element images=p1, p2>".
  std::string str() const;

  static Element from_config(const Json& entry, const fs::path& cfg_dir);
};

struct ZandrelConfigFile {
  Json document;  // key order as in the file
  fs::path path;
};

// Finds and reads the build configuration of a project: {dir}/{file_name},
// {dir}/zandrel/{file_name}, then {dir}/corvane/corvane.yaml. Throws
// FileNotFoundError "zandrel configuration file not found".
ZandrelConfigFile get_zandrel_config(const fs::path& project_dir, const std::string& file_name = "zandrel.yaml");

// The keys of the build sections (top-level keys beginning with "build"),
// in file order.
std::vector<std::string> build_section_keys(const Json& document);

}  // namespace zandrel
