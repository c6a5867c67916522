/*
 * Classifies library exceptions by dynamic type into command-error exit statuses for run_app.
 */
#include "app/domain_errors.hpp"

#include "builder/errors.hpp"
#include "clients/entities.hpp"
#include "clients/registration.hpp"
#include "infra/host/hypervisor_setup.hpp"
#include "repo/errors.hpp"
#include "settings/config.hpp"

namespace zandrel {

namespace {

template <class... Errors>
bool is_one_of(const std::exception& e) {
  return ((dynamic_cast<const Errors*>(&e) != nullptr) || ...);
}

}  // namespace

// Variable errors are usage problems and give 2, the other listed refusals give 1, and any other
// type gives nullopt.
std::optional<int> command_error_status(const std::exception& e) {
  if (is_one_of<InvalidVariableError, ManifestVariablesError>(e)) return 2;
  if (is_one_of<SettingsError, EntityError, RegistrationError, CatalogError, host::HostSetupError>(e)) return 1;
  return std::nullopt;
}

}  // namespace zandrel
