// `ee uninstall` and `ee clear`: one installed entry, or every one but the
// base elements, repeating attempts so that dependants go first.
#include "commands/em/em.hpp"
#include "utils/safe_text.hpp"
#include "output/prompt.hpp"
#include "catalog/element_selection.hpp"
#include "utils/pause.hpp"
#include "utils/text.hpp"
#include "utils/uuid_text.hpp"
#include "commands/base/catalog_advice.hpp"

namespace zandrel {

namespace {

// clear never touches entries with exactly these names.
inline constexpr const char* BASE_ELEMENTS[] = {"core", "ecosystem_realm"};
// Seconds to pause between passes before the catalog is read again.
inline constexpr double CLEAR_PAUSE = 0.2;

void uninstall_cmd(Invocation& inv, const std::string& uuid_or_name, bool yes) {
  const Io& io = inv.io();
  // Asked before anything is looked up.
  if (!yes && !confirm(io, "Delete element " + uuid_or_name + "?", true)) return;
  auto client = inv.api();
  // A valid UUID is fetched directly; otherwise the installed element with that name is used.
  Json entry = is_valid_uuid(uuid_or_name) ? client->get(REPOSITORY_ELEMENT_COLLECTION, uuid_or_name)
                                           : select_current_element_by_name(*client, uuid_or_name);
  action_entity(*client, REPOSITORY_ELEMENT_COLLECTION, "uninstall", text_field(entry, "uuid"));
  // The message uses the entry's name, not the argument that was typed.
  echo_rendered(io, "Element " + styled(printable(text_field(entry, "name")), Color::Green, false, io.out_color) +
                        " was uninstalled successfully");
}

bool is_base_element(const std::string& name) {
  for (const char* base : BASE_ELEMENTS)
    if (name == base) return true;
  return false;
}

// Catalog entries being installed or installed, base elements aside.
std::vector<Json> non_base_installed(CollectionBaseClient& client) {
  std::vector<Json> out;
  Json catalog = client.filter(REPOSITORY_ELEMENT_COLLECTION);
  for (auto& entry : catalog.is_array() ? catalog : Json::array()) {
    std::string status = text_field(entry, "status");
    // Only IN_PROGRESS and ACTIVE entries count, so entries in other states are neither retried
    // nor reported.
    if ((status == "IN_PROGRESS" || status == "ACTIVE") && !is_base_element(text_field(entry, "name")))
      out.push_back(entry);
  }
  return out;
}

}  // namespace

bool clear_elements(Invocation& inv, bool yes) {
  const Io& io = inv.io();
  // The prompt defaults to no here, unlike a single uninstall.
  if (!yes && !confirm(io, "Do you want to uninstall all non-base elements?", false)) return false;
  auto client = inv.api();
  std::vector<Json> remaining = non_base_installed(*client);
  // One attempt more than there are elements: each pass frees at least the
  // elements nothing else depends on.
  const size_t max_attempts = remaining.size() + 1;
  // Stops early once nothing remains; e.g. 3 elements allow 4 passes, and if A needs B, B fails on
  // pass 1 and goes on pass 2.
  for (size_t attempt = 1; attempt <= max_attempts && !remaining.empty(); ++attempt) {
    echo(io, "Uninstall attempt " + std::to_string(attempt) + "/" + std::to_string(max_attempts) + ": " +
         std::to_string(remaining.size()) + " element(s) remaining");
    for (const auto& entry : remaining) {
      echo_rendered(io, "  Uninstalling element " +
                            styled(printable(name_and_version(entry)), Color::Green, false, io.out_color));
      // A failed uninstall does not stop the pass; later elements are still tried.
      try {
        action_entity(*client, REPOSITORY_ELEMENT_COLLECTION, "uninstall", text_field(entry, "uuid"));
      } catch (const Abort&) {
        throw;  // the user stopped at a sign-in prompt
      } catch (const std::exception&) {
        // What stays installed is reported at the end.
      }
    }
    pause_for(CLEAR_PAUSE);
    // The remaining list is read back from the server rather than tracked from successes, so
    // entries that left by any route drop out.
    remaining = non_base_installed(*client);
  }
  if (!remaining.empty()) {
    std::vector<std::string> names;
    for (const auto& entry : remaining) names.push_back(text_field(entry, "name"));
    // Names still installed after the last pass are listed, comma-separated.
    throw CommandError("Failed to uninstall all elements. Remaining: " + join(names, ", "));
  }
  echo(io, "All non-base elements were successfully uninstalled");
  // True when at least one element was found to uninstall; false when none were installed.
  return max_attempts > 1;
}

void add_element_uninstall(CommandGroup& ee) {
  Command& uninstall = ee.command("uninstall", "Uninstall element by UUID or name", {"d", "delete"});
  auto target = uninstall.argument("uuid_or_name", {.required = true, .complete = ELEMENT_COLLECTION});
  auto yes = uninstall.flag("--yes,-y", {.help = YES_HELP});
  uninstall.handler([=](Invocation& inv) {
    advising_on_catalog([&] { uninstall_cmd(inv, *target.get(), yes.value_or(false)); });
  });

  Command& clear = ee.command("clear", "Uninstall all elements, except base");
  auto clear_yes = clear.flag("--y,-y", {.help = YES_HELP});
  clear.handler([=](Invocation& inv) { clear_elements(inv, clear_yes.value_or(false)); });
}

}  // namespace zandrel
