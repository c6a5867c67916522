// The `build` command: builds every element of a project into an element
// repository in the output directory.
#include <CLI/CLI.hpp>
#include <sys/stat.h>

#include <cstdlib>

#include "model/build_config.hpp"
#include "builder/image_builder.hpp"
#include "builder/output_guard.hpp"
#include "builder/simple_builder.hpp"
#include "cli/command.hpp"
#include "cli/context.hpp"
#include "utils/errors.hpp"
#include "clients/entities.hpp"
#include "commands/builds/build.hpp"
#include "manifest/schema_check.hpp"
#include "output/console.hpp"
#include "utils/build_info.hpp"
#include "utils/fs.hpp"
#include "utils/interrupt.hpp"
#include "git/project_version.hpp"
#include "utils/temp_dir.hpp"
#include "utils/text.hpp"
#include "utils/yaml.hpp"
#include "utils/typed_values.hpp"

namespace zandrel {

namespace {

const char* const kBuildHelp =
    "Build a Zandrel element. The command build all images, manifests and other artifacts required for the "
    "element. The manifest in the project may be a plain YAML file or a template; templates can use the following "
    "variables by default:\n\n"
    "- {{ version }}: version of the element\n\n"
    "- {{ name }}: name of the element\n\n"
    "- {{ manifests }}: list of manifests\n\n"
    "Additional variables can be passed using the --manifest-var options.";

// Expands a leading user home, then requires a regular file; the error shows the path as given.
std::string read_key_file(const std::string& path) {
  std::string expanded = expand_user(path);
  // The error_code overload makes a failed stat count as "not a file" instead of throwing.
  std::error_code ec;
  if (!fs::is_regular_file(expanded, ec)) throw CommandError("Invalid path to the developer keys: " + path);
  return read_text_file(expanded);
}

struct BuildOptions {
  std::string project_dir;
  std::string cfg_file;
  std::optional<std::string> deps_dir;
  std::string output_dir;
  std::vector<std::string> ssh_keys;
  bool force = false;
  std::vector<std::string> manifest_vars;
  bool validate = true;
};

// The build proper, into an output directory that does not exist yet.
void build_into_output(Invocation& inv, const BuildOptions& args, const Json& vars, const fs::path& output_dir) {
  std::string keys;
  // Key files are trimmed and each ends with a newline; with no -i files, the keys come from
  // CRV_DEV_KEYS or the invocation's developer key path.
  for (const auto& key_file : args.ssh_keys) keys += trim(read_text_file(key_file)) + "\n";
  if (keys.empty()) keys = get_keys_by_path_or_env(std::nullopt, inv.obj().developer_key_path);

  ZandrelConfigFile cfg;
  // Only a missing configuration becomes this message naming the project directory; other errors
  // propagate unchanged.
  try {
    cfg = get_zandrel_config(args.project_dir, args.cfg_file);
  } catch (const FileNotFoundError&) {
    throw CommandError("Zandrel configuration file not found in " + args.project_dir);
  }

  // The whole configuration is checked against the bundled schema before any section is built.
  Json schema = yaml_load(read_text_file(data_dir() / "zandrel" / "spec" / "zandrel_spec.yaml"));
  validate_yaml(cfg.document, schema);

  std::vector<std::string> sections = build_section_keys(cfg.document);
  // With no build sections the function returns normally, so build_cmd does not treat this as a
  // failure.
  if (sections.empty()) {
    secho(inv.io(), "No builds found in the configuration", Color::Yellow);
    return;
  }

  std::string version = get_project_version(args.project_dir);
  // One logger and one packer builder are shared by every section.
  auto logger = std::make_shared<ConsoleLogger>(inv.io());
  auto packer = std::make_shared<PackerBuilder>(logger);
  fs::path cfg_dir = cfg.path.parent_path();
  // A configuration in the current directory has an empty parent path, which is replaced by ".".
  if (cfg_dir.empty()) cfg_dir = ".";

  for (const auto& key : sections) {
    SimpleBuilder builder = SimpleBuilder::from_config(cfg_dir, cfg.document[key], packer, output_dir, version, logger);
    // A fresh private temporary directory per section; it is used only when --deps-dir is not
    // given.
    PrivateTempDir tmp("zandrel-deps");
    if (args.deps_dir) fs::create_directories(*args.deps_dir);
    builder.fetch_dependency(args.deps_dir ? fs::path(*args.deps_dir) : tmp.path());
    try {
      builder.build(keys, vars, args.validate);
    } catch (const ManifestVariablesError& e) {
      if (e.kind() == ManifestVariablesError::Kind::PlaceholderName)
        throw UsageError("Specify manifest name using --manifest-var name=value");
      throw;
    }
  }
}

void build_cmd(Invocation& inv, const BuildOptions& args) {
  // The variables are parsed once and given to every section's build.
  Json vars = convert_input_multiply(args.manifest_vars);

  fs::path output_dir = args.output_dir;
  {
    // Before anything is removed: the output directory must not hold the
    // project or what it is built from. The configuration is looked at only
    // for that here; a missing or broken one is reported later as usual.
    std::optional<ZandrelConfigFile> found;
    // Any failure here only means the check runs without a configuration.
    try {
      found = get_zandrel_config(args.project_dir, args.cfg_file);
    } catch (const std::exception&) {
    }
    check_output_directory(output_dir, args.project_dir, found ? &found->document : nullptr,
                           found ? found->path : fs::path());
  }
  std::error_code ec;
  // symlink_status counts a symlink, even a dangling one, as existing, and remove_all then removes
  // the link rather than its target.
  if (fs::exists(fs::symlink_status(output_dir, ec))) {
    // Without --force, existing output gives a warning and a normal return, with no error.
    if (!args.force) {
      secho(inv.io(),
            "The '" + args.output_dir + "' directory already exists. Use '--force' flag to remove current artifacts "
            "and new build.",
            Color::Yellow);
      return;
    }
    fs::remove_all(output_dir);
  }

  // From here on the output directory, when there is one, is this run's
  // own: a failed or interrupted build removes it, so that the next run
  // does not find it and stop as if the build had succeeded.
  const fs::path output_abs = fs::absolute(output_dir);
  // Registered so an interrupt during the build removes the directory; the slot is used to
  // unregister it.
  const int slot = remove_on_interrupt(output_abs.string());
  try {
    build_into_output(inv, args, vars, output_dir);
  } catch (...) {
    // The error_code overload keeps a failed removal from replacing the original exception, which
    // is rethrown.
    std::error_code rm_ec;
    fs::remove_all(output_abs, rm_ec);
    forget_on_interrupt(slot);
    throw;
  }
  // Unregistered after success so a later interrupt does not delete finished output.
  forget_on_interrupt(slot);
}

void build_command(Command& cmd) {
  auto project_dir = cmd.argument("project_dir", {.default_value = "."});
  auto cfg_file = cmd.text("-c,--zandrel-cfg-file",
                           {.help = "Name of the project configuration file", .default_value = "zandrel.yaml"});
  auto deps_dir = cmd.text("--deps-dir", {.help = "Directory where dependencies will be fetched"});
  auto output = cmd.path("-o,--output-dir",
                         {.help = "Directory where output artifacts will be stored", .default_value = "output"});
  auto keys = cmd.path("-i,--ssh-public-key",
                       {.help = "Path to a public SSH key file to inject into the VM. Can be specified multiple times. "
                                "If not provided, no key will be injected."},
                       /*must_exist=*/true, /*dir_ok=*/false, /*file_ok=*/true);
  // TakeAll keeps every repeated -i value instead of only one.
  keys.state().option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  auto force = cmd.flag("-f,--force", {.help = "Rebuild if the output already exists", .default_value = "false",
                                       .show_default = true});
  auto manifest_var = cmd.multiple(
      "--manifest-var",
      {.help = "Additional variables to pass to the manifest template. The format is 'key=value'. For example: "
               "--manifest-var key1=value1 --manifest-var key2=value2"});
  auto validate = cmd.flag("--validate/--no-validate", {.help = "Validate the manifest after building",
                                                         .default_value = "true", .show_default = true});
  // The option handles are captured by value and read only when the command runs.
  cmd.handler([=](Invocation& inv) {
    BuildOptions args;
    args.project_dir = project_dir.value_or(".");
    args.cfg_file = cfg_file.value_or("zandrel.yaml");
    args.deps_dir = deps_dir.get();
    args.output_dir = output.value_or("output");
    args.ssh_keys = keys.all();
    args.force = force.value_or(false);
    args.manifest_vars = manifest_var.all();
    args.validate = validate.value_or(true);
    build_cmd(inv, args);
  });
}

}  // namespace

// Order: the given path, then the CRV_DEV_KEYS value as it is, then the invocation's path; empty
// strings count as absent, and "" is returned when nothing applies.
std::string get_keys_by_path_or_env(const std::optional<std::string>& path,
                                    const std::optional<std::string>& invocation_path) {
  if (path && !path->empty()) return read_key_file(*path);
  const char* env = std::getenv("CRV_DEV_KEYS");
  if (env && *env) return env;
  if (invocation_path && !invocation_path->empty()) return read_key_file(*invocation_path);
  return "";
}

void register_build(CommandGroup& root) {
  // needs_config is false, so build runs without a configuration.
  root.add_command({.name = "build", .help = kBuildHelp, .lazy = true, .needs_config = false, .build = build_command});
}

}  // namespace zandrel
