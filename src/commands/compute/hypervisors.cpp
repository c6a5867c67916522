// `compute hypervisors`: the platform's hypervisor records (list, show,
// delete, add, update) and `init`, which prepares this host as one.
#include "clients/collections.hpp"
#include "clients/entities.hpp"
#include "commands/base/add_options.hpp"
#include "commands/base/entity_group.hpp"
#include "commands/compute/compute.hpp"
#include "output/table.hpp"
#include "utils/errors.hpp"
#include "utils/typed_values.hpp"

namespace zandrel {

namespace {

// Table columns, each header mapped to the record field it shows.
FieldsMap hypervisor_fields() {
  return {{"UUID", "uuid"},           {"Name", "name"},          {"Machine type", "machine_type"},
          {"All cores", "all_cores"}, {"Avail cores", "avail_cores"}, {"All ram", "all_ram"},
          {"Avail ram", "avail_ram"}, {"Status", "status"}};
}

// The capacity options that `add` and `update` share; only the given ones
// go into a body.
struct Capacity {
  Opt<long long> avail_cores, avail_ram;
  Opt<double> cores_ratio, ram_ratio;
  Opt<std::string> machine_type;

  // The same five options are declared on both add and update, so they parse alike.
  static Capacity declare(Command& cmd) {
    Capacity c;
    c.avail_cores = cmd.integer("--avail-cores", {.help = "Number of cores available for machines"});
    c.avail_ram = cmd.integer("--avail-ram", {.help = "Amount of RAM available for machines"});
    c.cores_ratio = cmd.number("--cores-ratio", {.help = "Overcommit ratio of the cores"});
    c.ram_ratio = cmd.number("--ram-ratio", {.help = "Overcommit ratio of the RAM"});
    c.machine_type = cmd.choice("-m,--machine-type", {"VM", "HW"}, {.help = "Type of the machines it runs"});
    return c;
  }
  // Only options that were given are written, so an update body carries only changes.
  void fill(Json& body) const {
    if (auto v = avail_cores.get()) body["avail_cores"] = *v;
    if (auto v = avail_ram.get()) body["avail_ram"] = *v;
    if (auto v = cores_ratio.get()) body["cores_ratio"] = *v;
    if (auto v = ram_ratio.get()) body["ram_ratio"] = *v;
    if (auto v = machine_type.get()) body["machine_type"] = *v;  // upper case by the choice
  }
};

void add_hypervisor_commands(CommandGroup& g) {
  Command& add = g.command("add", "Add a new hypervisor", {"a"});
  auto common = common_add_options(add, "hypervisor", "hypervisor");
  auto capacity = Capacity::declare(add);
  auto spec = add.multiple(
      "--driver-spec",
      {.help = "Additional filters to pass to the api. The format is 'key=value'. For example: --driver-spec a=b "
               "--driver-spec e=f"});
  add.handler([common, capacity, spec](Invocation& inv) {
    Json body = common.body();
    // driver_spec is always set on add, even when no --driver-spec was given.
    body["driver_spec"] = convert_input_multiply(spec.all());
    capacity.fill(body);
    add_and_show(inv, HYPERVISOR_COLLECTION, body);
  });

  Command& update = g.command("update", "Update hypervisor", {"u"});
  auto target = update.argument("UUID", {.required = true});
  auto name = update.text("-n,--name", {.help = "Name of the hypervisor"});
  auto description = update.text("-D,--description", {.help = "Description of the hypervisor"});
  auto changes = Capacity::declare(update);
  auto partial = update.multiple(
      "--driver-spec",
      {.help = "Driver Specification. The format is 'key=value'. For example: --driver-spec a=b --driver-spec e=f"});
  auto full = update.multiple("--driver-spec-full",
                              {.help = "Full Driver Specification. The format is 'key=value'. For example: "
                                       "--driver-spec-full a=b --driver-spec-full e=f"});
  update.handler([=](Invocation& inv) {
    // Both forms together are rejected before any request is sent.
    if (partial.given() && full.given())
      throw CommandError("Both --driver-spec and --driver-spec-full are set. Use only one.");
    auto client = inv.api();
    std::string which = *target.get();
    Json body = Json::object();
    if (auto v = name.get()) body["name"] = *v;
    if (auto v = description.get()) body["description"] = *v;
    changes.fill(body);
    // The full form replaces the whole driver_spec with the given pairs.
    if (full.given()) {
      body["driver_spec"] = convert_input_multiply(full.all());
    } else if (partial.given()) {
      // The partial form reads the record first and lays the given keys over its driver_spec; with
      // current a and b, giving b replaces b and keeps a.
      Json current = get_entity(*client, HYPERVISOR_COLLECTION, which);
      // A missing or non-object driver_spec starts the merge from an empty object.
      Json merged = current.is_object() && current.contains("driver_spec") && current["driver_spec"].is_object()
                        ? current["driver_spec"]
                        : Json::object();
      Json given = convert_input_multiply(partial.all());
      for (auto& [k, v] : given.items()) merged[k] = v;
      body["driver_spec"] = merged;
    }
    show_data(inv.io(), update_entity(*client, HYPERVISOR_COLLECTION, which, body));
  });

  // init is added inside the hypervisors group, next to the record commands.
  add_hypervisor_init(g);
}

}  // namespace

void add_hypervisors(CommandGroup& compute) {
  auto& g = create_entity_group(compute, group_spec("hypervisors", "h", "hypervisor", HYPERVISOR_COLLECTION,
                                                    hypervisor_fields()));
  add_hypervisor_commands(g);
}

}  // namespace zandrel
