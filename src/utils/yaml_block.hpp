// A quick reader for the common shape of YAML files this program reads and
// writes (the configuration file above all): block mappings and sequences of
// one-line scalars. It gives exactly the tree the full reader gives, or
// nothing when the text uses anything else (anchors, tags, flow collections,
// comments after values, escapes, multi-line scalars, documents markers,
// unusual characters), and the caller then runs the full reader.
#pragma once
#include <optional>
#include <string_view>

#include "utils/json.hpp"

namespace zandrel {

std::optional<Json> yaml_load_block(std::string_view text);

// The full reader alone (libyaml events), which yaml_load falls back to.
Json yaml_load_events(std::string_view text);

}  // namespace zandrel
