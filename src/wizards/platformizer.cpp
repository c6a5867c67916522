/*
 * Builds the scenario tree for the project wizard. The root asks for a project type, nests a
 * manifest constructor and asks for a CI/CD system; an answer is either a plain value or a child
 * scenario. Project scenarios share the name, author and URL questions from GenericProject's
 * protected constructor and then add their own. The manifest constructor holds a PostgreSQL
 * sub-scenario, and its summary step picks the manifest template from that sub-scenario's answers.
 * The root's summary reads the chosen project's name back out of the tree, and collect_actions
 * walks such a tree to list each action key once.
 */
#include "wizards/platformizer.hpp"

#include <filesystem>
#include <set>

#include "settings/service_addresses.hpp"
#include "utils/text.hpp"

namespace zandrel::wizards {

namespace {

// The directory `init` runs in names the project by default.
ActionValue cwd_name() {
  // A failing current_path gives an empty name instead of an exception, so a default is still
  // produced.
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.filename().string();
}

// The link text and the link target are the same URL.
std::string docs_paragraph() {
  return "For more information about Corvane Core, please visit [" + docs_home_url() + "](" + docs_home_url() + ")";
}

// `kind` is spliced in mid-sentence, so callers pass it ending with a period, as in "for a Python
// backend project.".
std::string project_welcome(const std::string& title, const std::string& kind) {
  return "## " + title +
         "\n\nThis scenario generates Corvane and CI/CD configurations " + kind +
         " After generation, you will get three groups of files:\n\n"
         "- Manifest\n"
         "- Common Corvane configuration files like `corvane.yaml` and manifests\n"
         "- CI/CD configuration\n\n"
         "All files related to the Corvane configuration will be placed in the `corvane` directory. CI/CD "
         "configuration will be placed in the root of the project. \n\n"
         "After generation, you can use the `corvane` command to [build](" +
         dev_guide_build_url() + ") and [deploy](" + dev_guide_deploy_url() + ") the element.\n\n" +
         docs_paragraph();
}

// A boolean question that offers false first and defaults to false. It returns the action so a
// caller can change it further.
Action& yes_no(Scenario& s, const std::string& key, const std::string& prompt, const std::string& description) {
  Action& a = s.add(key, prompt);
  a.default_value = false;
  a.choices = {false, true};
  a.description = description;
  return a;
}

// Returns empty text when the scenario has no action with that key.
std::string answer_text(const Scenario& s, const std::string& key) {
  const Action* a = s.action(key);
  return a ? value_text(a->result) : std::string();
}

}  // namespace

// Delegates to the protected constructor for the shared questions, then sets its own welcome text.
GenericProject::GenericProject()
    : GenericProject("generic_project", "Generic language-agnostic project without a specific runtime or framework",
                     "platformizers.languages.common", "") {
  welcome = project_welcome("Generic project", "for a generic project.");
}

// The fourth parameter is unnamed and not used. Every project kind gets these four questions
// before adding its own.
GenericProject::GenericProject(std::string n, std::string d, std::string tmpl, std::string)
    : TemplateScenario(std::move(n), std::move(d), std::move(tmpl)) {
  // The project name is required. Its default comes from cwd_name through default_fn, not from a
  // fixed value.
  Action& name = add("project_name", "Project name");
  name.required = true;
  name.default_fn = cwd_name;
  add("author_name", "Author name").default_value = std::string("Corvane developer");
  add("author_email", "Author email").default_value = developer_contact_email();
  add("project_url", "Project URL");
}

PythonProject::PythonProject()
    : GenericProject("python", "Python backend project template with Corvane configuration and CI/CD scaffolding",
                     "platformizers.languages.python", "") {
  welcome = project_welcome("Python project", "for a Python backend project.");
  // The answer is one comma-separated string; the csv_list template function can split it.
  add("project_systemd_services", "Project systemd services (comma-separated)").description =
      "List of systemd services that should be managed by the project. Each service should be a valid systemd "
      "service name. For example: `service1,service2,service3`";
  // No default is set here, unlike the yes/no questions, so the choice has no preset answer.
  add("project_python_package_manager", "Python package manager").choices = {std::string("uv"), std::string("pip")};
}

// The version string drives the name, description and template path: "20" gives the scenario
// "node20" with the template platformizers.languages.node20.
NodeProjectBase::NodeProjectBase(std::string version)
    : GenericProject("node" + version,
                     "Node.js " + version + " backend project template with Corvane configuration and CI/CD scaffolding",
                     "platformizers.languages.node" + version, ""),
      node_version(std::move(version)) {
  // The lambda captures this and reads node_version only when called, so the scenario must outlive
  // its welcome function.
  welcome_fn = [this] { return project_welcome("Node.js " + node_version + " project", "for a Node.js " + node_version + " project."); };
  // The three install questions are booleans that default to false.
  yes_no(*this, "project_node_install_redis", "Install Redis",
         "Install Redis as a dependency for the project. This will install Redis and configure it to be managed by "
         "the project. ");
  yes_no(*this, "project_node_install_nginx", "Install Nginx",
         "Install Nginx as a dependency for the project. This will install Nginx and configure it to be managed by "
         "the project. ");
  yes_no(*this, "project_node_install_pm2", "Install PM2",
         "Install PM2 as a dependency for the project. This will install PM2 and configure it to be managed by the "
         "project. ");
  add("project_node_packages", "Project packages (comma-separated)").description =
      "List of packages that should be managed by the project. Each package should be a valid package name. For "
      "example: `package1,package2,package3`";
  // The account that runs the project services; it defaults to "ubuntu".
  Action& user = add("project_node_user", "Project user");
  user.default_value = std::string("ubuntu");
  user.description = "User that will be used to run the project services.";
}

// Uses EMPTY_TEMPLATE, so TemplateEngine renders nothing for it and passes its plain answers to
// the other templates as variables.
ManifestPGConstructorScenario::ManifestPGConstructorScenario()
    : TemplateScenario("manifest_constructor", "Manifest constructor to prepare a manifest for the project",
                       EMPTY_TEMPLATE) {
  auto& enable = add<ConfirmationAction>("enable_pgsql", "The project uses PostgreSQL");
  enable.default_value = false;
  enable.choices = {false, true};
  Action& mode = add("pgsql_usage_mode", "Use the communal PG cluster or create your own");
  mode.default_value = std::string("communal");
  // Each choice text carries a description after its first word. The parent's summary tests only
  // for the "communal" prefix, so the texts and the default must keep that leading word.
  mode.choices = {std::string("communal - The communal PG cluster, other projects can use it"),
                  std::string("own_cluster - Create your own PG cluster")};
  Action& db = add("pgsql_database_name", "PostgreSQL database name");
  db.required = true;
  db.default_fn = cwd_name;
  Action& user = add("pgsql_username", "PostgreSQL username");
  user.required = true;
  user.default_fn = cwd_name;
}

// Starts with an empty template path; summary_fn sets the real one once the answers are in.
ManifestConstructorScenario::ManifestConstructorScenario()
    : TemplateScenario("manifest_constructor", "Manifest constructor to prepare a manifest for the project", "") {
  welcome =
      "## Choose infrastructure requirements\n\nThis group of questions will help you to choose the right "
      "infrastructure requirements for your project and prepare a manifest based on them.\n\n" +
      docs_paragraph();
  Action& desc = add("manifest_description", "Manifest description");
  desc.default_value = std::string();
  desc.description = "**Manifest** is a YAML file that specifies the project's dependencies, infrastructure "
                     "configuration, and other settings. Follow the [developer guide](" +
                     dev_guide_url() + ") for more details.";
  Action& repo = add("repository", "Repository");
  repo.default_value = public_element_repository_url();
  repo.description = "Choose the repository where the elements will be stored. It can be a local or remote "
                     "repository. The public repository is used by default.";
  // The PostgreSQL scenario is preset as the result rather than offered as a choice.
  // collect_actions and the summary below find it through that result.
  add("manifest_constructor_pg", "Manifest PostgreSQL constructor").result =
      ScenarioPtr(std::make_shared<ManifestPGConstructorScenario>());
  // Shows nothing; settles which manifest template renders.
  summary_fn = [this] {
    // With enable_pgsql true, the communal mode picks pgsql_communal and any other mode picks
    // pgsql. Otherwise, or if the sub-scenario or action is missing, it picks stateless. For
    // example, true with "own_cluster - Create your own PG cluster" gives
    // platformizers.manifests.pgsql.
    auto pg = as_scenario(action("manifest_constructor_pg")->result);
    const Action* enable = pg ? pg->action("enable_pgsql") : nullptr;
    if (enable && truthy(enable->result))
      template_path = starts_with(answer_text(*pg, "pgsql_usage_mode"), "communal")
                          ? "platformizers.manifests.pgsql_communal"
                          : "platformizers.manifests.pgsql";
    else
      template_path = "platformizers.manifests.stateless";
    // The empty text means the wizards show no summary panel for this scenario.
    return std::string();
  };
}

// The public constructor makes a CI/CD scenario with no template of its own.
CICDScenario::CICDScenario()
    : CICDScenario("cicd", "CI/CD pipeline configuration scenario for generating project automation workflows",
                   EMPTY_TEMPLATE) {}
CICDScenario::CICDScenario(std::string n, std::string d, std::string tmpl)
    : TemplateScenario(std::move(n), std::move(d), std::move(tmpl)) {}

// Only this CI/CD choice names a template (cicd.gitlab); the other three use EMPTY_TEMPLATE.
GitLabScenario::GitLabScenario()
    : CICDScenario("gitlab", "Generate GitLab CI/CD configuration (pipeline, image, and runner tag settings)",
                   "cicd.gitlab") {
  // Required and with no default, so a value must be given; the template can split it with
  // csv_list.
  Action& inst = add("gitlab_zandrel_installations", "List of installations(comma-separated)");
  inst.required = true;
  inst.description = "List of Zandrel installations (stands) that should be deployed. Each installation should be "
                     "a valid Zandrel installation name. For example: `stage,preprod,prod`";
  Action& tag = add("gitlab_runner_tag", "GitLab runner tag");
  tag.required = true;
  tag.default_value = std::string("corvane");
  // Offers the two deploy modes with no preset answer.
  add("gitlab_deploy_mode", "GitLab deploy mode").choices = {std::string("manual"), std::string("on_success")};
  Action& repo = add("gitlab_templates_repo", "Name of templates repository");
  repo.default_value = std::string("ci-templates");
  repo.description = "Name of the GitLab templates repository. For example: `ci-templates`";
}

GitHubScenario::GitHubScenario()
    : CICDScenario("github", "Generate CI/CD configuration targeting GitHub workflows and conventions",
                   EMPTY_TEMPLATE) {}
GitHubAndGitLabScenario::GitHubAndGitLabScenario()
    : CICDScenario("github+gitlab", "Generate CI/CD configuration for both GitHub and GitLab in a single project",
                   EMPTY_TEMPLATE) {}
NoCICDScenario::NoCICDScenario()
    : CICDScenario("none", "Do not generate CI/CD configuration files for this project", EMPTY_TEMPLATE) {}

PlatformizerScenario::PlatformizerScenario()
    : TemplateScenario("platformizer_scenario", "Platformizer scenario", "platformizers.empty") {
  welcome = "## Choose a platformizer for your project!\n\nTo proceed, please select a project type you are "
            "working on.\n\n" +
            docs_paragraph();
  // Each project kind is a fresh instance owned by this tree; the first choice, the generic
  // project, is the default.
  Action& type = add("project_type", "Choose project type");
  type.choices = {ScenarioPtr(std::make_shared<GenericProject>()), ScenarioPtr(std::make_shared<PythonProject>()),
                  ScenarioPtr(std::make_shared<Node20Project>()), ScenarioPtr(std::make_shared<Node22Project>()),
                  ScenarioPtr(std::make_shared<Node24Project>())};
  type.default_value = type.choices.front();
  // Not a choice: the nested scenario itself is the result.
  add("manifest_constructor", "Manifest constructor").result =
      ScenarioPtr(std::make_shared<ManifestConstructorScenario>());
  Action& cicd = add("ci_cd", "CI/CD configuration");
  // The choices are four fresh scenarios, and GitLab, the first, becomes the default.
  cicd.choices = {ScenarioPtr(std::make_shared<GitLabScenario>()), ScenarioPtr(std::make_shared<GitHubScenario>()),
                  ScenarioPtr(std::make_shared<GitHubAndGitLabScenario>()),
                  ScenarioPtr(std::make_shared<NoCICDScenario>())};
  cicd.default_value = cicd.choices.front();
  // Reads project_name from whichever project scenario is the result. If there is none, the name
  // is empty and the manifest path has an empty file stem.
  summary_fn = [this] {
    auto project = as_scenario(action("project_type")->result);
    std::string name = project ? answer_text(*project, "project_name") : std::string();
    return "## Summary\n\n"
           "- Corvane configuration -> `corvane/corvane.yaml`\n"
           "- Manifest for " + name + " -> `corvane/manifests/" + name + ".yaml.j2`\n"
           "- Image provisioning script -> `corvane/images/install.sh`\n"
           "- Node bootstrap script -> `corvane/images/bootstrap.sh`\n\n"
           "Please check files and adjust them to your needs.\n\n"
           "#### Next steps\n\n"
           "To [build](" + dev_guide_build_url() + ") the element use command\n\n"
           "```shell\n corvane build .\n```\n\n"
           "#### Docs\n\n" + docs_paragraph();
  };
}

ScenarioPtr make_platformizer_scenario() { return std::make_shared<PlatformizerScenario>(); }

// Walks the tree depth first. `seen` stops a scenario reached twice from being walked again, and
// `keys` keeps the first action for each key.
std::vector<std::pair<std::string, const Action*>> collect_actions(const ScenarioPtr& root) {
  std::vector<std::pair<std::string, const Action*>> out;
  std::set<std::string> keys;
  std::set<const Scenario*> seen;
  std::function<void(const ScenarioPtr&)> walk = [&](const ScenarioPtr& s) {
    // Skips null pointers, such as non-scenario choices passed through as_scenario, and scenarios
    // already walked.
    if (!s || !seen.insert(s.get()).second) return;
    for (const auto& [key, action] : s->actions) {
      // When several project kinds define project_name, the first one walked supplies the action.
      if (keys.insert(key).second) out.emplace_back(key, action.get());
      if (auto nested = as_scenario(action->result)) walk(nested);
      // All scenario choices are walked, not only the chosen one, so questions of kinds not picked
      // are listed too.
      if (action->has_scenario_choices())
        for (const auto& c : action->choices) walk(as_scenario(c));
    }
  };
  walk(root);
  return out;
}

}  // namespace zandrel::wizards
