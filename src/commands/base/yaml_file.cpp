/*
 * Reads a YAML file into JSON, and writes JSON to a stream as YAML text.
 */
#include "commands/base/yaml_file.hpp"

#include "utils/fs.hpp"
#include "utils/yaml.hpp"

namespace zandrel {

Json load_yaml(const std::filesystem::path& path) { return yaml_load(read_text_file(path)); }

void dump_yaml(const Json& document, std::ostream& out) { out << yaml_dump(document); }

}  // namespace zandrel
