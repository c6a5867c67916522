// `realms add`: a new realm managed by the ecosystem service.
#include "cli/text_params.hpp"
#include "clients/collections.hpp"
#include "clients/ecosystem.hpp"
#include "clients/entities.hpp"
#include "commands/realms/realms.hpp"
#include "output/prompt.hpp"
#include "output/table.hpp"
#include "utils/fs.hpp"
#include "utils/uuid_text.hpp"

namespace zandrel {

// Registers "realms add". The handler builds a MANAGED realm record and sends it to the ecosystem
// service.
void add_realms_add(CommandGroup& realms) {
  Command& add = realms.command("add", "Add a new ecosystem realm", {"a"});
  auto uuid = add.uuid("-u,--uuid", {.help = "UUID of the realm"});
  // The default means the name always has a value, so it is dereferenced unchecked below.
  auto name = add.text("-n,--name", {.help = "Name of the realm", .default_value = "example_realm"});
  auto password = add.text("--admin-password",
                           {.help = "Password of the realm. If not provided, will be asked interactively"});
  auto cores = add.integer("--node-cores", {.help = ""});
  auto ram = add.integer("--node-ram", {.help = ""});
  auto root_disk = add.integer("--node-root-disk-size", {.help = ""});
  auto image = add.text("--node-image", {.help = "Url of the realm image"});
  auto core_version = add.text("--core-version", {.help = ""});
  // The file must exist and not be a directory; it may also come from the SSH_PUBLIC_KEY
  // environment variable.
  auto key = add.path("--ssh-public-key", {.help = "Path to the ssh public key", .envvar = "SSH_PUBLIC_KEY"},
                      /*must_exist=*/true, /*dir_ok=*/false);
  add.handler([=](Invocation& inv) {
    // Checks the command's values before any client is created or any prompt is shown.
    require_utf8_values(inv.command());
    auto client = get_ecosystem_client(inv.obj().auth_data);
    const std::string realm_name = *name.get();
    // The prompt appears only when the option is absent. A given empty password is sent as is.
    std::string admin_password = password.given() ? *password.get()
                                                  : prompt_hidden(inv.io(), "Enter admin password for realm " + realm_name);
    // kind is always MANAGED, and uuid falls back to a fresh random one.
    Json body{{"uuid", uuid.get().value_or(random_uuid4())},
              {"name", realm_name},
              {"kind", "MANAGED"},
              {"admin_password", admin_password}};
    // Node settings are sent only when given, leaving the rest to the service.
    if (auto v = cores.get()) body["node_cores"] = *v;
    if (auto v = ram.get()) body["node_ram"] = *v;
    if (auto v = root_disk.get()) body["node_root_disk_size"] = *v;
    if (auto v = image.get()) body["node_image"] = *v;
    if (auto v = core_version.get()) body["core_version"] = *v;
    // The file's contents are sent, not its path.
    if (auto v = key.get()) body["ssh_public_key"] = read_text_file(*v);
    show_data(inv.io(), add_entity(*client, ECOSYSTEM_REALM_COLLECTION, body));
  });
}

}  // namespace zandrel
