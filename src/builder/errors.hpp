// Failures of the build pipeline that a caller may want to tell apart.
#pragma once
#include <string>

#include "utils/errors.hpp"

namespace zandrel {

// The manifest variables given to a build leave the element without a name
// or set one of the names the build fills in itself.
class ManifestVariablesError : public ZandrelException {
public:
  enum class Kind {
    NoName,           // neither the variables nor the manifest name the element
    PlaceholderName,  // the manifest's name is a placeholder no variable fills
    Reserved,         // a variable takes a name the build sets
  };
  ManifestVariablesError(const std::string& message, Kind kind) : ZandrelException(message), kind_(kind) {}
  Kind kind() const { return kind_; }

private:
  Kind kind_;
};

}  // namespace zandrel
