// `dns records`: typed records of one domain, their data written as
// key=value pairs.
#include "clients/collections.hpp"
#include "clients/entities.hpp"
#include "commands/base/add_options.hpp"
#include "commands/base/entity_group.hpp"
#include "commands/dns/dns.hpp"
#include "output/table.hpp"
#include "utils/text.hpp"
#include "utils/typed_values.hpp"

namespace zandrel {

namespace {

// The choices for --record-type.
const std::vector<std::string> kRecordTypes = {"A", "NS", "SOA", "TXT"};

struct RecordOptions {
  Opt<std::string> type;
  Opt<long long> ttl, prio;
  Opt<bool> disabled;
  Opt<std::string> pairs, domain;
};

// With adding set, a type is required and ttl defaults to 3600. Update gets neither, so options
// left out stay out of its body.
RecordOptions record_options(Command& cmd, bool adding) {
  RecordOptions o;
  o.type = cmd.choice("--record-type", kRecordTypes, {.required = adding});
  o.ttl = cmd.integer("--ttl", {.default_value = adding ? std::optional<std::string>("3600") : std::nullopt});
  o.prio = cmd.integer("--prio");
  o.disabled = cmd.flag("--disabled");
  o.pairs = cmd.multiple("--record");
  // Fills a path segment, so it must be a UUID like the parent option of
  // the generic commands.
  o.domain = cmd.uuid("-d,--domain-uuid", {.required = true});
  return o;
}

// Fills the domain UUID into the record collection's path, which is why both add and update
// require -d.
std::string records_of(const RecordOptions& o) { return fill_collection(RECORD_COLLECTION, {{"domain_uuid", *o.domain.get()}}); }

}  // namespace

void add_records(CommandGroup& dns) {
  auto& g = create_entity_group(dns, group_spec("records", "r", "record", RECORD_COLLECTION,
                                                {{"UUID", "uuid"},
                                                 {"Project", "project_id"},
                                                 {"Name", "name"},
                                                 {"Type", "type"},
                                                 {"TTL", "ttl"},
                                                 {"Record", "record"},
                                                 {"Disabled", "disabled"}},
                                                {"domain"}));

  Command& add = g.command("add", "Add a new record", {"a"});
  auto uuid = uuid_option(add, "record");
  auto project = add.uuid("-p,--project-id",
                          {.help = "UUID of the project in which to deploy the record", .required = true});
  auto o = record_options(add, true);
  add.handler([=](Invocation& inv) {
    // The --record key=value pairs become the record's data object.
    Json data = convert_input_multiply(o.pairs.all());
    std::string type = to_upper(*o.type.get());
    // kind defaults to the uppercased type, and an explicit kind pair is kept.
    if (!data.contains("kind")) data["kind"] = type;
    auto prio = o.prio.get();
    Json body{{"uuid", uuid.get().value_or(random_uuid4())},
              {"project_id", *project.get()},
              {"type", type},
              {"ttl", *o.ttl.get()},
              {"prio", prio ? Json(*prio) : Json(nullptr)},
              {"disabled", o.disabled.value_or(false)},
              {"record", data}};
    add_and_show(inv, records_of(o), body);
  });

  Command& update = g.command("update", "Update record", {"u"});
  auto target = update.argument("uuid", {.required = true});
  auto u = record_options(update, false);
  update.handler([=](Invocation& inv) {
    Json data = convert_input_multiply(u.pairs.all());
    Json body = Json::object();
    if (auto t = u.type.get()) body["record_type"] = to_upper(*t);
    if (auto v = u.ttl.get()) body["ttl"] = *v;
    if (auto v = u.prio.get()) body["prio"] = *v;
    // Like the domain's sync flag, this can only set disabled to true.
    if (u.disabled.value_or(false)) body["disabled"] = true;
    // The data is sent only when at least one --record pair was given, so other updates leave the
    // record data alone.
    if (!u.pairs.all().empty()) body["record"] = data;
    auto client = inv.api();
    show_data(inv.io(), update_entity(*client, records_of(u), *target.get(), body));
  });
}

}  // namespace zandrel
