// Project templates: every answered scenario that names a template
// directory contributes that directory's files, rendered with the answers
// of the whole tree, to the project directory.
#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "wizards/scenario.hpp"
#include "template/template_engine.hpp"

namespace zandrel::wizards {

inline constexpr const char* FUNCTIONS_SECTION = "functions";

// The functions templates reach through `functions`: now([zone]),
// csv_list(value[, separator]), and the escaping of answers for the file
// they are written into: yaml(value[, template]) and shell(value). A fresh
// copy on every call.
tmpl::Value get_template_functions();

// The templates folder among the program's data files.
std::filesystem::path templates_root();

// One scenario to render: its own answers and a private copy of its template
// directory.
class TemplateSetting {
public:
  explicit TemplateSetting(const TemplateScenario& scenario);

  std::string name;
  std::string version;  // always empty
  std::filesystem::path path;
  std::vector<std::pair<std::string, ActionValue>> settings_variables;

  // The answers plus `functions`.
  tmpl::Value settings_vars() const;
  // The template directory and everything in it: each directory, then its
  // files, then its subdirectories.
  std::vector<std::filesystem::path> template_files() const;
};

// A file that exists where a template would write, without force.
class TemplateConflictError : public ScenarioException {
public:
  using ScenarioException::ScenarioException;
};

class TemplateEngine : public AbstractEngine {
public:
  TemplateEngine(const ScenarioPtr& template_scenario, const std::filesystem::path& target_path, bool force = false);
  void run() override;

  const std::vector<TemplateSetting>& settings() const { return settings_; }
  // Instead of writing, run() hands each file it would write to `plan`
  // (after the same checks, so a conflict still fails).
  void set_plan(std::function<void(const std::filesystem::path&)> plan) { plan_ = std::move(plan); }

private:
  std::vector<TemplateSetting> settings_;
  // Answers of scenarios that render no files of their own (such as the
  // PostgreSQL names): their templates' neighbours still need them.
  std::vector<std::pair<std::string, ActionValue>> other_answers_;
  std::filesystem::path target_;
  bool force_;
  std::function<void(const std::filesystem::path&)> plan_;
};

}  // namespace zandrel::wizards
