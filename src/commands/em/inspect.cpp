// `ee show`, `ee ips` and `ee ssh`: an installed element with its
// resources, imports and exports, the addresses of its nodes, and a shell on
// its machines through an SSH key registered in the secret service.
#include "commands/em/em.hpp"
#include "utils/command_args.hpp"
#include "utils/safe_text.hpp"
#include "output/prompt.hpp"
#include "output/selector.hpp"
#include "ssh/key_secrets.hpp"
#include "ssh/keys.hpp"
#include "ssh/session.hpp"
#include "ssh/targets.hpp"
#include "utils/fs.hpp"
#include "utils/text.hpp"

namespace zandrel {

namespace {

// Same as `resource_columns()` without the creation and update times.
const FieldsMap kResourceColumns = {
    {"UUID", "uuid"}, {"Name", "name"}, {"Kind", "kind"}, {"Full hash", "full_hash"}, {"Status", "status"}};
const FieldsMap kLinkColumns = {{"UUID", "uuid"}, {"Name", "name"}, {"Kind", "kind"}, {"Link", "link"}};

// Lists the element's `imports` or `exports` below the element collection. Anything other than an
// array becomes an empty array, so the table prints with no rows.
Json element_links(CollectionBaseClient& client, const std::string& element_uuid, const char* leaf) {
  Json list = client.filter(std::string(ELEMENT_COLLECTION) + element_uuid + "/" + leaf + "/");
  return list.is_array() ? list : Json::array();
}

std::string node_address(const Json& node) {
  // Only the first address of the node is used. `no address` is shown when the list is empty or
  // its first entry is unset.
  auto ips = node_target(node).ips;
  return ips.empty() || !ips[0] ? "no address" : *ips[0];
}

// The key pair an `ee ssh` uses: the given public key (and its private key
// when known), or a permanent pair in ~/.ssh.
struct SessionKeys {
  std::string name;
  std::string public_key;
  std::filesystem::path public_key_path;
  std::optional<std::filesystem::path> private_key;
};

// With a public key path, the key is read (at most 1 << 20 bytes) and trimmed, and its name is the
// file name up to the first dot: `id_rsa.pub` gives `id_rsa`. Without a private key path, every
// `.pub` is removed from the path. The result is used only if it is a regular file; `error_code`
// keeps a failed check from throwing. Without a public key, a new permanent pair with a random
// name is generated, and a given private key path overrides the generated one.
SessionKeys session_keys(const std::optional<std::string>& public_key_path,
                         const std::optional<std::string>& private_key_path) {
  namespace fs = std::filesystem;
  SessionKeys keys;
  if (public_key_path) {
    fs::path pub = *public_key_path;
    keys.public_key = trim(read_text_file(pub, 1 << 20));
    keys.public_key_path = pub;
    std::string file = pub.filename().string();
    keys.name = file.substr(0, file.find('.'));
    if (private_key_path) {
      keys.private_key = fs::path(*private_key_path);
    } else {
      std::string guess = pub.string();
      for (size_t at; (at = guess.find(".pub")) != std::string::npos;) guess.erase(at, 4);
      std::error_code ec;
      if (fs::is_regular_file(guess, ec)) keys.private_key = fs::path(guess);
    }
    return keys;
  }
  SshKeyFiles files = generate_keys(generate_random_ssh_key_name(), /*permanent=*/true);
  keys.name = files.name();
  keys.public_key = files.public_key_text();
  keys.public_key_path = files.public_key();
  keys.private_key = private_key_path ? fs::path(*private_key_path) : files.private_key();
  return keys;
}

// `em elements ssh`: keys registered for one machine of the element, then a
// session on each of its addresses.
struct ElementSshOptions {
  std::string name, login;
  std::optional<std::string> public_key, private_key;
  bool yes = false;
};

// Checks the login name, then lists the element's compute targets. With more than one target the
// user picks one, and cancelling ends the command quietly. The key is registered for that one
// target and the command waits until registration completes. Then each address gets its own
// session. Addresses that are unset are skipped with a warning, and without `yes` each session
// must be confirmed.
void element_ssh_cmd(Invocation& inv, const ElementSshOptions& o) {
  auto client = inv.api();
  Io& io = inv.io();
  const std::string& login = o.login;
  require_user_name(login);
  Json element = get_entity(*client, ELEMENT_COLLECTION, o.name);
  auto targets = get_compute_targets_from_element(*client, element);
  size_t chosen = 0;
  if (targets.size() > 1) {
    std::vector<std::string> uuids;
    for (const auto& t : targets) uuids.push_back(t.uuid.value_or(""));
    auto pick = select_one("Select target uuid for ssh", uuids, {.io = {io.in, io.out}});
    if (!pick) return;
    chosen = *pick;
  }
  const ComputeTarget& target = targets[chosen];
  check_destinations(login, {target});
  SessionKeys keys = session_keys(o.public_key, o.private_key);
  std::vector<Json> registered{register_ssh_key(*client, target, keys.name, keys.public_key, login)};
  wait_for_ssh_keys(*client, registered);
  for (const auto& ip : target.ips) {
    if (!ip) {
      secho(io, "A machine of " + target.name + " has no address; skipped", Color::Yellow);
      continue;
    }
    if (!o.yes && !confirm(io, "Do you want ssh to " + *ip + "?", std::nullopt)) continue;
    if (keys.private_key) {
      echo_rendered(io, "Your private key is " +
                            styled(printable(keys.private_key->string()), Color::Green, false, io.out_color));
      echo_rendered(io, "Your public key is " +
                            styled(printable(keys.public_key_path.string()), Color::Green, false, io.out_color));
    }
    // Pending output is flushed before ssh takes over the terminal, so the key paths appear before
    // the session starts.
    std::fflush(io.out);
    int status = open_ssh_session(login, *ip, keys.private_key);
    // A failed session is reported, and the loop moves on to the next address instead of stopping.
    if (status != 0) secho(io, "ssh to " + *ip + " ended with status " + std::to_string(status), Color::Yellow);
  }
}

}  // namespace

void add_element_inspect(CommandGroup& ee) {
  // `show` also answers to `get` and `g`.
  Command& show = ee.command("show", "Show element general information", {"get", "g"});
  auto show_name = show.argument("name", {.required = true, .complete = ELEMENT_COLLECTION});
  show.handler([=](Invocation& inv) {
    auto client = inv.api();
    Io& io = inv.io();
    Json element = get_entity(*client, ELEMENT_COLLECTION, *show_name.get());
    show_data(io, element);
    const std::string uuid = text_field(element, "uuid");
    echo(io, "Resources:");
    print_table(io, fill_table(element_resources(*client, uuid), kResourceColumns));
    echo(io, "Imports:");
    print_table(io, fill_table(element_links(*client, uuid, "imports"), kLinkColumns));
    echo(io, "Exports:");
    print_table(io, fill_table(element_links(*client, uuid, "exports"), kLinkColumns));
  });

  Command& ips = ee.command("ips", "Show element ips");
  auto ips_name = ips.argument("name", {.required = true, .complete = ELEMENT_COLLECTION});
  ips.handler([=](Invocation& inv) {
    auto client = inv.api();
    Json element = get_entity(*client, ELEMENT_COLLECTION, *ips_name.get());
    Json nodes = element_resources(*client, text_field(element, "uuid"), NODES_RESOURCE_KIND);
    // An element with no node resources is an error. With exactly one node, only its bare address
    // is printed. With several nodes, each line pairs a name with an address.
    if (nodes.empty()) throw ZandrelException("No nodes found for element " + text_field(element, "name"));
    if (nodes.size() == 1) {
      echo(inv.io(), node_address(client->get(NODE_COLLECTION, uuid_from_ref(text_field(nodes[0], "uuid")))));
      return;
    }
    for (const auto& resource : nodes) {
      Json node = client->get(NODE_COLLECTION, uuid_from_ref(text_field(resource, "uuid")));
      echo(inv.io(), "Name: " + text_field(node, "name") + ", IP: " + node_address(node));
    }
  });

  Command& ssh = ee.command("ssh", "Open ssh sessions on the machines of an element");
  auto ssh_name = ssh.argument("name", {.required = true, .complete = ELEMENT_COLLECTION});
  auto user = ssh.text("--user", {.help = "ssh user name"});
  auto public_key = ssh.path("-i,--public-key", {.help = "key or path to it, for example: /home/user/.ssh/id_rsa.pub"},
                             /*must_exist=*/true, /*dir_ok=*/false);
  auto private_key = ssh.path("-p,--private-key", {.help = "path to the private key of the public key"},
                              /*must_exist=*/true, /*dir_ok=*/false);
  // The short `-y` and the long spelling `--y` both set the same flag.
  auto yes = ssh.flag("--y,-y", {.help = YES_HELP});
  ssh.handler([=](Invocation& inv) {
    element_ssh_cmd(inv, {.name = *ssh_name.get(),
                          .login = user.get().value_or(DEFAULT_SSH_USER),
                          .public_key = public_key.get(),
                          .private_key = private_key.get(),
                          .yes = yes.value_or(false)});
  });
}

}  // namespace zandrel
