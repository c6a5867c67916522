// The catalog's refusals reach the user with the advice of the command line.
#include <gtest/gtest.h>

#include "commands/base/catalog_advice.hpp"

namespace {

using namespace zandrel;
using Kind = CatalogError::Kind;

// Each case throws a CatalogError from the callback and expects advising_on_catalog to let a
// CommandError escape. For Kind::Other the text is the message unchanged. For every other kind it
// is the message followed by that kind's advice sentence. A period is added before the advice
// unless the message already ends with one: the SyncTimeout message ends in "catalog." and gets
// only " Check ...".
TEST(CatalogAdvice, EachKindGetsItsAdvice) {
  struct Case {
    Kind kind;
    // Only the SyncTimeout case sets a subject ("r1"), and it shows up inside the advice as the
    // repository in `zandrel repo show r1`.
    std::string message, subject, expected;
  } cases[] = {
      {Kind::Other, "No elements found with name 'app'", "", "No elements found with name 'app'"},
      {Kind::NoStableVersion, "No stable versions found for element 'app'", "",
       "No stable versions found for element 'app'. Use --version to install a development version."},
      {Kind::NotInstalled, "No installed element found with name 'app'", "",
       "No installed element found with name 'app'. Use install command to install the element first."},
      {Kind::SeveralInstalled, "Multiple installed elements found with name 'app'", "",
       "Multiple installed elements found with name 'app'. Please specify the UUID of the element to update."},
      {Kind::SyncTimeout, "Timed out waiting for element 'core' (1) to become {'AVAILABLE'} in the repository catalog.",
       "r1",
       "Timed out waiting for element 'core' (1) to become {'AVAILABLE'} in the repository catalog. Check `zandrel "
       "repo show r1` for sync errors."},
      {Kind::SeveralRepositories, "Multiple repositories found with name 'twin'", "",
       "Multiple repositories found with name 'twin'. Please clean them up manually (`zandrel repo list` / `zandrel "
       "repo delete`) before deploying."},
      {Kind::AlreadyInRepository, "Element 'core' (1.0.0) already exists in repository", "",
       "Element 'core' (1.0.0) already exists in repository. Use --force to reinstall."},
  };
  for (const auto& c : cases) {
    try {
      advising_on_catalog([&] { throw CatalogError(c.message, c.kind, c.subject); });
      // Reached only when the call returns without throwing, so a refusal that is swallowed fails
      // the test and names its message.
      ADD_FAILURE() << c.message;
    } catch (const CommandError& e) {
      EXPECT_EQ(e.what(), c.expected);
    }
  }
  // Other failures pass unchanged.
  EXPECT_THROW(advising_on_catalog([] { throw ValueError("x"); }), ValueError);
}

}  // namespace
