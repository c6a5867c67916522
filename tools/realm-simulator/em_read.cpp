// The element manager's read side: the resources, imports and exports of an
// installed element, nested under it (/v1/em/elements/<uuid>/resources/).
// Each nested record names its element; `kind` filters like any field.
#include "sim.hpp"

namespace realm_sim {

void register_em_read(Sim& sim) {
  for (const char* leaf : {"resources/", "imports/", "exports/"}) {
    CollectionSpec s;
    s.path = std::string("/v1/em/elements/{element_uuid}/") + leaf;
    s.unique_name = false;
    sim.add_collection(s);
  }
}

}  // namespace realm_sim
