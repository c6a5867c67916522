// `-o template=` and `-o template-file=` through the binary against the
// realm simulator: the records as the service sent them, in every family
// that prints records, and template errors as one line.
#include <gtest/gtest.h>

#include <algorithm>

#include "realm_test.hpp"

using namespace testing_support;

namespace {

// The seed gives loner a first_name, gives the DNS record a null prio, lists the nodes in the
// order head then tail, and gives "blue" active false; each of these is read by one template
// below.
const char* kSeed = R"(
users:
  - {uuid: a0000000-0000-4000-8000-000000000001, username: admin, password: s3cret, email: admin@example.org}
  - {uuid: a0000000-0000-4000-8000-000000000002, username: loner, password: x, email: loner@example.org,
     first_name: Lone}
records:
  /v1/dns/domains/:
    - {uuid: d0000000-0000-4000-8000-000000000001, name: example.org, project_id: c0000000-0000-4000-8000-000000000001,
       sync_to_ecosystem: false}
  /v1/dns/domains/d0000000-0000-4000-8000-000000000001/records/:
    - {uuid: e0000000-0000-4000-8000-000000000001, name: www, project_id: c0000000-0000-4000-8000-000000000001,
       type: A, ttl: 300, prio: null, disabled: false, record: {kind: A, address: 10.0.0.1}}
  /v1/secret/passwords/:
    - {uuid: f1000000-0000-4000-8000-000000000001, name: db, project_id: c0000000-0000-4000-8000-000000000001}
  /v1/compute/nodes/:
    - {uuid: 10000000-0000-4000-8000-000000000001, name: head, project_id: c0000000-0000-4000-8000-000000000001,
       status: ACTIVE, cores: 2}
    - {uuid: 10000000-0000-4000-8000-000000000002, name: tail, project_id: c0000000-0000-4000-8000-000000000001,
       status: NEW, cores: 4}
  /v1/vs/profiles/:
    - {uuid: a3000000-0000-4000-8000-000000000001, name: blue, project_id: c0000000-0000-4000-8000-000000000001,
       profile_type: GLOBAL, active: false}
)";

// One realm for the suite; the error test resets only the request log, not the records.
class TemplateOutputTest : public RealmTest {
protected:
  static void SetUpTestSuite() { start_realm(kSeed); }
  static void TearDownTestSuite() { stop_realm(); }
};

}  // namespace

TEST_F(TemplateOutputTest, RendersTheRawRecordsOfEveryFamily) {
  struct Case {
    std::vector<std::string> args;
    std::string template_text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Lists bind `items`, in the order the service sent them.
      {{"iam", "users", "list"}, "{% for u in items %}{{ u.username }}{{ '\\n' }}{% endfor %}", "admin\nloner\n"},
      {{"dns", "domains", "list"}, "{{ items|map(attribute='name')|list|tojson }}", "[\"example.org\"]"},
      // Nested values stay values, not their cell text.
      {{"dns", "records", "list", "--domain-uuid", "d0000000-0000-4000-8000-000000000001"},
       "{{ items[0].record.address }} {{ items[0].ttl + 1 }} {{ items[0].prio is none }}", "10.0.0.1 301 True"},
      {{"compute", "nodes", "list"},
       "{% for n in items %}{{ n.name }}={{ n.cores }}{{ ',' if not loop.last }}{% endfor %}", "head=2,tail=4"},
      {{"vs", "profiles", "list"}, "{{ items|length }} {{ items[0].active }}", "1 False"},
      // One record: its keys at the top level and as `item`.
      {{"iam", "users", "show", "loner"}, "{{ username }} {{ item.first_name }} {{ item|tojson|length > 10 }}",
       "loner Lone True"},
      {{"secret", "passwords", "show", "db"}, "{{ name }}/{{ item.uuid }}", "db/f1000000-0000-4000-8000-000000000001"},
      {{"iam", "users", "info", "admin"}, "{{ user.username }} {{ roles|length }}", "admin 0"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    // The whole template is one argument after "template=", braces and spaces included.
    args.insert(args.end(), {"-o", "template=" + c.template_text});
    auto r = admin(args);
    EXPECT_EQ(r.status, 0) << c.args[0] << " " << c.args[1] << ": " << r.out << r.err;
    // The output is compared exactly, so nothing is appended after the rendered text:
    // "head=2,tail=4" has no trailing newline.
    EXPECT_EQ(r.out, c.expected) << c.args[0] << " " << c.args[1];
  }
}

TEST_F(TemplateOutputTest, ReadsTheTemplateFromAFile) {
  write_file(home.path() / "users.j2", "{% for u in items if u.email.endswith('example.org') %}\n{{ u.email }}\n{% endfor %}");
  auto r = admin({"iam", "users", "list", "-o", "template-file=" + (home.path() / "users.j2").string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "\nadmin@example.org\n\nloner@example.org\n");
}

// For list-realms, `item` is the whole realms map from the file, iterated here with items().
TEST_F(TemplateOutputTest, SettingsListsTakeTemplatesToo) {
  write_file(home.path() / ".zandrel" / "zandrelctl.yaml",
             "realms:\n  stand: {endpoint: 'http://127.0.0.1:9', contexts: {admin: {user: admin, password: pw}}}\n");
  auto r = run_zandrel(home.path(), {"settings", "list-realms", "-o",
                                     "template={% for name, realm in item.items() %}{{ name }} "
                                     "{{ realm.endpoint }} {{ realm.contexts.admin.password }}{% endfor %}"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Secrets stay masked unless --show-sensitive is given.
  EXPECT_FALSE(has(r.out, "pw")) << r.out;
  // The line ends after the endpoint and a space because the password is not rendered as "pw".
  EXPECT_TRUE(has(r.out, "stand http://127.0.0.1:9 ")) << r.out;
}

TEST_F(TemplateOutputTest, ATemplateErrorIsOneLineWithTheTemplateAndItsLine) {
  write_file(home.path() / "bad.j2", "fine\n{{ 1 // 0 }}\n");
  struct Case {
    std::string output;
    std::string line;
    bool sends_request;  // a syntax error is found before anything is asked
  };
  // An unclosed for loop and an unknown filter are both reported before any request is sent, with
  // the line number counted from the template text. A missing file is reported as unreadable, also
  // before any request.
  const std::vector<Case> cases = {
      {"template={% for u in items %}", "Error: template:1: ", false},
      {"template=a\n{{ items|nosuchfilter }}", "Error: template:2: ", false},
      {"template-file=" + (home.path() / "bad.j2").string(), "Error: " + (home.path() / "bad.j2").string() + ":2: ",
       true},
      {"template-file=" + (home.path() / "missing.j2").string(), "Error: Cannot read the template file ", false},
  };
  for (const auto& c : cases) {
    // Clears the request log so api_requests reflects only this case.
    sim().reset();
    auto r = admin({"iam", "users", "list", "-o", c.output});
    EXPECT_EQ(r.status, 1) << c.output;
    EXPECT_EQ(r.out.rfind(c.line, 0), 0u) << c.output << " -> " << r.out;
    // The whole output contains exactly one newline, so the error is a single line.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    // The value compared is whether any request was sent at all, not how many.
    EXPECT_EQ(!api_requests().empty(), c.sends_request) << c.output;
  }
  // A misspelt prefix is a usage error that names what -o takes.
  auto typo = admin({"iam", "users", "list", "-o", "templat=x"});
  // Exit status 2 marks a usage error, unlike the status 1 of template errors above.
  EXPECT_EQ(typo.status, 2);
  EXPECT_TRUE(has(typo.err, "'template=...' or 'template-file=...'")) << typo.err;
}

TEST_F(TemplateOutputTest, CompletionAndHelpOfferTheTemplates) {
  RunOptions o;
  // With ZANDREL_COMPLETE=bash the run prints completions instead of executing; after "-o t" it
  // offers the three output forms that start with t, one per line.
  o.env = {{"ZANDREL_COMPLETE", "bash"}};
  auto r = run_zandrel(home.path(), {"iam", "users", "list", "-o", "t"}, o);
  EXPECT_EQ(r.out, "table\ntemplate=\ntemplate-file=\n");
  // Help for a show command lists both template forms with their value names.
  auto help = run_zandrel(home.path(), {"dns", "domains", "show", "--help"});
  EXPECT_TRUE(has(help.out, "template=TEXT")) << help.out;
  EXPECT_TRUE(has(help.out, "template-file=PATH")) << help.out;
}
