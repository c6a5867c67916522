/*
 * Turns the mappings of a build configuration into Image, Artifact, Config, GeneratedArtifact and
 * Element records, and finds the configuration file itself. Each from_config checks that its entry
 * has the right shape and throws ValueError naming the entry kind ("image", "script artifact",
 * ...) on the first problem. Relative paths are joined with the configuration directory passed
 * down from Element::from_config, and an entry's `format` text goes through resolve_image_formats
 * before it is stored. A key holding null is treated everywhere as if it were absent.
 */
#include "model/build_config.hpp"

#include <cstdlib>

#include "utils/errors.hpp"
#include "utils/fs.hpp"
#include "utils/text.hpp"
#include "utils/yaml.hpp"

namespace zandrel {

namespace {

// A format text beginning with this prefix is an environment reference. The text before '=' is the
// variable name and the text after it is the fallback, so "CRV_IMG_FORMAT_X=qcow2" reads
// $CRV_IMG_FORMAT_X and uses "qcow2" when that variable is unset.
const char* const kFormatEnvPrefix = "CRV_IMG_FORMAT";

// Marked noreturn so that callers such as scalar_text can end on this call without a return
// statement.
[[noreturn]] void entry_error(const std::string& msg) { throw ValueError(msg); }

void require_mapping(const Json& entry, const std::string& what) {
  if (!entry.is_object()) entry_error(what + " entry must be a mapping, got: " + entry.dump());
}

// Keys are checked in the entry's iteration order, and only the first unknown key is reported.
void reject_unknown_keys(const Json& entry, const std::string& what, std::initializer_list<const char*> known) {
  for (const auto& [key, value] : entry.items()) {
    bool ok = false;
    for (const char* k : known) ok = ok || key == k;
    if (!ok) entry_error("Unknown key '" + key + "' in " + what + " entry");
  }
}

// A key that is present but null counts as missing, so "name: ~" leaves the struct default in
// place.
bool has(const Json& entry, const char* key) { return entry.contains(key) && !entry.at(key).is_null(); }

// Scalars as text: the configuration may hold 24.04 or 1 where text is meant.
std::string scalar_text(const Json& v, const std::string& key, const std::string& what) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return float_repr(v.get<double>());
  if (v.is_number()) return v.dump();
  entry_error("'" + key + "' of " + what + " entry must be a text, got: " + v.dump());
}

std::string required_text(const Json& entry, const char* key, const std::string& what) {
  if (!has(entry, key)) entry_error("Missing required key '" + std::string(key) + "' in " + what + " entry");
  return scalar_text(entry.at(key), key, what);
}

// Every item must be a scalar. An error names the list's key, not the index of the offending item.
std::vector<std::string> text_list(const Json& v, const std::string& key, const std::string& what) {
  if (!v.is_array()) entry_error("'" + key + "' of " + what + " entry must be a list, got: " + v.dump());
  std::vector<std::string> out;
  for (const auto& item : v) out.push_back(scalar_text(item, key, what));
  return out;
}

// Returns a reference to a function-static empty array, so the reference stays valid after the
// call and callers can loop over an absent key without special-casing it.
const Json& list_or_empty(const Json& entry, const char* key, const std::string& what) {
  static const Json empty = Json::array();
  if (!has(entry, key)) return empty;
  const Json& v = entry.at(key);
  if (!v.is_array()) entry_error("'" + std::string(key) + "' of " + what + " entry must be a list, got: " + v.dump());
  return v;
}

// An absolute path is kept as written; a relative one is joined to cfg_dir without normalisation.
fs::path join_cfg(const fs::path& cfg_dir, const std::string& p) {
  fs::path path(p);
  return path.is_absolute() ? path : cfg_dir / path;
}

// fs::absolute resolves against the current working directory, and lexically_normal removes "."
// and ".." as text, without following links.
fs::path normalised_absolute(const fs::path& p) { return fs::absolute(p).lexically_normal(); }

}  // namespace

const std::vector<std::string>& image_formats() {
  static const std::vector<std::string> f{"raw", "qcow2", "gz", "zst"};
  return f;
}

// The environment value or fallback replaces the whole text and is then split like a literal list,
// so "CRV_IMG_FORMAT=raw,qcow2" with the variable unset yields ["raw", "qcow2"]. A reference with
// no variable and an empty fallback throws.
std::vector<std::string> resolve_image_formats(const std::string& value) {
  std::string text = trim(value);
  if (starts_with(text, kFormatEnvPrefix)) {
    auto eq = text.find('=');
    std::string var = eq == std::string::npos ? text : text.substr(0, eq);
    std::string fallback = eq == std::string::npos ? "" : text.substr(eq + 1);
    const char* env = std::getenv(var.c_str());
    if (env) text = env;
    else if (!fallback.empty()) text = fallback;
    else throw ValueError("Image format " + value + " is not found in the environment and no default value is provided");
  }
  // Repeats are dropped while keeping first-occurrence order: "qcow2, raw, qcow2" -> ["qcow2",
  // "raw"].
  std::vector<std::string> formats;
  for (const auto& piece : split(text, ',')) {
    std::string f = trim(piece);
    bool seen = false;
    for (const auto& g : formats) seen = seen || g == f;
    if (!seen) formats.push_back(f);
  }
  // Validation runs after deduplication; the first unknown format throws, listing the accepted
  // ones quoted in image_formats order.
  const auto& accepted = image_formats();
  for (const auto& f : formats) {
    bool ok = false;
    for (const auto& a : accepted) ok = ok || a == f;
    if (!ok) {
      std::vector<std::string> quoted;
      for (const auto& a : accepted) quoted.push_back("'" + a + "'");
      throw ValueError("Invalid image format: " + f + ", expected one of (" + join(quoted, ", ") + ")");
    }
  }
  return formats;
}

// gz and zst names keep the ".raw" part before their suffix: core + zst -> core.raw.zst.
std::string image_file_name(const std::string& name, const std::string& format) {
  if (format == "raw") return name + ".raw";
  if (format == "qcow2") return name + ".qcow2";
  if (format == "gz") return name + ".raw.gz";
  if (format == "zst") return name + ".raw.zst";
  throw ValueError("Unsupported image format: " + format);
}

// Returns no names for an unnamed image, even when it has formats.
std::vector<std::string> Image::names() const {
  std::vector<std::string> out;
  if (!name) return out;
  for (const auto& f : formats) out.push_back(image_file_name(*name, f));
  return out;
}

// Only `script` is required. Without `format` the text "raw" still goes through
// resolve_image_formats; profile, profile_version, name and envs keep their struct defaults when
// absent.
Image Image::from_config(const Json& entry, const fs::path& cfg_dir) {
  const std::string what = "image";
  require_mapping(entry, what);
  reject_unknown_keys(entry, what, {"script", "format", "profile", "profile_version", "name", "envs", "override"});
  Image img;
  img.script = join_cfg(cfg_dir, required_text(entry, "script", what));
  img.formats = resolve_image_formats(has(entry, "format") ? scalar_text(entry.at("format"), "format", what) : "raw");
  if (has(entry, "profile")) img.profile = scalar_text(entry.at("profile"), "profile", what);
  if (has(entry, "profile_version")) img.profile_version = scalar_text(entry.at("profile_version"), "profile_version", what);
  if (has(entry, "name")) img.name = scalar_text(entry.at("name"), "name", what);
  if (has(entry, "envs")) img.envs = text_list(entry.at("envs"), "envs", what);
  if (has(entry, "override")) {
    // `override` must be a mapping and is stored as given, without checking its contents.
    if (!entry.at("override").is_object()) entry_error("'override' of image entry must be a mapping, got: " + entry.at("override").dump());
    img.override = entry.at("override");
  }
  return img;
}

Artifact Artifact::from_config(const Json& entry, const fs::path& cfg_dir) {
  // A bare string entry is shorthand for {path: ...}. `path` keeps the text as written, and
  // abs_path holds the joined location.
  Json e = entry.is_string() ? Json{{"path", entry}} : entry;
  require_mapping(e, "artifact");
  Artifact a;
  a.path = required_text(e, "path", "artifact");
  a.abs_path = join_cfg(cfg_dir, a.path);
  return a;
}

// Unlike Artifact, a config entry has no string shorthand and must be a mapping with `path`.
Config Config::from_config(const Json& entry, const fs::path& cfg_dir) {
  require_mapping(entry, "config");
  Config c;
  c.path = required_text(entry, "path", "config");
  c.abs_path = join_cfg(cfg_dir, c.path);
  return c;
}

GeneratedArtifact GeneratedArtifact::from_config(const Json& entry, const fs::path& cfg_dir) {
  const std::string what = "script artifact";
  require_mapping(entry, what);
  // Having both `path` and `script` is rejected before anything else is read.
  if (has(entry, "path") && has(entry, "script")) throw ValueError("Artifact configuration cannot have both 'path' and 'script'");
  GeneratedArtifact g;
  g.script = normalised_absolute(join_cfg(cfg_dir, required_text(entry, "script", what)));
  // Without `work_dir` the directory is "." and so resolves to cfg_dir itself; script and work_dir
  // are both absolute and normalised.
  g.work_dir = normalised_absolute(join_cfg(cfg_dir, has(entry, "work_dir") ? scalar_text(entry.at("work_dir"), "work_dir", what) : "."));
  if (!has(entry, "artifacts")) entry_error("Missing required key 'artifacts' in " + what + " entry");
  g.artifacts = text_list(entry.at("artifacts"), "artifacts", what);
  // The `artifacts` key must be present, must be a list and must not be empty.
  if (g.artifacts.empty()) throw ValueError("'artifacts' patterns are required for a script artifact");
  if (has(entry, "flatten")) {
    if (!entry.at("flatten").is_boolean()) entry_error("'flatten' of script artifact entry must be a boolean, got: " + entry.at("flatten").dump());
    g.flatten = entry.at("flatten").get<bool>();
  }
  return g;
}

// Reads and parses the manifest, relative to cfg_dir, on every call. A non-string name comes back
// as its JSON text (3 -> "3"), and a missing, null or non-mapping document gives nullopt.
std::optional<std::string> Element::name(const fs::path& cfg_dir) const {
  if (!manifest) return std::nullopt;
  Json doc = yaml_load(read_text_file(cfg_dir / *manifest));
  if (!doc.is_object() || !doc.contains("name") || doc["name"].is_null()) return std::nullopt;
  const Json& n = doc["name"];
  return n.is_string() ? n.get<std::string>() : n.dump();
}

// Without a manifest, lists the profile of each image in order.
std::string Element::str() const {
  if (manifest) return "<Element manifest=" + *manifest + ">";
  std::vector<std::string> profiles;
  for (const auto& i : images) profiles.push_back(i.profile);
  return "<Element images=" + join(profiles, ", ") + ">";
}

Element Element::from_config(const Json& entry, const fs::path& cfg_dir) {
  const std::string what = "element";
  require_mapping(entry, what);
  reject_unknown_keys(entry, what, {"manifest", "images", "artifacts", "configs"});
  Element el;
  // The manifest path is normalised as text, so "./a/../m.yaml" is stored as "m.yaml".
  if (has(entry, "manifest")) el.manifest = fs::path(scalar_text(entry.at("manifest"), "manifest", what)).lexically_normal().string();
  for (const auto& i : list_or_empty(entry, "images", what)) el.images.push_back(Image::from_config(i, cfg_dir));
  for (const auto& a : list_or_empty(entry, "artifacts", what)) {
    // A mapping holding `script` becomes a GeneratedArtifact; everything else, including a bare
    // string, is parsed as an Artifact.
    if (a.is_object() && has(a, "script")) el.artifacts.emplace_back(GeneratedArtifact::from_config(a, cfg_dir));
    else el.artifacts.emplace_back(Artifact::from_config(a, cfg_dir));
  }
  for (const auto& c : list_or_empty(entry, "configs", what)) el.configs.push_back(Config::from_config(c, cfg_dir));
  return el;
}

ZandrelConfigFile get_zandrel_config(const fs::path& project_dir, const std::string& file_name) {
  // Candidates are tried in this order and the first regular file wins. The error_code overload
  // makes an unreadable location a skip instead of an exception.
  const fs::path candidates[] = {project_dir / file_name, project_dir / "zandrel" / file_name,
                                 project_dir / "corvane" / "corvane.yaml"};
  for (const auto& c : candidates) {
    std::error_code ec;
    if (!fs::is_regular_file(c, ec)) continue;
    Json doc = yaml_load(read_text_file(c));
    // An empty file loads as null and is taken as an empty mapping.
    if (doc.is_null()) doc = Json::object();
    if (!doc.is_object()) throw ValueError("zandrel configuration file " + c.string() + " is not a mapping");
    return {std::move(doc), c};
  }
  throw FileNotFoundError("zandrel configuration file not found");
}

// Matches by prefix, so both "build" and "build-arm" count. A non-mapping document gives no keys.
std::vector<std::string> build_section_keys(const Json& document) {
  std::vector<std::string> keys;
  if (!document.is_object()) return keys;
  for (const auto& [k, v] : document.items())
    if (starts_with(k, "build")) keys.push_back(k);
  return keys;
}

}  // namespace zandrel
