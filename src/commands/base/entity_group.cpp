/*
 * Builds the list, show, delete and clear subcommands of one service collection from an
 * EntityGroupSpec. entity_group_command and create_entity_group wrap them in a group whose build
 * step calls add_entity_commands and then a family's extension. Each add_* function declares its
 * options while the command tree is built, and its handler captures the option handles by value
 * and reads them only when invoked. Parent UUID options fill placeholders in the collection path.
 * `list` also takes extra options and an optional post-fetch handler, and prints a table, a
 * watched live table or a template.
 */
#include "commands/base/entity_group.hpp"
#include "commands/base/template_output.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "utils/errors.hpp"
#include "clients/entities.hpp"
#include "output/console.hpp"
#include "output/list_table.hpp"
#include "output/live_display.hpp"
#include "output/prompt.hpp"
#include "template/template_engine.hpp"
#include "utils/text.hpp"
#include "utils/typed_values.hpp"

namespace zandrel {

// Accepts one of TABLE_FORMATS or any value that starts with a template prefix; is_template_output
// later tells the two apart.
Opt<std::string> output_option(Command& cmd) {
  return cmd.choice_or_prefixed("--output,-o", TABLE_FORMATS, {TEMPLATE_PREFIX, TEMPLATE_FILE_PREFIX},
                                {.help = std::string("the output format, defaults to table") + TEMPLATE_OUTPUT_HELP,
                                 .default_value = DEFAULT_TABLE_FORMAT});
}

// A parent named "cluster" gives the required option --cluster-uuid, stored under the key
// cluster_uuid, which is the placeholder name passed to fill_collection.
ParentOptions parent_options(Command& cmd, const std::vector<std::string>& parents) {
  ParentOptions out;
  for (const auto& p : parents) out.emplace_back(p + "_uuid", cmd.uuid("--" + p + "-uuid", {.required = true}));
  return out;
}

// Options without a value are left out, not mapped to empty text.
std::map<std::string, std::string> parent_values(const ParentOptions& opts) {
  std::map<std::string, std::string> values;
  for (const auto& [key, opt] : opts)
    if (auto v = opt.get()) values[key] = *v;
  return values;
}

namespace {

// nullopt (--fields not given) means all fields, which is different from an empty list.
std::optional<std::vector<std::string>> fields_filter(const Opt<std::string>& fields) {
  if (!fields.given()) return std::nullopt;
  return fields.all();
}

// What `list` was asked for.
struct ListOptions {
  std::vector<std::string> filters;  // "key=value"
  std::optional<std::vector<std::string>> fields;
  std::string output;
  bool watch = false;
  double interval = 0.5;  // seconds between refreshes while watching
  std::map<std::string, std::string> placeholders;  // fill the collection path
  OptionValues values;  // parents and extra options, for the post-fetch handler
};

// Checks the interval and the template choice before contacting the service, so a bad option fails
// without a request. Template output either passes the post-fetch handler's result to
// print_template or gives the raw answer text to print_template_text. Otherwise one table is
// printed, or with --watch the same fetch repeats forever.
void list_cmd(Invocation& inv, const EntityGroupSpec& spec, const ListOptions& o) {
  // Values below 0.1 seconds are refused: 0.05 fails and 0.1 passes.
  if (o.interval < 0.1)
    throw UsageError("Invalid value for '--interval': " + float_repr(o.interval) + " is not in the range x>=0.1.");
  std::shared_ptr<const tmpl::Template> tpl;
  if (is_template_output(o.output)) {
    if (o.watch) throw UsageError("--watch shows a table; it does not take a template output.");
    tpl = load_output_template(o.output);
  }
  auto client = inv.api();
  Json query = convert_input_multiply(o.filters);
  const auto& wanted = o.fields;
  // The field names are added to the path; when --fields is absent an empty list is passed.
  std::string collection = add_fields_to_url(fill_collection(spec.entity_collection, o.placeholders),
                                             wanted ? *wanted : std::vector<std::string>{});
  // Builds a new table on each call, so every watch refresh runs the whole query again.
  auto fetch = [&]() {
    if (!spec.post_fetch_handler) {
      // Long lists go straight from the answer's text into rows.
      std::optional<Table> quick;
      // The callback gets the answer text and tries to build the table from it directly. When
      // filter_or_read returns no parsed answer, the callback's table is used; otherwise the
      // parsed answer is filled into a table.
      auto answer = client->filter_or_read(collection, query, [&](std::string& text) {
        quick = table_from_json_text(text, spec.fields_map, wanted);
        return quick.has_value();
      });
      if (!answer) return std::move(*quick);
      return fill_table(*answer, spec.fields_map, wanted);
    }
    // A post-fetch handler needs parsed records, so this path always parses them and passes the
    // parent and extra option values along.
    Json entities = list_entities(*client, collection, query);
    if (spec.post_fetch_handler) entities = spec.post_fetch_handler(std::move(entities), o.values);
    return fill_table(entities, spec.fields_map, wanted);
  };
  if (tpl) {
    if (spec.post_fetch_handler) {
      print_template(inv.io(), *tpl, spec.post_fetch_handler(list_entities(*client, collection, query), o.values));
      return;
    }
    std::string text;
    // Without a handler the raw text is kept, so the template can walk list items one at a time
    // instead of the whole answer being parsed first.
    client->filter_or_read(collection, query, [&](std::string& answer) {
      text = std::move(answer);
      return true;
    });
    print_template_text(inv.io(), *tpl, std::move(text));
    return;
  }
  if (!o.watch) {
    print_table(inv.io(), fetch(), o.output);
    return;
  }
  // Until the user interrupts (Ctrl-C ends the program with its notice).
  LiveDisplay display(inv.io());
  while (true) {
    display.update(render_table(fetch(), inv.io().live_width(), inv.io().out_color));
    // Seconds are converted to milliseconds with truncation: 0.5 gives 500 ms and 0.25 gives 250
    // ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(o.interval * 1000)));
  }
}

void add_list(CommandGroup& group, const EntityGroupSpec& spec) {
  Command& cmd = group.command("list", "List " + spec.entity_name + "s", {"l"});
  auto filters = cmd.multiple("-f,--filters",
                              {.help = "Additional filters to pass to the api. The format is 'key=value'. For example: "
                                       "--f parent=11111111-1111-1111-1111-11111111111 --filters status=NEW"});
  auto fields = cmd.multiple("--fields", {.help = "fields to show, defaults to all, for example: --fields name --fields status"});
  auto output = output_option(cmd);
  auto watch = cmd.flag("-w,--watch", {.help = "Watch the list of " + spec.entity_name + "s"});
  auto interval = cmd.number("--interval", {.help = "Refresh interval in seconds.", .default_value = "0.5"});
  auto parents = parent_options(cmd, spec.parents);
  std::vector<std::pair<std::string, std::function<Json()>>> extras;
  for (const auto& extra : spec.extra_options) extras.emplace_back(extra.key, extra.declare(cmd));

  // The option handles are captured by value; their values are read only when the handler runs,
  // after parsing.
  cmd.handler([spec, filters, fields, output, watch, interval, parents, extras](Invocation& inv) {
    ListOptions o{.filters = filters.all(),
                  .fields = fields_filter(fields),
                  .output = output.value_or(DEFAULT_TABLE_FORMAT),
                  .watch = watch.value_or(false),
                  .interval = interval.value_or(0.5),
                  .placeholders = parent_values(parents)};
    // Parent UUIDs go into values first. An extra option with the same key then replaces its
    // value, and an extra whose value is text also becomes a path placeholder.
    for (const auto& [k, v] : o.placeholders) o.values[k] = v;
    for (const auto& [k, read] : extras) {
      o.values[k] = read();
      if (o.values[k].is_string()) o.placeholders[k] = o.values[k].get<std::string>();
    }
    list_cmd(inv, spec, o);
  });
}

void add_show(CommandGroup& group, const EntityGroupSpec& spec) {
  Command& cmd = group.command("show", "Show " + spec.entity_name, {"get", "g"});
  auto uuid = cmd.argument("uuid", {.required = true, .complete = spec.entity_collection});
  auto output = output_option(cmd);
  auto parents = parent_options(cmd, spec.parents);
  cmd.handler([spec, uuid, output, parents](Invocation& inv) {
    auto client = inv.api();
    std::string format = output.value_or(DEFAULT_TABLE_FORMAT);
    // The template is loaded before the request, so a bad template or an unreadable file fails
    // without contacting the service.
    auto tpl = is_template_output(format) ? load_output_template(format) : nullptr;
    std::string collection = fill_collection(spec.entity_collection, parent_values(parents));
    Json record = get_entity(*client, collection, *uuid.get());
    if (tpl) print_template(inv.io(), *tpl, record);
    else show_data(inv.io(), record, format);
  });
}

void add_delete(CommandGroup& group, const EntityGroupSpec& spec) {
  Command& cmd = group.command("delete", "Delete " + spec.entity_name, {"d"});
  auto uuids = cmd.argument("uuid", {.required = true, .complete = spec.entity_collection}, -1);
  auto yes = cmd.flag("--yes,-y", {.help = "Automatically answer yes for all questions"});
  auto parents = parent_options(cmd, spec.parents);
  // Each UUID is confirmed and deleted on its own. Declining or cancelling the question skips that
  // UUID and moves on to the next; --yes skips every question.
  cmd.handler([spec, uuids, yes, parents](Invocation& inv) {
    auto client = inv.api();
    std::string collection = fill_collection(spec.entity_collection, parent_values(parents));
    for (const auto& uuid : uuids.all()) {
      if (!yes.value_or(false)) {
        bool go = false;
        try {
          go = confirm(inv.io(), "Delete " + spec.entity_name + " " + uuid + "?", true);
        } catch (const Abort&) {
          go = false;
        }
        if (!go) continue;
      }
      delete_entity(*client, collection, uuid);
      echo(inv.io(), spec.entity_name + " " + uuid + " deleted");
    }
  });
}

void add_clear(CommandGroup& group, const EntityGroupSpec& spec) {
  Command& cmd = group.command("clear", "Delete all " + spec.entity_name + "s", {"c"});
  auto yes = cmd.flag("--y,-y", {.help = "Automatically answer yes for all questions"});
  cmd.handler([spec, yes](Invocation& inv) {
    auto client = inv.api();
    // Lists the collection path without filling it. add_entity_commands adds clear only when the
    // spec has no parents. An answer that is not a list deletes nothing.
    Json entities = list_entities(*client, spec.entity_collection);
    if (!entities.is_array()) return;
    for (const auto& entity : entities) {
      std::string uuid = entity.value("uuid", "");
      // The name is shown only when it is text; otherwise the question shows empty parentheses.
      std::string name = entity.contains("name") && entity["name"].is_string() ? entity["name"].get<std::string>() : "";
      if (!yes.value_or(false)) {
        bool go = false;
        try {
          go = confirm(inv.io(), "Delete " + spec.entity_name + " " + uuid + " (" + name + ")?", false);
        } catch (const Abort&) {
          go = false;
        }
        if (!go) continue;
      }
      // Removes records through client->remove directly, while delete goes through delete_entity.
      client->remove(spec.entity_collection, uuid);
      echo(inv.io(), spec.entity_name + " " + uuid + " deleted");
    }
  });
}

}  // namespace

// Sets only the names, the collection, the fields, one alias and the parents; the command flags
// keep their defaults, so clear stays off.
EntityGroupSpec group_spec(const std::string& group, const std::string& alias, const std::string& entity,
                           const char* collection, FieldsMap fields, std::vector<std::string> parents) {
  EntityGroupSpec s;
  s.entity_name = entity;
  s.entity_collection = collection;
  s.fields_map = std::move(fields);
  s.group_name = group;
  s.aliases = {alias};
  s.parents = std::move(parents);
  return s;
}

CommandGroup& create_entity_group(CommandGroup& parent, const EntityGroupSpec& spec) {
  // The cast assumes add_command returns the node built from this is_group spec.
  return static_cast<CommandGroup&>(parent.add_command(entity_group_command(spec)));
}

void add_entity_commands(CommandGroup& group, const EntityGroupSpec& spec) {
  // Invoked alone, the group does nothing.
  group.handler([](Invocation&) {});
  if (spec.add_list_command) add_list(group, spec);
  if (spec.add_show_command) add_show(group, spec);
  if (spec.add_delete_command) add_delete(group, spec);
  // Clearing needs a collection without placeholders.
  if (spec.add_clear_command && spec.parents.empty()) add_clear(group, spec);
}

// An empty group_name becomes entity_name plus "s", so "user" gives "users". The build step adds
// the generic commands before calling extend, so a family's own commands come after them.
CommandSpec entity_group_command(const EntityGroupSpec& spec, GroupBuilder extend) {
  return {.name = spec.group_name.empty() ? spec.entity_name + "s" : spec.group_name,
          .help = spec.help.empty() ? "Manage " + spec.entity_name + "s in the Zandrel installation" : spec.help,
          .aliases = spec.aliases,
          .is_group = true,
          .build = [spec, extend](Command& node) {
            auto& group = static_cast<CommandGroup&>(node);
            add_entity_commands(group, spec);
            if (extend) extend(group);
          }};
}

}  // namespace zandrel
