// `ee edit` and `ee define`: the manifest of an installed element changed
// in a terminal editor (after `define` added a resource pre-filled from the
// realm's manifest schema) and sent back with the catalog entry's `edit`
// action.
#include <algorithm>
#include "utils/safe_text.hpp"
#include <cstdio>
#include <sstream>

#include "commands/em/em.hpp"
#include "output/line_editor.hpp"
#include "output/selector.hpp"
#include "utils/fs.hpp"
#include "utils/process.hpp"
#include "utils/temp_dir.hpp"
#include "utils/text.hpp"
#include "commands/base/yaml_file.hpp"

namespace zandrel {

namespace {

inline constexpr const char* MANIFEST_SCHEMA = "schema/";  // below the manifests collection

struct ElementManifest {
  std::string element_name;
  std::string entry_uuid;  // the catalog entry that holds the manifest
  Json manifest;
};

ElementManifest find_manifest(CollectionBaseClient& client, const std::string& uuid_name) {
  Json element = get_entity(client, ELEMENT_COLLECTION, uuid_name);
  ElementManifest found;
  found.element_name = text_field(element, "name");
  if (found.element_name.empty()) found.element_name = uuid_name;
  std::string ref = text_field(element, "manifest");
  if (ref.empty()) throw CommandError("Element " + found.element_name + " has no manifest reference");
  found.entry_uuid = uuid_from_ref(ref);
  Json entry = client.get(REPOSITORY_ELEMENT_COLLECTION, found.entry_uuid);
  auto it = entry.find("manifest");
  found.manifest = it != entry.end() && it->is_object() ? *it : Json::object();
  return found;
}

// The manifest in a private temporary file (removed with the object, also
// on Ctrl-C) that the user edits.
class ManifestFile {
public:
  explicit ManifestFile(const Json& manifest) : dir_("zandrel-manifest"), path_(dir_ / "manifest.yaml") {
    std::ostringstream text;
    dump_yaml(manifest, text);
    text_ = text.str();
    atomic_write_file(path_, text_, fs::perms::owner_read | fs::perms::owner_write);
  }
  const fs::path& path() const { return path_; }
  const std::string& text() const { return text_; }

  // Runs the editor on the user's terminal and reads the file back. An
  // editor that fails (vim's :cq, a crash) and a file that is no mapping
  // any more end the command: nothing is sent.
  Json edit(const std::string& editor, std::vector<std::string> args) {
    std::vector<std::string> argv{editor};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(path_.string());
    int status = run_attached(argv);
    if (status != 0)
      throw CommandError("Editor " + editor + (status < 0 ? " was killed by signal " + std::to_string(-status)
                                                          : " exited with status " + std::to_string(status)) +
                         "; nothing was sent");
    Json edited = load_yaml(path_);
    if (!edited.is_object()) throw CommandError("Manifest file must be a valid YAML dictionary");
    return edited;
  }

private:
  PrivateTempDir dir_;
  fs::path path_;
  std::string text_;
};

void send_edited(const Io& io, CollectionBaseClient& client, const ElementManifest& found, const Json& edited) {
  action_entity(client, REPOSITORY_ELEMENT_COLLECTION, "edit", found.entry_uuid, true, Json{{"manifest", edited}});
  echo_rendered(io, "Element " + styled(printable(found.element_name), Color::Green, false, io.out_color) +
                        " was successfully edited");
}

void edit_cmd(Invocation& inv, const std::string& uuid_name, const std::string& editor) {
  const Io& io = inv.io();
  auto client = inv.api();
  ElementManifest found = find_manifest(*client, uuid_name);
  ManifestFile file(found.manifest);
  // Sent whether or not it changed.
  send_edited(io, *client, found, file.edit(editor, {}));
}

// The resource types of the schema, in its order, with their models.
struct ResourceType {
  std::string type;
  std::string model;  // the name of its entry in components.schemas
};

std::vector<ResourceType> resource_types(const Json& schema) {
  std::vector<ResourceType> out;
  const Json* types = &schema;
  for (const char* key : {"properties", "resources", "properties"}) {
    if (!types->is_object() || !types->contains(key)) return out;
    types = &(*types)[key];
  }
  if (!types->is_object()) return out;
  for (auto it = types->begin(); it != types->end(); ++it) {
    const Json& extra = it->is_object() && it->contains("additionalProperties") ? (*it)["additionalProperties"] : Json();
    std::string ref = text_field(extra, "$ref");
    out.push_back({it.key(), ref.substr(ref.rfind('/') + 1)});
  }
  return out;
}

// Every field of the model that the platform does not fill, with its
// example ("" without one).
Json new_resource(const Json& schema, const std::string& model) {
  Json resource = Json::object();
  const Json* fields = &schema;
  for (const std::string key : {"components", "schemas", model.c_str(), "properties"}) {
    if (!fields->is_object() || !fields->contains(key)) return resource;
    fields = &(*fields)[key];
  }
  if (!fields->is_object()) return resource;
  for (auto it = fields->begin(); it != fields->end(); ++it) {
    const Json& field = *it;
    if (field.is_object() && field.value("readOnly", false) == true) continue;
    resource[it.key()] = field.is_object() && field.contains("example") ? field["example"] : Json("");
  }
  return resource;
}

// The name typed into a line pre-filled with the proposal (the question on
// the error stream, so that output stays clean).
std::string ask_resource_name(const Io& io, const std::string& proposal) {
  term::TermIO term_io{io.in, io.err};
  const bool interactive = term::interactive(term_io);
  std::fflush(io.out);
  std::string question = interactive ? "Enter resource name: " : "Enter resource name [" + proposal + "]: ";
  std::fputs(question.c_str(), io.err);
  std::fflush(io.err);
  std::string answer;
  try {
    answer = edit_line({.initial = proposal, .io = term_io});
  } catch (const Abort&) {
    // The notice goes below the line, not after the typed text.
    if (interactive) std::fputc('\n', io.err);
    throw;
  }
  if (interactive) std::fputc('\n', io.err);
  return trim(answer);
}

// The first line (from 1) that holds `text`; the last line when none does.
int line_of(const std::string& document, const std::string& text) {
  auto lines = split(document, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(text) != std::string::npos) return static_cast<int>(i) + 1;
  return std::max<int>(1, static_cast<int>(lines.size()));
}

struct DefineArgs {
  std::string uuid_name;
  std::string editor;
  std::optional<std::string> resource_type;
  std::optional<std::string> resource_name;
};

void define_cmd(Invocation& inv, const DefineArgs& args) {
  const Io& io = inv.io();
  auto client = inv.api();
  Json schema = client->get(MANIFEST_COLLECTION, MANIFEST_SCHEMA);
  std::vector<ResourceType> types = resource_types(schema);

  std::string type;
  if (args.resource_type) {
    type = *args.resource_type;
  } else {
    std::vector<std::string> names;
    for (const auto& t : types) names.push_back(t.type);
    auto chosen = select_one("Select resource to define", names, {.io = {io.in, io.out}});
    if (!chosen) {
      echo(io, "No resource type selected, aborting");
      return;
    }
    type = names[*chosen];
  }
  auto known = std::find_if(types.begin(), types.end(), [&](const ResourceType& t) { return t.type == type; });
  if (known == types.end()) {
    echo(io, "Resource type " + type + " not found");
    return;
  }
  Json resource = new_resource(schema, known->model);

  ElementManifest found = find_manifest(*client, args.uuid_name);
  Json& manifest = found.manifest;
  if (!manifest.contains("resources") || !manifest["resources"].is_object()) manifest["resources"] = Json::object();
  Json& of_type = manifest["resources"][type];
  if (!of_type.is_object()) of_type = Json::object();

  std::string name;
  if (args.resource_name) {
    name = *args.resource_name;
  } else {
    std::string manifest_name = text_field(manifest, "name");
    if (manifest_name.empty()) manifest_name = found.element_name;
    name = ask_resource_name(io, manifest_name + "_" + to_lower(known->model.substr(0, known->model.find('_'))));
    if (name.empty()) {
      echo(io, "No resource name selected, aborting");
      return;
    }
  }
  if (of_type.contains(name)) {
    echo(io, "Resource " + name + " with type " + type + " already exists");
    return;
  }
  if (resource.contains("name")) resource["name"] = name;
  if (resource.contains("description")) resource["description"] = "";
  of_type[name] = resource;

  ManifestFile file(manifest);
  Json edited = file.edit(args.editor, {"+" + std::to_string(line_of(file.text(), name))});
  send_edited(io, *client, found, edited);
}

Opt<std::string> editor_option(Command& cmd) {
  return cmd.choice("-e,--editor", {"nano", "vim"},
                    {.help = "Editor (nano or vim)", .default_value = "nano", .show_default = true});
}

}  // namespace

void add_element_edit(CommandGroup& ee) {
  Command& edit = ee.command("edit", "Edit manifest");
  auto target = edit.argument("uuid_name", {.required = true, .complete = ELEMENT_COLLECTION});
  auto editor = editor_option(edit);
  edit.handler([=](Invocation& inv) { edit_cmd(inv, *target.get(), editor.value_or("nano")); });

  Command& define = ee.command("define", "Add resource to manifest");
  auto define_target = define.argument("uuid_name", {.required = true, .complete = ELEMENT_COLLECTION});
  auto define_editor = editor_option(define);
  auto type = define.text("--resource-type", {.help = "Type of resource to define"});
  auto name = define.text("--resource-name", {.help = "Name of resource to define"});
  define.handler([=](Invocation& inv) {
    define_cmd(inv, DefineArgs{*define_target.get(), define_editor.value_or("nano"), type.get(), name.get()});
  });
}

}  // namespace zandrel
