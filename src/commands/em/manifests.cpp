// `em manifests`: installed manifests with their resources, validation of a
// manifest file or of an element's newest published manifest, and
// uninstalling by manifest.
#include <filesystem>

#include "repo/http_repository.hpp"
#include "commands/em/em.hpp"
#include "manifest/manifest.hpp"
#include "settings/service_addresses.hpp"
#include "ssh/targets.hpp"
#include "utils/fs.hpp"
#include "utils/yaml.hpp"
#include "utils/json_integers.hpp"

namespace zandrel {

namespace {

void show_manifest(Invocation& inv, const std::string& uuid_or_name) {
  auto client = inv.api();
  Io& io = inv.io();
  // Fetched once; the same record feeds the summary, the JSON sections and the resource lookup.
  Json manifest = get_entity(*client, MANIFEST_COLLECTION, uuid_or_name);
  show_data(io, manifest);
  // Each JSON section is printed with 4-space indent under its title, and only when present,
  // non-null and non-empty.
  for (auto [key, title] : {std::pair{"resources", "Resources json:"}, std::pair{"requirements", "Requirements json:"},
                            std::pair{"imports", "Imports json:"}, std::pair{"exports", "Exports json:"}}) {
    auto it = manifest.find(key);
    if (it == manifest.end() || it->is_null() || it->empty()) continue;
    echo(io, title);
    echo(io, json_text(*it, 4));
  }
  echo(io, "Resources:");
  // Resources are fetched separately by the manifest's uuid; the heading is printed even when the
  // resource list is empty.
  print_table(io, fill_table(element_resources(*client, text_field(manifest, "uuid")),
                             resource_columns()));
}

}  // namespace

void add_em_manifests(CommandGroup& em) {
  EntityGroupSpec spec = group_spec("manifests", "m", "manifest", MANIFEST_COLLECTION,
                                    {{"UUID", "uuid"}, {"Name", "name"}, {"Version", "version"}, {"Status", "status"}});
  // The generic show is switched off so that the richer show below can use the "show" name.
  spec.add_show_command = false;
  auto& g = create_entity_group(em, spec);

  Command& show = g.command("show", "Show manifest", {"get", "g"});
  auto uuid = show.argument("uuid", {.required = true});
  show.handler([=](Invocation& inv) { show_manifest(inv, *uuid.get()); });

  Command& validate = g.command("validate", "Validate manifest");
  auto path_or_name = validate.argument("path_or_name", {.required = true});
  auto repository = validate.text("-r,--repository", {.help = "Repository endpoint",
                                                       .default_value = public_element_repository_url() + "/",
                                                       .show_default = true});
  validate.handler([=](Invocation& inv) {
    const std::string arg = *path_or_name.get();
    const std::string repo = *repository.get();
    std::error_code ec;
    // An existing local file is read with a size limit and parsed as YAML; anything else is
    // fetched from the repository endpoint.
    Json manifest = std::filesystem::is_regular_file(arg, ec)
                        ? yaml_load(read_text_file(arg, MAX_SETTINGS_FILE_BYTES))
                        : Repository(repo).get_manifest(arg);
    // The same endpoint used for fetching is handed to validation.
    validate_manifest(manifest, repo);
    secho(inv.io(), "Manifest " + name_and_version(manifest) + " validated successfully", Color::Green);
  });

  Command& uninstall = g.command("uninstall", "Uninstall manifest by UUID or name");
  auto target = uninstall.argument("uuid_or_name", {.required = true});
  uninstall.handler([=](Invocation& inv) {
    auto client = inv.api();
    // Resolved first, so the action has the uuid and the message has the name and version.
    Json manifest = get_entity(*client, MANIFEST_COLLECTION, *target.get());
    action_entity(*client, MANIFEST_COLLECTION, "uninstall", text_field(manifest, "uuid"));
    secho(inv.io(), "Manifest " + name_and_version(manifest) + " was uninstalled successfully", Color::Green);
  });
}

}  // namespace zandrel
