// `ee install` and `ee update`: choosing a catalog entry (by UUID, by name
// among the repositories' offers, or from a local manifest file sent
// through the long-lived upload repository) and invoking its action.
#include <algorithm>
#include "utils/safe_text.hpp"
#include <filesystem>
#include <set>

#include "commands/em/em.hpp"
#include "output/prompt.hpp"
#include "output/selector.hpp"
#include "catalog/catalog.hpp"
#include "catalog/element_selection.hpp"
#include "utils/uuid_text.hpp"
#include "commands/base/catalog_advice.hpp"

namespace zandrel {

namespace {

// The upload repository is found or created under this fixed name, so every manifest upload from
// any run goes through the same repository.
inline constexpr const char* UPLOAD_REPO_NAME = "zandrel-upload-repo";
inline constexpr long long UPLOAD_REPO_PRIORITY = 4096;
inline constexpr const char* UPLOAD_SYNC_MODE = "copy";
// Default for --project-id; it is both the option's default and the value_or fallback in
// install_options, so args.project_id always holds a UUID string.
inline constexpr const char* NIL_PROJECT = "00000000-0000-0000-0000-000000000000";
// Seconds; it matches the "600.0" default text given to --timeout, so parsed and fallback values
// agree.
inline constexpr double DEFAULT_WAIT = 600.0;

// Filled fresh for each run by the closure that install_options returns; install and update share
// it.
struct InstallArgs {
  std::optional<std::string> target;  // UUID, name or manifest path
  std::optional<std::string> version;
  std::string project_id;
  double timeout = DEFAULT_WAIT;
  // Only update registers --yes; install always leaves this false.
  bool yes = false;
};

// An existing regular file is taken as a manifest; the error_code overload turns a missing or
// unreadable path into false instead of an exception, so names and UUIDs fall through to catalog
// lookup, and a local file whose name matches an element's name wins.
bool is_manifest_file(const std::string& arg) {
  std::error_code ec;
  return std::filesystem::is_regular_file(arg, ec);
}

// The element name picked from the catalog's names; nothing when the user
// cancels.
std::optional<std::string> choose_element_name(const Io& io, CollectionBaseClient& client, const std::string& title) {
  // The set drops repeated names (one per version of an element) and sorts them, so the menu lists
  // each name once, in order.
  std::set<std::string> distinct;
  Json catalog = client.filter(REPOSITORY_ELEMENT_COLLECTION);
  // A reply that is not an array counts as empty, which ends in the "No elements" error below.
  for (const auto& entry : catalog.is_array() ? catalog : Json::array()) {
    std::string name = text_field(entry, "name");
    if (!name.empty()) distinct.insert(name);
  }
  if (distinct.empty()) throw CommandError("No elements found in the catalog");
  std::vector<std::string> names(distinct.begin(), distinct.end());
  // select_one gives an index into names, or nothing when the user cancels.
  auto chosen = select_one(title, names, {.io = {io.in, io.out}});
  if (!chosen) return std::nullopt;
  return names[*chosen];
}

// The argument, else the name chosen from the menu; nothing (after saying
// so) when the user cancels.
std::optional<std::string> target_or_choice(const Io& io, CollectionBaseClient& client, const InstallArgs& args,
                                            const std::string& title) {
  // An explicit argument skips the catalog fetch and the menu entirely.
  if (args.target) return args.target;
  auto chosen = choose_element_name(io, client, title);
  if (!chosen) echo(io, "No element selected, aborting");
  return chosen;
}

// Sends the manifest through the upload repository and waits until the
// catalog offers it; returns that catalog entry.
Json upload_and_wait(const Io& io, CollectionBaseClient& client, const std::string& path, const UploadManifest& manifest,
                     const InstallArgs& args) {
  // The repository record is needed for its uuid, which scopes the wait below; the project id
  // matters only if the repository has to be created.
  Json repository = ensure_repository(client, UPLOAD_REPO_NAME, Json{{"kind", "database"}}, args.project_id,
                                      UPLOAD_REPO_PRIORITY, UPLOAD_SYNC_MODE);
  // Uploading comes after ensure_repository, because the upload addresses the repository by name.
  do_upload(io, client, UPLOAD_REPO_NAME, path);
  echo(io, "Waiting for " + manifest.name + " (" + manifest.version + ") to become AVAILABLE...");
  // Blocks until an entry with the manifest's name and version reaches AVAILABLE, or args.timeout
  // seconds pass; the returned entry's uuid is what install or upgrade acts on.
  return wait_for_repo_element(client, text_field(repository, "uuid"), manifest.name, manifest.version, {"AVAILABLE"},
                               args.timeout);
}

void install_action(const Io& io, CollectionBaseClient& client, const Json& entry, const std::string& installed_name) {
  // The action targets the catalog entry's uuid; installed_name is used only in the message.
  action_entity(client, REPOSITORY_ELEMENT_COLLECTION, "install", text_field(entry, "uuid"));
  echo_rendered(io, "Element " + styled(printable(installed_name), Color::Green, false, io.out_color) +
                        " was installed successfully");
}

void upgrade_action(const Io& io, CollectionBaseClient& client, const Json& current, const std::string& target_uuid,
                    const std::string& installed_name) {
  // The upgrade runs on the installed entry, and the uuid of the version to move to goes in the
  // body as "target".
  action_entity(client, REPOSITORY_ELEMENT_COLLECTION, "upgrade", text_field(current, "uuid"), true,
                Json{{"target", target_uuid}});
  echo_rendered(io, "Element " + styled(printable(installed_name), Color::Green, false, io.out_color) +
                        " was updated successfully");
}

void install_cmd(Invocation& inv, const InstallArgs& args) {
  const Io& io = inv.io();
  auto client = inv.api();
  auto given = target_or_choice(io, *client, args, "Select element to install");
  if (!given) return;
  const std::string& target = *given;

  // Manifest path: upload, wait, then install the uploaded entry; the label comes from the
  // manifest, since the manifest already gives the name and version.
  if (is_manifest_file(target)) {
    UploadManifest manifest = read_upload_manifest(target);
    Json entry = upload_and_wait(io, *client, target, manifest, args);
    install_action(io, *client, entry, manifest.name + " (" + manifest.version + ")");
    return;
  }
  // A valid UUID is fetched directly; anything else is resolved by name, pinned to --version when
  // it is given.
  Json entry = is_valid_uuid(target) ? client->get(REPOSITORY_ELEMENT_COLLECTION, target)
                                     : select_element_by_name(*client, target, args.version);
  install_action(io, *client, entry, name_and_version(entry));
}

// Unless `yes`, asks "Update {name} ({from} -> {to})?"; false when the
// answer is not yes.
bool confirm_update(const Io& io, const InstallArgs& args, const std::string& name, const std::string& change) {
  // With --yes the prompt is never shown; the prompt's default answer is yes.
  return args.yes || confirm(io, "Update " + name + " (" + change + ")?", true);
}

void update_cmd(Invocation& inv, const InstallArgs& args) {
  const Io& io = inv.io();
  auto client = inv.api();
  auto given = target_or_choice(io, *client, args, "Select element to update");
  if (!given) return;
  const std::string& target = *given;

  if (is_manifest_file(target)) {
    UploadManifest manifest = read_upload_manifest(target);
    // The installed element is looked up before uploading, so a missing installation fails before
    // anything is sent.
    Json current = select_current_element_by_name(*client, manifest.name);
    std::string change = text_field(current, "version") + " -> " + manifest.version;
    // Confirmation comes before upload_and_wait, so declining leaves the upload repository
    // untouched.
    if (!confirm_update(io, args, manifest.name, change)) return;
    Json uploaded = upload_and_wait(io, *client, target, manifest, args);
    // The label shows the move, e.g. installed 1.0 and manifest 1.1 give "name (1.0 -> 1.1)".
    upgrade_action(io, *client, current, text_field(uploaded, "uuid"), manifest.name + " (" + change + ")");
    return;
  }
  // The current entry is found by UUID, or else among installed elements by name.
  Json current = is_valid_uuid(target) ? client->get(REPOSITORY_ELEMENT_COLLECTION, target)
                                       : select_current_element_by_name(*client, target);
  std::string name = text_field(current, "name");
  // Chooses the version to move to from the offers with the current entry's name, honouring
  // --version, and also passes the current entry's uuid to the selection.
  Json chosen = select_element_by_name(*client, name, args.version, text_field(current, "uuid"));
  // Both versions are read before asking, so the prompt can show e.g. "1.0 -> 1.2".
  std::string change = text_field(current, "version") + " -> " + text_field(chosen, "version");
  if (!confirm_update(io, args, name, change)) return;
  upgrade_action(io, *client, current, text_field(chosen, "uuid"), name + " (" + change + ")");
}

// The options `install` and `update` share; `with_yes` adds `--yes`.
std::function<InstallArgs()> install_options(Command& cmd, bool with_yes) {
  // Optional, so that leaving it out opens the selection menu.
  auto target = cmd.argument("uuid_or_name_or_path", {.required = false});
  auto version = cmd.text("-v,--version", {.help = "version of the element"});
  auto project = cmd.uuid("-p,--project-id", {.help = "Project UUID, required only if the upload repository doesn't "
                                                      "exist yet",
                                              .default_value = NIL_PROJECT});
  auto timeout = cmd.number("--timeout", {.help = "Seconds to wait for repository upload and element sync to complete",
                                          .default_value = "600.0",
                                          .show_default = true});
  Opt<bool> yes;
  // For install, yes stays unset and with_yes keeps args.yes false.
  if (with_yes) yes = cmd.flag("--yes,-y", {.help = YES_HELP});
  // Values are read when the closure runs inside the handler, after parsing; the by-value capture
  // keeps the option handles alive after this function returns.
  return [=] {
    InstallArgs args;
    args.target = target.get();
    args.version = version.get();
    // The value_or fallbacks repeat the option defaults.
    args.project_id = project.value_or(NIL_PROJECT);
    args.timeout = timeout.value_or(DEFAULT_WAIT);
    args.yes = with_yes && yes.value_or(false);
    return args;
  };
}

}  // namespace

void add_element_install(CommandGroup& ee) {
  Command& install = ee.command("install", "Install element", {"i", "add"});
  auto install_args = install_options(install, false);
  // Arguments are built at call time, and the command runs inside advising_on_catalog.
  install.handler([=](Invocation& inv) { advising_on_catalog([&] { install_cmd(inv, install_args()); }); });

  Command& update = ee.command("update", "Update element", {"u"});
  auto update_args = install_options(update, true);
  update.handler([=](Invocation& inv) { advising_on_catalog([&] { update_cmd(inv, update_args()); }); });
}

}  // namespace zandrel
