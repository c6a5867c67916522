// `em` and its `ee` group, which is also registered directly under the root.
#include "commands/em/em.hpp"

namespace zandrel {

// A record with name `db` and version `1.2` gives `db (1.2)`; missing fields come out as whatever
// `text_field` returns for them.
std::string name_and_version(const Json& record) {
  return text_field(record, "name") + " (" + text_field(record, "version") + ")";
}

namespace {

FieldsMap element_fields() {
  return {{"UUID", "uuid"},
          {"Name", "name"},
          {"Version", "version"},
          {"Manifest", FieldFn([](const Json& r) {
             // Shows only the part after the last `/`. A reference without `/` makes `rfind`
             // return npos, so npos + 1 is 0 and the whole string is kept.
             std::string ref = text_field(r, "manifest");
             return ref.substr(ref.rfind('/') + 1);
           })},
          {"Status", "status"}};
}

// The `ee` group: the generic `list`, then the element commands.
CommandSpec ee_group(std::vector<std::string> aliases) {
  // The generic show and delete commands are turned off; `show` comes from `add_element_inspect`.
  EntityGroupSpec spec = group_spec("ee", "", "element", ELEMENT_COLLECTION, element_fields());
  spec.aliases = std::move(aliases);
  spec.add_show_command = false;
  spec.add_delete_command = false;
  return entity_group_command(spec, [](CommandGroup& ee) {
    add_element_install(ee);
    add_element_uninstall(ee);
    add_element_edit(ee);
    add_element_inspect(ee);
  });
}

void build_em(Command& node) {
  auto& em = static_cast<CommandGroup&>(node);
  em.add_command(ee_group({"e", "elements"}));
  add_em_read_groups(em);
  add_em_manifests(em);
  add_em_services(em);
}

}  // namespace

void register_em(CommandGroup& root) {
  // At the root, the alias `e` belongs to `em`. The copy of `ee` registered directly under the
  // root therefore gets only `elements`, while the copy inside `em` also gets `e`.
  root.add_command({.name = "em", .help = "em group in the Zandrel installation", .aliases = {"e"}, .is_group = true,
                    .lazy = true, .build = build_em});
  CommandSpec ee = ee_group({"elements"});
  ee.lazy = true;
  root.add_command(std::move(ee));
}

}  // namespace zandrel
