// The command line's advice on the catalog's refusals: the option or the
// command that gets the user past them.
#pragma once
#include <string>

#include "repo/errors.hpp"
#include "utils/errors.hpp"

namespace zandrel {

// The refusal's message with the advice that fits its kind.
std::string with_catalog_advice(const CatalogError& e);

// Runs a command's body; a refusal of the catalog leaves it as the command
// error that carries the advice.
template <class Body>
void advising_on_catalog(Body&& body) {
  try {
    body();
  } catch (const CatalogError& e) {
    throw CommandError(with_catalog_advice(e));
  }
}

}  // namespace zandrel
