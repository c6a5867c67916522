// `secret ssh_keys`: one public key placed on many machines at once, found
// through an element, nodes, node sets or the whole realm, with one key
// record per compute target.
#include <filesystem>
#include <map>

#include "clients/collections.hpp"
#include "clients/entities.hpp"
#include "commands/base/add_options.hpp"
#include "commands/base/entity_group.hpp"
#include "commands/secret/secret.hpp"
#include "output/console.hpp"
#include "output/table.hpp"
#include "ssh/key_secrets.hpp"
#include "ssh/targets.hpp"
#include "utils/errors.hpp"
#include "utils/fs.hpp"
#include "utils/text.hpp"

namespace zandrel {

namespace {

struct SshKeyAddOptions {
  Opt<std::string> uuid, project, name, description, element, nodes, node_sets, user, public_key;
  Opt<bool> current_realm;
};

// Far beyond any public key; a device named by mistake is not read whole.
constexpr size_t kMaxPublicKeyBytes = size_t(1) << 20;

// The key itself, or the text of the file it names ("~" for the home).
std::string public_key_text(const std::string& given) {
  std::string path = expand_user(given);
  std::error_code ec;
  std::string text = std::filesystem::is_regular_file(path, ec) ? read_text_file(path, kMaxPublicKeyBytes) : given;
  return trim(text);
}

// Targets in the order met, each once.
class TargetList {
public:
  void add(ComputeTarget t) {
    std::string kind = t.target.value("kind", "");
    std::string key = kind + "_" + t.target.value(kind, "");
    if (seen_.emplace(key, targets_.size()).second) targets_.push_back(std::move(t));
  }
  std::vector<ComputeTarget>& targets() { return targets_; }

private:
  std::map<std::string, size_t> seen_;
  std::vector<ComputeTarget> targets_;
};

std::vector<ComputeTarget> chosen_targets(CollectionBaseClient& client, const SshKeyAddOptions& o) {
  if (o.current_realm.value_or(false)) return get_compute_targets_all(client);
  TargetList list;
  if (auto element = o.element.get())
    for (auto& t : get_compute_targets_from_element(client, get_entity(client, ELEMENT_COLLECTION, *element)))
      list.add(std::move(t));
  for (const auto& node : o.nodes.all()) list.add(node_target(get_entity(client, NODE_COLLECTION, node)));
  for (const auto& set : o.node_sets.all()) list.add(node_set_target(get_entity(client, SET_COLLECTION, set)));
  return std::move(list.targets());
}

void add_ssh_key(Invocation& inv, const SshKeyAddOptions& o) {
  Json record{{"description", *o.description.get()}, {"user", *o.user.get()}};
  if (auto v = o.uuid.get()) record["uuid"] = *v;
  if (auto v = o.name.get()) record["name"] = *v;
  if (auto v = o.public_key.get()) record["target_public_key"] = public_key_text(*v);
  if (!o.current_realm.value_or(false) && !o.element.given() && o.nodes.all().empty() && o.node_sets.all().empty())
    throw CommandError("Either node or node-set or element or current-realm must be specified");

  auto client = inv.api();
  std::vector<ComputeTarget> targets = chosen_targets(*client, o);
  if (targets.empty()) throw CommandError("No nodes and node_sets found");
  std::string project = o.project.get().value_or(targets.front().project_id);
  for (const auto& t : targets) {
    Json key = record;
    std::string uuid = o.uuid.get().value_or(random_uuid4());
    key["uuid"] = uuid;
    key["name"] = o.name.get().value_or("ssh_key_to_" + t.name);
    key["target"] = t.target;
    key["project_id"] = project;
    Json created = add_entity(*client, SSH_KEY_COLLECTION, key);
    echo(inv.io(), "ssh_key " + uuid + " to target " + t.name + " created");
    show_data(inv.io(), created);
  }
}

}  // namespace

void add_ssh_keys(CommandGroup& secret) {
  EntityGroupSpec spec = group_spec("ssh_keys", "s", "ssh_key", SSH_KEY_COLLECTION,
                                    {{"UUID", "uuid"},
                                     {"Project", "project_id"},
                                     {"Name", "name"},
                                     {"Target", "target"},
                                     {"User", "user"},
                                     {"Status", "status"}});
  spec.add_clear_command = true;
  auto& g = create_entity_group(secret, spec);

  Command& add = g.command(
      "add",
      "Add a new ssh_key to the Zandrel installation, examples: `zandrel secret ssh_keys add --node "
      "2cc70850-3df7-4234-b9c1-0e20ed3672c7 --user ubuntu --target_public_key ~/.ssh/id_rsa.pub` or `zandrel secret "
      "ssh_keys add --element dbaas --user ubuntu --target_public_key ~/.ssh/id_rsa.pub`",
      {"a"});
  SshKeyAddOptions o;
  o.uuid = uuid_option(add, "ssh_key");
  o.project = add.uuid("-p,--project-id", {.help = "Name of the project in which to deploy the ssh_key"});
  o.name = add.text("-n,--name", {.help = "Name of the ssh_key"});
  o.description = description_option(add, "ssh_key");
  o.current_realm = add.flag("--current-realm",
                             {.help = "add ssh keys to all current realm nodes and sets. If you want to use another "
                                      "realm, additionally change it by global cli option --realm"});
  o.element = add.text("--element", {.help = "element uuid or name"});
  o.nodes = add.multiple("--node", {.help = "node uuids or names"});
  o.node_sets = add.multiple("--node-set", {.help = "node_set uuids or names"});
  o.user = add.text("--user", {.help = "user name of the ssh_key", .default_value = DEFAULT_SSH_USER});
  o.public_key = add.text("--target_public_key",
                          {.help = "key or path to it, for example: /home/user/.ssh/id_rsa.pub"});
  add.handler([o](Invocation& inv) { add_ssh_key(inv, o); });
}

}  // namespace zandrel
