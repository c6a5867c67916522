// The platform's other services. Until a family needs special behaviour its
// collections are plain record stores; give a row hooks or actions to change that.
#include "sim.hpp"

namespace realm_sim {

void register_platform(Sim& sim) {
  static const char* const kPlain[] = {
      // element manager (manifests: em_read.cpp)
      "/v1/em/elements/", "/v1/em/services/", "/v1/em/resources/", "/v1/em/imports/",
      "/v1/em/exports/",
      // repositories
      "/v1/repo/repositories/", "/v1/repo/elements/",
      // secrets (SSH keys: secret.cpp)
      "/v1/secret/certificates/", "/v1/secret/passwords/", "/v1/secret/rsa_keys/",
      // universal agents
      "/v1/ua/agents/", "/v1/ua/resources/", "/v1/ua/target_resources/",
  };
  for (const char* path : kPlain) {
    CollectionSpec s;
    s.path = path;
    // The catalog holds one entry per version of an element.
    s.unique_name = s.path != "/v1/repo/elements/";
    sim.add_collection(s);
  }
}

}  // namespace realm_sim
