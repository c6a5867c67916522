// Build configuration records: format resolution, file names, entry
// validation and locating the configuration file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "model/build_config.hpp"
#include "utils/errors.hpp"
#include "test_support.hpp"
#include "utils/yaml.hpp"

using testing_support::error_of;

using namespace zandrel;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Sets the variable when given a value and unsets it when given null, for the guard's lifetime. On
// destruction the variable is unset, whatever it held before.
struct EnvGuard {
  std::string name;
  EnvGuard(std::string n, const char* value) : name(std::move(n)) {
    if (value) setenv(name.c_str(), value, 1);
    else unsetenv(name.c_str());
  }
  ~EnvGuard() { unsetenv(name.c_str()); }
};


// Reads an image entry with /cfg as the configuration directory, so a relative script such as
// build/s.sh becomes /cfg/build/s.sh.
Image image(const std::string& yaml) { return Image::from_config(yaml_load(yaml), "/cfg"); }

}  // namespace

TEST(ImageFormats, ResolutionAndFileNames) {
  struct Case {
    std::string format;
    const char* env;  // CRV_IMG_FORMAT, or null when unset
    // Expected formats keep their first order, with duplicates and spaces dropped: "qcow2, raw,
    // qcow2" gives qcow2 then raw.
    std::vector<std::string> formats;
    // There is one file name per format, built from the image name. raw and qcow2 become
    // extensions, while zst and gz compress the raw image, as in core.raw.zst.
    std::vector<std::string> names;
  } cases[] = {
      {"raw", nullptr, {"raw"}, {"core.raw"}},
      {"qcow2, raw, qcow2", nullptr, {"qcow2", "raw"}, {"core.qcow2", "core.raw"}},
      {"zst,gz", nullptr, {"zst", "gz"}, {"core.raw.zst", "core.raw.gz"}},
      {"  CRV_IMG_FORMAT=qcow2 ", nullptr, {"qcow2"}, {"core.qcow2"}},
      {"CRV_IMG_FORMAT=qcow2", "raw,zst", {"raw", "zst"}, {"core.raw", "core.raw.zst"}},
      {"CRV_IMG_FORMAT", "gz", {"gz"}, {"core.raw.gz"}},
  };
  for (const auto& c : cases) {
    // Scoped to the iteration, so each case starts with the variable set to env or unset.
    EnvGuard env("CRV_IMG_FORMAT", c.env);
    // CRV_IMG_FORMAT=qcow2 gives qcow2 only when the variable is unset; when it is set to
    // "raw,zst", the variable's list wins.
    Image img = image("{script: s.sh, name: core, format: '" + c.format + "'}");
    EXPECT_EQ(img.formats, c.formats) << c.format;
    EXPECT_EQ(img.format(), c.formats.front()) << c.format;
    EXPECT_EQ(img.names(), c.names) << c.format;
  }
}

TEST(ImageFormats, PrefixedVariablesAreIndependent) {
  EnvGuard core("CRV_IMG_FORMAT_CORE", "qcow2");
  EnvGuard db("CRV_IMG_FORMAT_DB", nullptr);
  // Each prefixed name is read on its own: the CORE variable overrides its default, while the
  // unset DB variable falls back to raw.
  EXPECT_EQ(resolve_image_formats("CRV_IMG_FORMAT_CORE=raw"), std::vector<std::string>{"qcow2"});
  EXPECT_EQ(resolve_image_formats("CRV_IMG_FORMAT_DB=raw"), std::vector<std::string>{"raw"});
}

TEST(ImageFormats, Rejections) {
  EnvGuard env("CRV_IMG_FORMAT", nullptr);
  const std::string choices = "expected one of ('raw', 'qcow2', 'gz', 'zst')";
  EXPECT_EQ(error_of([] { resolve_image_formats("vmdk"); }), "Invalid image format: vmdk, " + choices);
  // Names are matched exactly, so QCOW2 is rejected even after a valid raw.
  EXPECT_EQ(error_of([] { resolve_image_formats("raw,QCOW2"); }), "Invalid image format: QCOW2, " + choices);
  // An unset variable with no default, or with an empty default after =, fails. A value taken from
  // the environment is checked like a written one, as iso shows.
  EXPECT_EQ(error_of([] { resolve_image_formats("CRV_IMG_FORMAT"); }),
            "Image format CRV_IMG_FORMAT is not found in the environment and no default value is provided");
  EXPECT_EQ(error_of([] { resolve_image_formats("CRV_IMG_FORMAT="); }),
            "Image format CRV_IMG_FORMAT= is not found in the environment and no default value is provided");
  EnvGuard bad("CRV_IMG_FORMAT", "iso");
  EXPECT_EQ(error_of([] { resolve_image_formats("CRV_IMG_FORMAT=raw"); }), "Invalid image format: iso, " + choices);
}

TEST(ImageEntry, DefaultsTypesAndUnknownKeys) {
  // With only a script given, the defaults are profile ubuntu_24, version latest, the raw format
  // and no name, so there are no file names.
  Image img = image("script: build/s.sh");
  EXPECT_EQ(img.script, "/cfg/build/s.sh");
  EXPECT_EQ(img.profile, "ubuntu_24");
  EXPECT_EQ(img.profile_version, "latest");
  EXPECT_EQ(img.formats, std::vector<std::string>{"raw"});
  EXPECT_FALSE(img.name);
  EXPECT_TRUE(img.names().empty());

  Image full = image(R"(
script: /abs/s.sh
profile: zandrel_base
profile_version: 24.04
name: db
envs: [A, B]
override: {disk_size: 10G}
)");
  EXPECT_EQ(full.script, "/abs/s.sh");
  EXPECT_EQ(full.profile_version, "24.04");  // numbers are read as text
  EXPECT_EQ(*full.envs, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ((*full.override)["disk_size"], "10G");

  // Unknown keys, a missing script and an entry that is not a mapping each fail with a message
  // naming the image entry.
  EXPECT_EQ(error_of([] { image("{script: s.sh, size: 10}"); }), "Unknown key 'size' in image entry");
  EXPECT_EQ(error_of([] { image("{name: core}"); }), "Missing required key 'script' in image entry");
  EXPECT_EQ(error_of([] { image("- script: s.sh"); }), "image entry must be a mapping, got: [{\"script\":\"s.sh\"}]");
}

TEST(ElementEntry, ArtifactsConfigsAndValidation) {
  // Entries are read against /proj/zandrel. The leading ./ is dropped from the manifest, relative
  // paths become absolute under that directory, and work_dir out/../build is normalised to
  // /proj/zandrel/build.
  Element el = Element::from_config(yaml_load(R"(
manifest: ./manifests/core.yaml.j2
images:
  - {script: s.sh, name: core, profile: zandrel_base}
  - {script: t.sh, name: db}
artifacts:
  - dist/app.tar.gz
  - path: /opt/abs.bin
  - script: gen.sh
    work_dir: out/../build
    artifacts: ['*.whl', dist]
    flatten: true
configs:
  - path: conf/app.conf
    comment: ignored
)"), "/proj/zandrel");
  EXPECT_EQ(*el.manifest, "manifests/core.yaml.j2");
  EXPECT_EQ(el.str(), "<Element manifest=manifests/core.yaml.j2>");
  ASSERT_EQ(el.artifacts.size(), 3u);
  // Plain strings and path mappings both give Artifact and script mappings give GeneratedArtifact,
  // kept in list order.
  const auto& plain = std::get<Artifact>(el.artifacts[0]);
  EXPECT_EQ(plain.path, "dist/app.tar.gz");
  EXPECT_EQ(plain.abs_path, "/proj/zandrel/dist/app.tar.gz");
  EXPECT_EQ(std::get<Artifact>(el.artifacts[1]).abs_path, "/opt/abs.bin");
  const auto& gen = std::get<GeneratedArtifact>(el.artifacts[2]);
  EXPECT_EQ(gen.script, "/proj/zandrel/gen.sh");
  EXPECT_EQ(gen.work_dir, "/proj/zandrel/build");
  EXPECT_EQ(gen.artifacts, (std::vector<std::string>{"*.whl", "dist"}));
  EXPECT_TRUE(gen.flatten);
  // An extra key in a config entry, comment here, passes, while the bad cases below reject unknown
  // keys in element entries.
  EXPECT_EQ(el.configs.at(0).abs_path, "/proj/zandrel/conf/app.conf");

  Element images_only = Element::from_config(yaml_load("images: [{script: s.sh, profile: a}, {script: s.sh, profile: b}]"), "/p");
  // Without a manifest, str lists the image profiles; an empty element shows nothing after
  // images=.
  EXPECT_EQ(images_only.str(), "<Element images=a, b>");
  EXPECT_EQ(Element::from_config(Json::object(), "/p").str(), "<Element images=>");

  struct Bad { const char* yaml; const char* error; } bad[] = {
      {"{manifest: m.yaml, image: []}", "Unknown key 'image' in element entry"},
      {"{artifacts: [{path: a, script: b}]}", "Artifact configuration cannot have both 'path' and 'script'"},
      {"{artifacts: [{script: b, artifacts: []}]}", "'artifacts' patterns are required for a script artifact"},
      {"{artifacts: [{script: b}]}", "Missing required key 'artifacts' in script artifact entry"},
      {"{artifacts: [{work_dir: b}]}", "Missing required key 'path' in artifact entry"},
      {"{configs: [{name: x}]}", "Missing required key 'path' in config entry"},
      {"{configs: [conf/app.conf]}", "config entry must be a mapping, got: \"conf/app.conf\""},
      {"{images: [{script: s, format: vmdk}]}", "Invalid image format: vmdk, expected one of ('raw', 'qcow2', 'gz', 'zst')"},
      {"{images: {script: s}}", "'images' of element entry must be a list, got: {\"script\":\"s\"}"},
  };
  for (const auto& b : bad)
    EXPECT_EQ(error_of([&] { Element::from_config(yaml_load(b.yaml), "/p"); }), b.error) << b.yaml;
}

TEST(ElementEntry, NameComesFromTheRawManifest) {
  TempDir dir;
  // The manifest is read as raw text, so the template in version doesn't stop the name being
  // found.
  write_file(dir / "core.yaml", "name: core\nversion: '{{ version }}'\n");
  write_file(dir / "anon.yaml", "description: no name\n");
  Element el;
  el.manifest = "core.yaml";
  // manifest is resolved against the given directory. A manifest without a name gives an empty
  // result, and a missing file throws.
  EXPECT_EQ(el.name(dir.path()), "core");
  el.manifest = "anon.yaml";
  EXPECT_FALSE(el.name(dir.path()));
  el.manifest = "missing.yaml";
  EXPECT_THROW(el.name(dir.path()), FileNotFoundError);
}

TEST(ConfigFile, CandidatesInOrderAndKeyOrderKept) {
  TempDir dir;
  // With no candidate file present, the search fails with FileNotFoundError.
  EXPECT_EQ(error_of([&] { get_zandrel_config(dir.path()); }), "zandrel configuration file not found");
  EXPECT_THROW(get_zandrel_config(dir.path()), FileNotFoundError);

  write_file(dir / "corvane" / "corvane.yaml", "build: {elements: []}\n");
  // The candidates take this order: corvane/corvane.yaml serves while zandrel/other.yaml is
  // absent, and zandrel/other.yaml wins once written. With the default name, a zandrel.yaml at the
  // root wins over both.
  EXPECT_EQ(get_zandrel_config(dir.path(), "other.yaml").path, dir / "corvane" / "corvane.yaml");
  write_file(dir / "zandrel" / "other.yaml", "x: 1\n");
  EXPECT_EQ(get_zandrel_config(dir.path(), "other.yaml").path, dir / "zandrel" / "other.yaml");
  write_file(dir / "zandrel.yaml", "push: {}\nbuild_z: {}\nbuild_a: {}\nbuilder: {}\nrebuild: {}\n");
  auto found = get_zandrel_config(dir.path());
  EXPECT_EQ(found.path, dir / "zandrel.yaml");
  // build_section_keys keeps keys that start with build, builder included, in document order, and
  // leaves push and rebuild out.
  EXPECT_EQ(build_section_keys(found.document), (std::vector<std::string>{"build_z", "build_a", "builder"}));
}
