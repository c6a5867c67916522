// `repo refresh` and `repo upload`: re-reading a repository's storage, and
// handing it one manifest.
#include "commands/repo/repo.hpp"
#include "utils/safe_text.hpp"
#include "catalog/catalog.hpp"

namespace zandrel {

void add_repo_refresh(CommandGroup& repo) {
  Command& refresh = repo.command("refresh", "Refresh repository");
  auto target = refresh.argument("name_or_uuid", {.complete = REPOSITORY_COLLECTION});
  refresh.handler([=](Invocation& inv) {
    auto client = inv.api();
    std::string given = *target.get();
    action_entity(*client, REPOSITORY_COLLECTION, "refresh", resolve_entity_uuid(*client, REPOSITORY_COLLECTION, given));
    const Io& io = inv.io();
    echo_rendered(io, "Repository " + styled(printable(given), Color::Green, false, io.out_color) +
                          " was refreshed successfully");
  });
}

void add_repo_upload(CommandGroup& repo) {
  Command& upload = repo.command("upload", "Upload element to repository");
  auto manifest = upload.path("manifest");
  auto repository =
      upload.text("-r,--repository", {.help = "Repository name or UUID to upload element to", .required = true});
  upload.handler([=](Invocation& inv) {
    auto client = inv.api();
    std::string given = *repository.get();
    do_upload(inv.io(), *client, given, *manifest.get());
  });
}

}  // namespace zandrel
