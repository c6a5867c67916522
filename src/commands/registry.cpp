// The top-level command families, in the order of registration (help lists
// the commands sorted by name). Each family lives in its own folder under
// commands/ and defines `void register_<family>(CommandGroup& root)`, which
// adds its commands with `root.add_command(CommandSpec{...})`, usually lazy
// so that a family's body is built only when it is invoked.
//
// Adding a family is one line in this list.
#include "commands/registry.hpp"

#define ZANDREL_FAMILIES(FAMILY) \
  FAMILY(auth)                   \
  FAMILY(iam)                    \
  FAMILY(secret)                 \
  FAMILY(vs)                     \
  FAMILY(limits)                 \
  FAMILY(network)                \
  FAMILY(rules)                  \
  FAMILY(dns)                    \
  FAMILY(compute)                \
  FAMILY(build)                  \
  FAMILY(configs)                \
  FAMILY(init)                   \
  FAMILY(settings)               \
  FAMILY(version)                \
  FAMILY(dumphelp)               \
  FAMILY(backup)                 \
  FAMILY(repo)                   \
  FAMILY(deploy)                 \
  FAMILY(em)                     \
  FAMILY(ua)                     \
  FAMILY(stand_tools)           \
  FAMILY(realms)                 \
  FAMILY(bootstrap)

namespace zandrel {

#define ZANDREL_DECLARE_FAMILY(family) void register_##family(CommandGroup& root);
ZANDREL_FAMILIES(ZANDREL_DECLARE_FAMILY)
#undef ZANDREL_DECLARE_FAMILY

void register_all_commands(CommandGroup& root) {
#define ZANDREL_REGISTER_FAMILY(family) register_##family(root);
  ZANDREL_FAMILIES(ZANDREL_REGISTER_FAMILY)
#undef ZANDREL_REGISTER_FAMILY
}

}  // namespace zandrel
