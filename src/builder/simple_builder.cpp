/*
 * Builds every element of one section into the output directory. build picks the repository root
 * and hands each element to build_element. That root is an initialized file-system element
 * repository when any element has a manifest, and the output directory itself otherwise. An
 * element without a manifest only gets its images baked into that root. An element with a manifest
 * gets a name/version directory holding its manifest, artifacts, configs and images, plus a saved
 * ElementInventory that build gathers into inventory.json. Images come from the injected image
 * builder as a raw file, then get converted to each requested format.
 */
#include "builder/simple_builder.hpp"

#include <glob.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "builder/archive.hpp"
#include "utils/process.hpp"
#include "manifest/manifest.hpp"
#include "output/table.hpp"
#include "repo/fs_driver.hpp"
#include "settings/service_addresses.hpp"
#include "utils/fs.hpp"
#include "utils/temp_dir.hpp"
#include "utils/text.hpp"
#include "utils/yaml.hpp"
#include "utils/sparse_copy.hpp"
#include "utils/new_file.hpp"
#include "template/template_engine.hpp"

namespace zandrel {

namespace {

// The size check comes first so that the offset passed to compare never wraps below zero.
bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Turns a file name into a mapping key, e.g. "Ubuntu-24.raw" becomes "ubuntu_24.raw", then
// "ubuntu_24_raw".
std::string key_text(std::string s) {
  s = replace_all(std::move(s), "-", "_");
  s = replace_all(std::move(s), ".", "_");
  return to_lower(s);
}

// Backslash-escapes glob metacharacters, so "/w/a[1]" becomes "/w/a\[1\]" and is matched
// literally.
std::string glob_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Matches of `pattern` under `dir`, as paths relative to it, sorted by name.
std::vector<std::string> glob_relative(const fs::path& dir, const std::string& pattern) {
  // Only the directory is escaped; the caller's pattern keeps its wildcards.
  std::string base = glob_escape(dir.string());
  if (base.empty() || base.back() != '/') base += '/';
  glob_t g{};
  // Any nonzero result, no match included, leaves the list empty.
  int rc = ::glob((base + pattern).c_str(), 0, nullptr, &g);
  std::vector<std::string> out;
  if (rc == 0)
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      std::string p = g.gl_pathv[i];
      // Cuts the directory and its separator from each match, e.g. dir "/w" and match
      // "/w/out/a.bin" give "out/a.bin"; std::min keeps substr in range.
      out.push_back(p.substr(std::min(p.size(), dir.string().size() + (ends_with(dir.string(), "/") ? 0 : 1))));
    }
  ::globfree(&g);
  // Sorting makes the artifact order deterministic.
  std::sort(out.begin(), out.end());
  return out;
}

// Creates the target directory first, so callers need not.
void copy_into(const fs::path& src, const fs::path& target_dir, const std::string& name) {
  fs::create_directories(target_dir);
  copy_file_sparse(src, target_dir / name);
}

}  // namespace

// Case-sensitive: "app.yaml.j2" and "app.yaml.jinja2" match, "app.yaml.J2" does not.
bool is_template_manifest(const std::string& path) { return ends_with(path, ".j2") || ends_with(path, ".jinja2"); }

// Every image file name of every image gets a key from key_text mapped to its URN. One file can
// also get a shorter base key.
Json image_mapping(const std::vector<Image>& images, const std::string& name, const std::string& version) {
  std::vector<std::string> files;
  for (const auto& img : images)
    for (const auto& n : img.names()) files.push_back(n);

  Json mapping = Json::object();
  auto add = [&](const std::string& file, bool base_key) {
    std::string urn = "urn:images:" + ElementInventory::compute_index_entry("images", name, version, file);
    mapping[key_text(file)] = urn;
    if (base_key) {
      std::string stem = file;
      // Only the first matching ending is cut, and ".raw.zst" is tried before ".zst". So
      // "Disk-1.raw.zst" gives the base key "disk_1", while its full key stays "disk_1_raw_zst".
      for (const char* ending : {".raw.zst", ".raw.gz", ".raw", ".qcow2", ".gz", ".zst"}) {
        const size_t n = std::strlen(ending);
        if (stem.size() >= n && ends_with(stem, ending)) {
          stem.erase(stem.size() - n);
          break;
        }
      }
      mapping[to_lower(replace_all(stem, "-", "_"))] = urn;
    }
  };
  // A lone file always gets the base key, whatever its ending.
  if (files.size() == 1) {
    add(files[0], true);
  } else {
    // With several files, only the first one ending in ".zst" gets a base key; if none does, no
    // base key is added.
    bool base_given = false;
    for (const auto& f : files) {
      bool base = !base_given && ends_with(f, ".zst");
      base_given = base_given || base;
      add(f, base);
    }
  }
  return mapping;
}

// Null image builder or logger are replaced by dummies, so both members are never null afterwards.
SimpleBuilder::SimpleBuilder(fs::path cfg_dir, Dependencies deps, std::vector<Element> elements,
                             std::shared_ptr<AbstractImageBuilder> image_builder, fs::path output_dir,
                             std::string version, std::shared_ptr<AbstractLogger> logger)
    : cfg_dir_(std::move(cfg_dir)),
      deps_(std::move(deps)),
      elements_(std::move(elements)),
      image_builder_(image_builder ? std::move(image_builder) : std::make_shared<DummyImageBuilder>()),
      logger_(logger ? std::move(logger) : std::make_shared<DummyLogger>()),
      output_dir_(std::move(output_dir)),
      version_(std::move(version)) {
  // Creating the output directory here means a bad path fails at construction, before any fetch or
  // build.
  fs::create_directories(output_dir_);
}

// A non-object section, or missing "deps"/"elements" arrays, yield empty lists; dependencies and
// elements resolve relative paths against cfg_dir.
SimpleBuilder SimpleBuilder::from_config(const fs::path& cfg_dir, const Json& section,
                                         std::shared_ptr<AbstractImageBuilder> image_builder,
                                         const fs::path& output_dir, const std::string& version,
                                         std::shared_ptr<AbstractLogger> logger) {
  Dependencies deps;
  std::vector<Element> elements;
  if (section.is_object()) {
    if (section.contains("deps") && section["deps"].is_array())
      for (const auto& d : section["deps"]) deps.push_back(make_dependency(d, cfg_dir));
    if (section.contains("elements") && section["elements"].is_array())
      for (const auto& e : section["elements"]) elements.push_back(Element::from_config(e, cfg_dir));
  }
  // Zero elements is an error, even if dependencies were listed.
  if (elements.empty()) throw ZandrelException("No elements found in configuration");
  return SimpleBuilder(cfg_dir, std::move(deps), std::move(elements), std::move(image_builder), output_dir, version,
                       std::move(logger));
}

void SimpleBuilder::fetch_dependency(const fs::path& deps_dir) {
  logger_->important("Fetching dependencies");
  for (auto& dep : deps_) {
    logger_->info("Fetching dependency: " + dep->str());
    // Each dependency is given the output directory to leave out before it fetches into deps_dir.
    dep->leave_out({output_dir_});
    dep->fetch(deps_dir);
  }
}

void SimpleBuilder::build(const std::string& developer_keys, const Json& manifest_vars, bool validate) {
  logger_->important("Building elements");
  // Without any manifest element, no repository is initialized and everything lands directly in
  // the output directory.
  repo_dir_ = output_dir_;
  bool any_manifest = false;
  for (const auto& e : elements_) any_manifest = any_manifest || e.manifest.has_value();
  if (any_manifest) {
    FSRepoDriver repo(output_dir_);
    repo.init_repo();
    repo_dir_ = repo.elements_path();
  }
  for (auto& element : elements_) {
    auto inv = build_element(element, repo_dir_, developer_keys, manifest_vars, validate);
    if (inv) inventories_.push_back(*inv);
  }
  // inventory.json is written only when at least one element produced an inventory, i.e. had a
  // manifest.
  if (!inventories_.empty()) write_json_file(repo_dir_ / "inventory.json", repo_inventory_document(inventories_), true);
}

std::optional<ElementInventory> SimpleBuilder::build_element(Element& element, const fs::path& repo_dir,
                                                             const std::string& developer_keys,
                                                             const Json& manifest_vars, bool validate) {
  logger_->info("Building element: " + element.str());
  if (!element.manifest) {
    // Images of a manifest-less element go straight into the repository root, and nothing is
    // recorded.
    build_images(element, repo_dir, developer_keys);
    return std::nullopt;
  }

  // Non-object variables count as none; the builder's version always overrides a given "version".
  Json vars = manifest_vars.is_object() ? manifest_vars : Json::object();
  vars["version"] = version_;
  std::string name;
  if (vars.contains("name") && !vars["name"].is_null()) {
    // A value given a type by the variable parser reads as it was written
    // ("nan", "True", "3"), never as its JSON form (NaN dumps as null).
    name = cell_text(vars["name"]);
  }
  // Falls back to the element's own name when the variables give none or an empty one.
  if (name.empty()) name = element.name(cfg_dir_).value_or("");
  if (name.empty()) throw ManifestVariablesError("Element name is not provided", ManifestVariablesError::Kind::NoName);
  // A name still starting with "{", such as an unfilled "{{ name }}", is rejected.
  if (name[0] == '{')
    throw ManifestVariablesError("The manifest's name is a placeholder and no 'name' variable fills it",
                                 ManifestVariablesError::Kind::PlaceholderName);
  name = trim(name);
  // Both become directory names in repo/name/version, so each must be a single path component.
  check_path_component(name, "element name");
  check_path_component(version_, "element version");
  // Writes the trimmed name back, so the template renders the same name as the directory.
  vars["name"] = name;
  vars["version"] = version_;

  fs::path element_dir = repo_dir / name / version_;
  fs::create_directories(element_dir);

  std::vector<std::string> manifests = build_manifest(element, element_dir / "manifests", vars, name);
  if (validate) {
    // Without a string "repository" variable, validation uses repo_base_url().
    std::string repository = vars.contains("repository") && vars["repository"].is_string()
                                 ? vars["repository"].get<std::string>()
                                 : repo_base_url();
    for (const auto& m : manifests) {
      // Validates the manifests as written to disk, i.e. after template rendering.
      Json doc = yaml_load(read_text_file(element_dir / "manifests" / m));
      validate_manifest(doc, repository);
    }
  }

  std::vector<std::string> artifacts;
  std::set<std::string> seen;
  // seen is shared by plain and script artifacts, so a name clash across entries throws.
  auto record = [&](const std::vector<std::string>& names) {
    for (const auto& n : names) {
      if (!seen.insert(n).second) throw ZandrelException("Duplicate artifact name: " + n);
      artifacts.push_back(n);
    }
  };
  fs::path artifacts_dir = element_dir / "artifacts";
  for (const auto& entry : element.artifacts) {
    if (const auto* gen = std::get_if<GeneratedArtifact>(&entry)) {
      record(run_script_artifact(*gen, artifacts_dir));
    } else {
      const auto& plain = std::get<Artifact>(entry);
      std::string file = path_file_name(plain.path);
      // Checked before copying, so a duplicate never overwrites the earlier artifact's file.
      if (seen.count(file)) throw ZandrelException("Duplicate artifact name: " + file);
      copy_into(plain.abs_path, artifacts_dir, file);
      record({file});
    }
  }

  std::vector<std::string> configs;
  for (const auto& cfg : element.configs) {
    std::string file = path_file_name(cfg.path);
    copy_into(cfg.abs_path, element_dir / "configs", file);
    configs.push_back(file);
  }

  std::vector<std::string> images;
  // The images subdirectory is only created when the element has images.
  if (!element.images.empty()) images = build_images(element, element_dir / "images", developer_keys);

  ElementInventory inventory(name, version_, images, manifests, configs, {}, artifacts);
  inventory.save(element_dir);
  return inventory;
}

std::vector<std::string> SimpleBuilder::build_manifest(const Element& element, const fs::path& target, const Json& vars,
                                                       const std::string& name) {
  // The manifest path is relative to the configuration directory.
  fs::path source = cfg_dir_ / *element.manifest;
  Json images = image_mapping(element.images, name, version_);
  fs::create_directories(target);
  std::string file = source.filename().string();
  if (is_template_manifest(file)) {
    // The rendered file drops the template ending: "app.yaml.j2" becomes "app.yaml".
    std::string out_name = source.stem().string();
    tmpl::Value values = tmpl::Value::map();
    // `manifests` names the source (app.yaml.j2), not the rendered file.
    tmpl::Value list = tmpl::Value::list({tmpl::Value(file)});
    values.set("manifests", list);
    values.set("images", tmpl::Value(images));
    for (const auto& [k, v] : vars.items()) {
      // These two keys are filled by the builder, so a variable that would overwrite them is
      // refused.
      if (k == "manifests" || k == "images")
        throw ManifestVariablesError("Manifest variable '" + k + "' is reserved and can't be set",
                                     ManifestVariablesError::Kind::Reserved);
      values.set(k, tmpl::Value(v));
    }
    std::string text = tmpl::render_template(read_text_file(source), values, file);
    // The rendered text replaces the target in one step, and the file is world-readable.
    atomic_write_file(target / out_name, text, WORLD_READABLE);
    return {out_name};
  }
  copy_file_sparse(source, target / file);
  return {file};
}

std::vector<std::string> SimpleBuilder::run_script_artifact(const GeneratedArtifact& artifact, const fs::path& target) {
  // The script must be executable by this process and not a directory.
  if (::access(artifact.script.c_str(), X_OK) != 0 || fs::is_directory(artifact.script))
    throw ZandrelException("Artifact script is not executable: " + artifact.script.string());
  fs::create_directories(target);
  logger_->info("Running artifact script: " + artifact.script.string());
  // The script runs in its work directory, and the artifact patterns are matched there afterwards.
  run_child({artifact.script.string()}, {.cwd = artifact.work_dir});

  std::vector<std::string> names;
  for (const auto& pattern : artifact.artifacts) {
    auto matches = glob_relative(artifact.work_dir, pattern);
    // Each pattern must match at least one path.
    if (matches.empty())
      throw ZandrelException("No files matched artifact pattern '" + pattern + "' in " + artifact.work_dir.string());
    for (const auto& rel : matches) {
      fs::path path = artifact.work_dir / rel;
      std::string base = fs::path(rel).lexically_normal().filename().string();
      // A match ending in "/" has an empty file name, so its directory's name is used: "dist/"
      // gives "dist".
      if (base.empty()) base = fs::path(rel).lexically_normal().parent_path().filename().string();
      if (fs::is_directory(path)) {
        // Directories become zstd tar archives, e.g. "build/out" gives "out.tar.zst"; flatten is
        // passed to the archiver.
        std::string file = base + ".tar.zst";
        if (std::find(names.begin(), names.end(), file) != names.end())
          throw ZandrelException("Duplicate artifact name: " + file);
        archive_directory(path, target / file, artifact.flatten);
        names.push_back(file);
      } else {
        // Duplicate names are checked only within this script's own results here; the caller
        // checks across entries.
        if (std::find(names.begin(), names.end(), base) != names.end())
          throw ZandrelException("Duplicate artifact name: " + base);
        copy_file_sparse(path, target / base);
        names.push_back(base);
      }
    }
  }
  return names;
}

std::vector<std::string> SimpleBuilder::build_images(Element& element, const fs::path& target,
                                                     const std::string& developer_keys) {
  std::vector<std::string> recorded;
  for (auto& image : element.images) {
    if (!image.name || image.name->empty())
      throw ZandrelException("Image with profile " + image.profile + " has no name; set 'name' to build it");
    const std::string& name = *image.name;
    check_path_component(name, "image name");
    fs::create_directories(target);
    // Each image gets its own private temporary work directory.
    PrivateTempDir work("zandrel-build");
    image_builder_->run(work.path(), image, deps_, developer_keys, target);
    fs::path raw = target / (name + ".raw");
    // Every format is derived from target/name.raw, so the builder must leave it there.
    if (!fs::exists(raw)) throw ZandrelException("The image builder produced no " + raw.string());
    for (const auto& format : image.formats) {
      if (format == "raw") {
        recorded.push_back(name + ".raw");
      } else if (format == "qcow2") {
        logger_->info("Converting " + name + " to qcow2");
        // Compressed qcow2 with zstd clusters and no preallocation.
        run_child({"qemu-img", "convert", "-f", "raw", "-O", "qcow2", "-c", "-o",
                   "preallocation=off,compression_type=zstd", raw.string(), (target / (name + ".qcow2")).string()});
        recorded.push_back(name + ".qcow2");
      } else if (format == "gz") {
        logger_->info("Compressing " + name + " to " + name + ".raw.gz");
        gzip_file(raw, target / (name + ".raw.gz"), 5);
        recorded.push_back(name + ".raw.gz");
      } else if (format == "zst") {
        logger_->info("Compressing " + name + " to " + name + ".raw.zst");
        // Level 9, all cores (-T0), overwriting an existing file (-f).
        run_child({"zstd", "-9", "-T0", "-f", "-o", (target / (name + ".raw.zst")).string(), raw.string()},
                  {.discard_output = true});
        recorded.push_back(name + ".raw.zst");
      } else {
        // Formats listed before the unsupported one have already been written when this throws.
        throw ZandrelException("Unsupported image format: " + format);
      }
    }
    // The raw file is removed unless "raw" was requested. So formats ["zst"] record only
    // name.raw.zst.
    if (std::find(image.formats.begin(), image.formats.end(), "raw") == image.formats.end()) fs::remove(raw);
  }
  return recorded;
}

}  // namespace zandrel
