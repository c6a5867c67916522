// `repo elements`: the realm's catalog of element versions. Development
// builds stay hidden until they are installed, unless --dev asks for them.
#include <algorithm>
#include <regex>

#include "commands/repo/repo.hpp"
#include "utils/uuid_text.hpp"
#include "utils/version_rules.hpp"

namespace zandrel {

namespace {

std::string repository_column(const Json& element) {
  auto it = element.find("repository");
  if (it == element.end() || it->is_null()) return "";
  std::string ref = it->is_string() ? it->get<std::string>() : cell_text(*it);
  std::string tail = ref.size() > 36 ? ref.substr(ref.size() - 36) : ref;
  auto uuid = canonical_uuid(tail);
  return uuid ? *uuid : ref;
}

bool is_release_number(const std::string& version) {
  static const std::regex kRelease(R"(\d+\.\d+\.\d+)");
  return std::regex_match(version, kRelease);
}

// Versions the order can't read sort as 0.
std::strong_ordering version_order(const std::string& a, const std::string& b) {
  auto read = [](const std::string& v) {
    auto parsed = ReleaseVersion::parse(v);
    return parsed ? *parsed : *ReleaseVersion::parse("0");
  };
  return read(a) <=> read(b);
}

Json listed_elements(Json elements, bool dev) {
  std::vector<Json> kept;
  for (auto& e : elements.is_array() ? elements : Json::array()) {
    std::string version = text_field(e, "version"), status = text_field(e, "status");
    bool installed = !status.empty() && status != "NEW" && status != "AVAILABLE";
    if (dev || is_release_number(version) || installed) kept.push_back(e);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Json& a, const Json& b) {
    std::string na = text_field(a, "name"), nb = text_field(b, "name");
    if (na != nb) return na < nb;
    return version_order(text_field(a, "version"), text_field(b, "version")) < 0;
  });
  Json out = Json::array();
  for (auto& e : kept) out.push_back(std::move(e));
  return out;
}

}  // namespace

void add_repo_elements(CommandGroup& repo) {
  EntityGroupSpec spec = group_spec("elements", "e", "repo element", REPOSITORY_ELEMENT_COLLECTION,
                                    {{"UUID", "uuid"},
                                     {"Project", "project_id"},
                                     {"Name", "name"},
                                     {"Version", "version"},
                                     {"Repository", FieldFn(repository_column)},
                                     {"Status", "status"}});
  spec.help = "Manage repo elements";
  spec.add_delete_command = false;
  spec.extra_options.push_back(ExtraOption{"dev", [](Command& list) {
                                             auto dev = list.flag("--dev", {.help = "Show all versions including dev"});
                                             return std::function<Json()>([dev] { return Json(dev.value_or(false)); });
                                           }});
  spec.post_fetch_handler = [](Json elements, const OptionValues& values) {
    auto it = values.find("dev");
    return listed_elements(std::move(elements), it != values.end() && it->second.is_boolean() && it->second.get<bool>());
  };
  create_entity_group(repo, spec);
}

}  // namespace zandrel
