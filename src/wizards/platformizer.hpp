// The platformizer scenarios: which kind of project, what infrastructure its
// element needs and which CI/CD system it uses. A fresh tree per run.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "wizards/scenario.hpp"

namespace zandrel::wizards {

struct GenericProject : TemplateScenario {
  GenericProject();

protected:
  GenericProject(std::string name, std::string description, std::string tmpl, std::string kind);
};

struct PythonProject : GenericProject {
  PythonProject();
};

struct NodeProjectBase : GenericProject {
  explicit NodeProjectBase(std::string version);
  std::string node_version;
};
struct Node20Project : NodeProjectBase {
  Node20Project() : NodeProjectBase("20") {}
};
struct Node22Project : NodeProjectBase {
  Node22Project() : NodeProjectBase("22") {}
};
struct Node24Project : NodeProjectBase {
  Node24Project() : NodeProjectBase("24") {}
};

struct ManifestPGConstructorScenario : TemplateScenario {
  ManifestPGConstructorScenario();
};

// Picks the manifest template from the PostgreSQL answers when it ends.
struct ManifestConstructorScenario : TemplateScenario {
  ManifestConstructorScenario();
};

struct CICDScenario : TemplateScenario {
  CICDScenario();

protected:
  CICDScenario(std::string name, std::string description, std::string tmpl);
};
struct GitLabScenario : CICDScenario {
  GitLabScenario();
};
struct GitHubScenario : CICDScenario {
  GitHubScenario();
};
struct GitHubAndGitLabScenario : CICDScenario {
  GitHubAndGitLabScenario();
};
struct NoCICDScenario : CICDScenario {
  NoCICDScenario();
};

struct PlatformizerScenario : TemplateScenario {
  PlatformizerScenario();
};

// A fresh root of the tree.
ScenarioPtr make_platformizer_scenario();

// Every action key of a tree with its action, the first of each key, found
// depth first through preset nested scenarios and scenario choices.
std::vector<std::pair<std::string, const Action*>> collect_actions(const ScenarioPtr& root);

}  // namespace zandrel::wizards
