/*
 * Walks the words typed so far down the command tree to find the node and state at the cursor,
 * then offers candidates from that state. completion_candidates keeps three pieces of walking
 * state: the node reached, an option still owed its value, and how many positional words that node
 * has taken. It also collects root options and realm options into TypedOptions, so the NameSource
 * looks up names in the same realm and configuration the command would use. answer_completion
 * reads the completion environment variables, puts the program name at word 0, and prints one
 * candidate per line.
 */
#include "cli/complete.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdlib>

namespace zandrel {

namespace {

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// The parameter that option name `name` of `cmd` belongs to.
const OptionState* option_named(const Command& cmd, const std::string& name) {
  for (const auto& p : cmd.params()) {
    if (param_is_positional(*p)) continue;
    auto names = param_shown_names(*p);
    if (std::find(names.begin(), names.end(), name) != names.end()) return p.get();
  }
  return nullptr;
}

// Keeps candidates unique and in first-seen order; an empty prefix matches every candidate.
void add_matching(std::vector<std::string>& out, const std::string& candidate, const std::string& prefix) {
  if (starts_with(candidate, prefix) && std::find(out.begin(), out.end(), candidate) == out.end())
    out.push_back(candidate);
}

}  // namespace

std::vector<std::string> completion_candidates(CommandGroup& root, const std::vector<std::string>& words, size_t cword,
                                               const NameSource& names) {
  Command* node = &root;
  const OptionState* waiting = nullptr;  // an option still owed its value
  TypedOptions typed;
  size_t arguments = 0;  // positional words given to the command reached
  // At the root the key is the option's last shown name without its dashes ("--realm" gives
  // "realm"). Below the root only options completing "realm" are kept, and they replace a realm
  // typed at the root.
  auto remember = [&](const OptionState* opt, const std::string& value) {
    if (!opt) return;
    if (node == &root) {
      const std::string& name = opt->shown.names.back();
      typed[name.substr(name.find_first_not_of('-'))] = value;
    } else if (opt->complete == "realm") {
      typed["realm"] = value;
    }
  };
  // Word 0 is the program and the cursor word is left out, so only completed words move the walk.
  for (size_t i = 1; i < cword && i < words.size(); ++i) {
    const std::string& w = words[i];
    // The word after a value-taking option is its value even if it starts with "-".
    if (waiting) {
      remember(waiting, w);
      waiting = nullptr;
      continue;
    }
    // After "--" the walk stops, keeping the node and any waiting option reached so far.
    if (w == "--") break;
    if (starts_with(w, "-")) {
      // The "--opt=value" form carries its value, so no option is left waiting.
      if (auto eq = w.find('='); eq != std::string::npos) {
        remember(option_named(*node, w.substr(0, eq)), w.substr(eq + 1));
        continue;
      }
      const OptionState* opt = option_named(*node, w);
      if (opt && !opt->is_flag) waiting = opt;
      continue;
    }
    if (!node->is_group()) {
      ++arguments;
      continue;
    }
    auto& group = static_cast<CommandGroup&>(*node);
    std::string name = group.resolve_alias(w);
    Command* next = group.get_command(name);
    // An unknown subcommand means nothing can be offered below it.
    if (!next) return {};
    group.ensure_built(name);
    node = next;
  }

  // A cursor one past the last word completes a new empty word, which matches every candidate.
  const std::string current = cword < words.size() ? words[cword] : "";
  std::vector<std::string> out;
  auto add_names = [&](const OptionState& param) {
    if (param.complete.empty() || !names) return;
    for (const auto& n : names(param.complete, param.type_name == "uuid", typed)) add_matching(out, n, current);
  };
  if (waiting) {
    for (const auto& c : waiting->choices) add_matching(out, c, current);
    for (const auto& p : waiting->value_prefixes) add_matching(out, p, current);
    add_names(*waiting);
    return out;
  }
  if (starts_with(current, "-")) {
    // Options the parser puts in the empty group are hidden and not offered; parameters with no
    // parser option are offered.
    for (const auto& p : node->params())
      if (!param_is_positional(*p) && !(p->option && p->option->get_group().empty()))
        for (const auto& n : param_shown_names(*p)) add_matching(out, n, current);
    add_matching(out, "--help", current);
    return out;
  }
  if (node->is_group()) {
    auto& group = static_cast<CommandGroup&>(*node);
    for (const auto& name : group.list_commands()) {
      Command* c = group.get_command(name);
      if (!c || c->hidden()) continue;
      add_matching(out, name, current);
      auto a = group.aliases().find(name);
      if (a != group.aliases().end())
        for (const auto& alias : a->second) add_matching(out, alias, current);
    }
    return out;
  }
  // The argument being typed: the next positional one, or the last when it
  // takes all the rest.
  size_t index = 0;
  // With arguments a (nargs 1) and b (nargs -1) and three positional words typed, a has index 0,
  // not 3, so index becomes 1; b takes all the rest and is chosen.
  for (const auto& p : node->params()) {
    if (!param_is_positional(*p)) continue;
    if (index == arguments || p->shown.nargs < 0) {
      add_names(*p);
      break;
    }
    ++index;
  }
  return out;
}

bool answer_completion(CommandGroup& root, const std::vector<std::string>& args, std::FILE* out) {
  const char* shell = std::getenv(COMPLETE_ENV);
  // Unset or empty means an ordinary run, and the caller goes on to parse the arguments.
  if (!shell || !*shell) return false;
  std::vector<std::string> words{"zandrel"};
  words.insert(words.end(), args.begin(), args.end());
  size_t cword = words.size() - 1;
  if (const char* c = std::getenv(COMPLETE_CWORD_ENV)) {
    char* end = nullptr;
    long n = std::strtol(c, &end, 10);
    // An unparsable or out-of-range COMP_CWORD keeps the default. For example, with words
    // {"zandrel", "iam", "us"} and COMP_CWORD=2, the word "us" is completed.
    if (end != c && n >= 1 && static_cast<size_t>(n) <= words.size()) cword = static_cast<size_t>(n);
  }
  for (const auto& c : completion_candidates(root, words, cword, configured_or_realm_names))
    std::fprintf(out, "%s\n", c.c_str());
  std::fflush(out);
  return true;
}

}  // namespace zandrel
