// Text values that must be UTF-8 before they reach a file or a request.
#include "cli/text_params.hpp"

#include <algorithm>

#include "utils/errors.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace zandrel {

namespace {

// How the usage errors name a parameter: its long option, or an argument
// in capitals.
std::string param_name(const OptionState& st) {
  if (st.shown.positional) return to_upper(st.shown.names.empty() ? std::string() : st.shown.names.front());
  std::string best;
  for (const auto& n : st.shown.names)
    if (n.size() > best.size()) best = n;
  return best;
}

}  // namespace

void require_utf8_values(const Command& cmd, const std::vector<std::string>& only) {
  for (const auto& st : cmd.params()) {
    if (st->is_flag || st->type_name == "path") continue;
    const std::string name = param_name(*st);
    if (!only.empty() && std::find(only.begin(), only.end(), name) == only.end()) continue;
    for (const auto& value : st->raw)
      if (!is_valid_utf8(value)) throw UsageError("Invalid value for '" + name + "': the text is not valid UTF-8.");
  }
}

}  // namespace zandrel
