// The element manager's read side: the resources, imports and exports of an
// installed element, nested under it (/v1/em/elements/<uuid>/resources/).
// Each nested record names its element; `kind` filters like any field.
// Installed manifests take the uninstall action, which marks them
// "UNINSTALLING" as the platform does while it removes their resources.
#include "sim.hpp"

namespace realm_sim {

void register_em_read(Sim& sim) {
  for (const char* leaf : {"resources/", "imports/", "exports/"}) {
    CollectionSpec s;
    s.path = std::string("/v1/em/elements/{element_uuid}/") + leaf;
    s.unique_name = false;
    sim.add_collection(s);
  }
  CollectionSpec manifests;
  manifests.path = "/v1/em/manifests/";
  ActionSpec uninstall;
  uninstall.run = [](Sim&, Call&, json* manifest) {
    (*manifest)["status"] = "UNINSTALLING";
    return Reply{200, json::object(), {}};
  };
  manifests.actions["uninstall"] = uninstall;
  sim.add_collection(manifests);
}

}  // namespace realm_sim
