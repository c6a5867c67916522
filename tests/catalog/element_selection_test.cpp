// Choosing catalog entries: the best candidate by repository priority and
// version, and the one installed entry of a name.
#include "catalog/element_selection.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "clients/iam_auth.hpp"
#include "repo/errors.hpp"
#include "local_http_server.hpp"
#include "test_support.hpp"
#include "utils/json_fields.hpp"

using testing_support::error_of;

using namespace zandrel;

namespace {

// These references are UUID-shaped, so they are read as repository UUIDs, unlike "web".
const std::string R1 = "11111111-1111-4111-8111-111111111111";
const std::string R2 = "22222222-2222-4222-8222-222222222222";

// The repository and installation_state fields are set only when given, so cases can also cover
// entries that lack them.
Json entry(const std::string& uuid, const std::string& version, const std::string& repo,
           const std::string& status = "AVAILABLE", const std::string& state = "") {
  Json e{{"uuid", uuid}, {"name", "app"}, {"version", version}, {"status", status}};
  if (!repo.empty()) e["repository"] = repo;
  if (!state.empty()) e["installation_state"] = state;
  return e;
}

std::string repo_ref(const std::string& uuid) { return "/v1/repo/repositories/" + uuid; }


}  // namespace

// Entries are ranked first by repository priority, with unknown repositories at 0, then by
// version, and the first listed wins a tie. In the "missing, non-UUID" case, "web" is not a UUID,
// so all three entries have priority 0. Then b wins with 1.2.0 over c with 1.1.0.
TEST(BestCandidate, PriorityFirstThenVersionThenListingOrder) {
  struct Case {
    const char* what;
    Json listed;
    RepoPriorities priorities;
    std::optional<std::string> version;
    std::optional<std::string> exclude;
    std::string expected_uuid;
  };
  const std::string dev = "1.1.0-dev+20250101120000.abcdef12";
  // Development and rc builds take part only when the requested version matches them exactly.
  // exclude removes that uuid before ranking.
  Case cases[] = {
      {"higher priority wins over a higher version",
       Json::array({entry("a", "1.1.0", repo_ref(R1)), entry("b", "1.0.0", repo_ref(R2))}),
       {{R1, 10}, {R2, 20}}, std::nullopt, std::nullopt, "b"},
      {"equal priorities: the higher version",
       Json::array({entry("a", "1.0.0", repo_ref(R1)), entry("b", "1.1.0", repo_ref(R2))}),
       {{R1, 5}, {R2, 5}}, std::nullopt, std::nullopt, "b"},
      {"equal keys: the first listed", Json::array({entry("a", "1.0.0", repo_ref(R1)), entry("b", "1.0.0", repo_ref(R2))}),
       {}, std::nullopt, std::nullopt, "a"},
      {"trailing slashes of the reference are dropped",
       Json::array({entry("a", "2.0.0", repo_ref(R1)), entry("b", "1.0.0", repo_ref(R2) + "//")}),
       {{R2, 1}}, std::nullopt, std::nullopt, "b"},
      {"missing, non-UUID and unknown references compete with 0",
       Json::array({entry("a", "1.0.0", ""), entry("b", "1.2.0", "/v1/repo/repositories/web"),
                    entry("c", "1.1.0", repo_ref(R1))}),
       {{"web", 50}}, std::nullopt, std::nullopt, "b"},
      {"a negative priority loses to a missing one",
       Json::array({entry("a", "2.0.0", repo_ref(R1)), entry("b", "1.0.0", "")}),
       {{R1, -1}}, std::nullopt, std::nullopt, "b"},
      {"development builds only with their exact version",
       Json::array({entry("a", "1.0.0", ""), entry("b", dev, "")}), {}, dev, std::nullopt, "b"},
      {"the filter is a plain text comparison",
       Json::array({entry("a", "1.2.0", ""), entry("b", "1.2", "")}), {}, "1.2", std::nullopt, "b"},
      {"release candidates are not stable",
       Json::array({entry("a", "1.0.0", ""), entry("b", "1.1.0-rc+20250101120000.abcdef12", "")}), {}, std::nullopt,
       std::nullopt, "a"},
      {"the excluded entry never competes",
       Json::array({entry("a", "2.0.0", repo_ref(R1)), entry("b", "1.0.0", repo_ref(R1))}), {}, std::nullopt, "a", "b"},
      {"the same version from another repository",
       Json::array({entry("a", "1.0.0", repo_ref(R1)), entry("b", "1.0.0", repo_ref(R2))}), {{R1, 9}}, std::nullopt,
       "a", "b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text_field(best_candidate(c.listed, c.priorities, "app", c.version, c.exclude), "uuid"), c.expected_uuid)
        << c.what;
}

// An empty listing and one whose only entry is excluded give the same message. The version filter
// is a text comparison, so "1.1.0" does not select the dev build.
TEST(BestCandidate, Refusals) {
  const Json dev_only = Json::array({entry("a", "1.1.0-dev+20250101120000.abcdef12", "")});
  EXPECT_EQ(error_of([] { best_candidate(Json::array(), {}, "app", std::nullopt); }),
            "No elements found with name 'app'");
  EXPECT_EQ(error_of([] { best_candidate(Json::array({entry("a", "1.0.0", "")}), {}, "app", std::nullopt, "a"); }),
            "No elements found with name 'app'");
  EXPECT_EQ(error_of([&] { best_candidate(dev_only, {}, "app", std::nullopt); }),
            "No stable versions found for element 'app'");
  EXPECT_EQ(error_of([&] { best_candidate(dev_only, {}, "app", std::string("1.1.0")); }),
            "No elements found with name 'app' and version '1.1.0'");
  // A version the order cannot read fails, naming it.
  const Json odd = Json::array({entry("a", "banana", ""), entry("b", "1.0.0", "")});
  // The filter leaves only "banana", and reading it as a version fails with an error that names
  // it.
  EXPECT_EQ(error_of([&] { best_candidate(odd, {}, "app", std::string("banana")); }), "Invalid version: 'banana'");
}

// The base version is compared first. For the same base, dev sorts below rc, which sorts below the
// release. Between builds of the same kind, the timestamp decides, even when the later one has the
// lower hash.
TEST(SortKey, BuildsOrderByKindThenTimestamp) {
  auto key = [](const std::string& v) { return get_sort_key(entry("x", v, ""), {}); };
  EXPECT_GT(key("1.0.0-rc+20250102000000.00000000"), key("1.0.0-dev+20250103000000.00000000"));
  EXPECT_LT(key("1.0.0-rc+20250102000000.00000000"), key("1.0.0"));
  EXPECT_GT(key("1.0.0-rc+20250102000001.00000000"), key("1.0.0-rc+20250102000000.ffffffff"));
  EXPECT_LT(key("1.0.0"), key("1.0.1-dev+20250101000000.00000000"));
}

// An entry counts as installed if its status is ACTIVE or IN_PROGRESS, or if its
// installation_state is INSTALLED, even with an ERROR status. NEW, AVAILABLE and NOT_INSTALLED do
// not count. Two installed entries are refused.
TEST(InstalledEntry, StatusOrInstallationState) {
  struct Case {
    Json listed;
    std::string expected;  // uuid, or the error
  } cases[] = {
      {Json::array({entry("a", "1", "", "AVAILABLE"), entry("b", "1", "", "ACTIVE")}), "b"},
      {Json::array({entry("a", "1", "", "IN_PROGRESS"), entry("b", "1", "", "NEW")}), "a"},
      {Json::array({entry("a", "1", "", "AVAILABLE"), entry("b", "1", "", "ERROR", "INSTALLED")}), "b"},
      {Json::array({entry("a", "1", "", "AVAILABLE", "NOT_INSTALLED")}),
       "No installed element found with name 'app'"},
      {Json::array(), "No installed element found with name 'app'"},
      {Json::array({entry("a", "1", "", "ACTIVE"), entry("b", "2", "", "AVAILABLE", "INSTALLED")}),
       "Multiple installed elements found with name 'app'"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = text_field(installed_entry(c.listed, "app"), "uuid");
    } catch (const CatalogError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expected) << c.listed.dump();
  }
}

namespace {

// A catalog of two versions of `app` from two repositories; the repository
// listing answers with `repositories_status`.
struct CatalogServer : testing_support::LocalHttpServer {
  // The element listing is fixed: a is 1.0.0 in R1, and b is 2.0.0 in R2. The repository listing
  // answers with the given HTTP status, giving R1 priority 9.
  explicit CatalogServer(int repositories_status) {
    server.Get("/v1/repo/elements/", [](const httplib::Request&, httplib::Response& res) {
      Json listed = Json::array({entry("a", "1.0.0", repo_ref(R1)), entry("b", "2.0.0", repo_ref(R2))});
      res.set_content(listed.dump(), "application/json");
    });
    server.Get("/v1/repo/repositories/", [repositories_status](const httplib::Request&, httplib::Response& res) {
      res.status = repositories_status;
      res.set_content(Json::array({Json{{"uuid", R1}, {"priority", 9}}}).dump(), "application/json");
    });
    start();
  }
};

// Signing in again is answered with Ctrl-C at the prompt.
class InterruptedSignIn : public Authenticator {
public:
  void authenticate() override { throw Abort(); }
  HttpHeaders get_auth_header() override { return {{"Authorization", "Bearer t"}}; }
};

}  // namespace

// With 200, R1's priority 9 makes a win. With 500, no priorities are read, both entries are at 0,
// and b wins by version. With 401, the client signs in again, and the Abort propagates instead of
// falling back.
TEST(SelectElementByName, UnreadableRepositoriesLeaveTheVersionsToDecideButAnInterruptStops) {
  CatalogServer priorities(200), broken(500), refused(401);
  auto chosen = [](const CatalogServer& server) {
    CollectionBaseClient client(server.url(), nullptr, std::make_shared<InterruptedSignIn>());
    return text_field(select_element_by_name(client, "app", std::nullopt), "uuid");
  };
  EXPECT_EQ(chosen(priorities), "a");  // the higher priority wins over the version
  EXPECT_EQ(chosen(broken), "b");
  EXPECT_THROW(chosen(refused), Abort);
}
