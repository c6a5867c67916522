// `configs add-from-env`: the caller's environment variables become an
// environment file and configuration files on a node.
#include "clients/collections.hpp"
#include "clients/encryptor.hpp"
#include "clients/entities.hpp"
#include "commands/configs/configs.hpp"
#include "output/console.hpp"
#include "utils/errors.hpp"

namespace zandrel {

namespace {

// Option handles copied into the handler lambda. Each get gives an optional value.
struct FromEnvOptions {
  Opt<std::string> node, project, env_prefix, env_path, env_format, cfg_prefix, uuid;
  Opt<bool> base64;
};

// Every configuration targets the --node node in the --project-id project and carries its content
// as text. No uuid is set here.
Json config_body(const std::string& name, const FromEnvOptions& o, const std::string& path, const std::string& content) {
  return Json{{"name", name},
              {"target", Json{{"kind", "node"}, {"node", *o.node.get()}}},
              {"path", path},
              {"body", Json{{"content", content}, {"kind", "text"}}},
              {"project_id", *o.project.get()}};
}

// Serialising the decoded bytes as a JSON string throws type_error when they are not valid UTF-8,
// and that is turned into a user-facing error.
std::string decoded_text(const ConfigFile& f) {
  std::string text = base64_decode(f.text);
  try {
    (void)Json(text).dump();
  } catch (const Json::type_error&) {
    throw CommandError("Config " + f.name + " is not UTF-8 text once decoded from Base64");
  }
  return text;
}

// The env file is written first, then one configuration per file. An unknown kind from
// config_files or a file with a missing half throws only after the env file and any earlier files
// are already added.
void add_from_env(Invocation& inv, const FromEnvOptions& o) {
  EnvVars env = process_environment();
  auto client = inv.api();
  // Runs before any request, so a variable with nothing after the prefix stops the command before
  // anything is saved.
  EnvVars entries = env_entries(env, *o.env_prefix.get());
  for (const auto& [key, value] : entries) echo(inv.io(), "Found env " + key);
  // With no matching variable, no "envs" configuration is created at all.
  if (!entries.empty()) {
    std::string path = *o.env_path.get();
    Json body = config_body("envs", o, path, env_file_content(entries, *o.env_format.get()));
    // Only the env file takes --uuid, and the file configurations are sent without a uuid.
    body["uuid"] = o.uuid.get().value_or(random_uuid4());
    add_entity(*client, CONFIG_COLLECTION, body);
    echo(inv.io(), "Saved envs to " + path);
  }
  for (const auto& f : config_files(env, *o.cfg_prefix.get())) {
    // A name seen with only TEXT_ or only PATH_ stops the loop here.
    if (!f.has_text || !f.has_path) throw CommandError("Config " + f.name + " doesn't have text or path");
    echo(inv.io(), "Found config " + f.name);
    // Without --base64 the variable's value is stored exactly as given.
    std::string text = o.base64.value_or(false) ? decoded_text(f) : f.text;
    add_entity(*client, CONFIG_COLLECTION, config_body(f.name, o, f.path, text));
    echo(inv.io(), "Saved config to " + f.path);
  }
}

}  // namespace

void add_config_commands(CommandGroup& g) {
  Command& cmd = g.command("add-from-env", "Add configuration from environment variables");
  FromEnvOptions o;
  o.node = cmd.uuid("node", {.required = true});
  o.project = cmd.uuid("-p,--project-id", {.help = "Project ID ofthe config", .required = true});
  o.env_prefix = cmd.text("--env-prefix",
                          {.help = "Prefix used to filter environment variables for envs", .default_value = "RVK_ENV_"});
  o.env_path = cmd.text("--env-path", {.help = "Path to the env file will be saved on the node",
                                       .default_value = "/var/lib/zandrel/app.env"});
  o.env_format = cmd.choice("--env-format", {"env", "json"},
                            {.help = "Format of the env file", .default_value = "env", .show_default = true});
  o.cfg_prefix = cmd.text("--cfg-prefix",
                          {.help = "Prefix used to filter environment variables for configs", .default_value = "RVK_CFG_"});
  o.base64 = cmd.flag("--base64", {.help = "Base64 encode is enabled for configs"});
  o.uuid = cmd.uuid("-u,--uuid", {.help = "Config UUID"});
  cmd.handler([o](Invocation& inv) { add_from_env(inv, o); });

  Command& del = g.command("delete", "Delete configuration from environment variables", {"d"});
  auto uuid = del.uuid("-u,--uuid", {.help = "Config UUID"});
  auto node = del.uuid("-n,--node", {.help = "Delete all configs for the node"});
  del.handler([uuid, node](Invocation& inv) {
    // given() is checked rather than the values, so either option alone is enough.
    if (!uuid.given() && !node.given()) throw UsageError("Either uuid or node must be provided");
    auto client = inv.api();
    // When both options are given, only the single UUID is deleted and the node is ignored.
    if (auto id = uuid.get()) {
      delete_entity(*client, CONFIG_COLLECTION, *id);
      echo(inv.io(), "config " + *id + " deleted");
      return;
    }
    Json all = list_entities(*client, CONFIG_COLLECTION);
    // A listing that is not an array deletes nothing.
    if (!all.is_array()) return;
    for (const auto& config : all) {
      // A record whose target is missing or not an object is skipped. The node is compared as a
      // JSON string, so a numeric or absent node never matches.
      const Json& target = config.value("target", Json::object());
      if (!target.is_object() || target.value("node", Json()) != Json(*node.get())) continue;
      // A record without a uuid sends an empty id to delete_entity.
      std::string id = config.value("uuid", "");
      delete_entity(*client, CONFIG_COLLECTION, id);
      echo(inv.io(), "config " + id + " deleted");
    }
  });
}

}  // namespace zandrel
