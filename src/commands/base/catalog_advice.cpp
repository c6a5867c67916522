/*
 * Adds to a catalog error's message the option or command that gets the user past it, chosen by
 * the error's kind.
 */
#include "commands/base/catalog_advice.hpp"

namespace zandrel {

// Other returns the message unchanged; a NotInstalled message gains ". Use install command to
// install the element first.".
std::string with_catalog_advice(const CatalogError& e) {
  std::string text = e.what();
  switch (e.kind()) {
    case CatalogError::Kind::NoStableVersion: return text + ". Use --version to install a development version.";
    case CatalogError::Kind::NotInstalled: return text + ". Use install command to install the element first.";
    case CatalogError::Kind::SeveralInstalled: return text + ". Please specify the UUID of the element to update.";
    case CatalogError::Kind::SyncTimeout:
      return text + " Check `zandrel repo show " + e.subject() + "` for sync errors.";
    case CatalogError::Kind::SeveralRepositories:
      return text + ". Please clean them up manually (`zandrel repo list` / `zandrel repo delete`) before deploying.";
    case CatalogError::Kind::AlreadyInRepository: return text + ". Use --force to reinstall.";
    case CatalogError::Kind::Other: break;
  }
  return text;
}

}  // namespace zandrel
