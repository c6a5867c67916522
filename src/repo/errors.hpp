// Failures of repository drivers and of the realm's catalog.
#pragma once
#include <string>

#include "utils/errors.hpp"

namespace zandrel {

// A requested manifest cannot be located or downloaded.
class ManifestNotFound : public ZandrelException {
public:
  using ZandrelException::ZandrelException;
};

class RepoAlreadyExistsError : public ZandrelException {
public:
  using ZandrelException::ZandrelException;
};

class RepoNotFoundError : public ZandrelException {
public:
  using ZandrelException::ZandrelException;
};

class ElementAlreadyExistsError : public ZandrelException {
public:
  using ZandrelException::ZandrelException;
};

class UnableLoadDriverError : public ZandrelException {
public:
  using ZandrelException::ZandrelException;
};

// The realm's catalog or repository records refuse what was asked: no
// element of that name, several where one is needed, a wait that ran out,
// a manifest that cannot be uploaded. The kind tells a caller which advice
// fits; `subject` is the record the advice names (a repository's UUID).
class CatalogError : public ZandrelException {
public:
  enum class Kind {
    Other,
    NoStableVersion,      // only development versions match the name
    NotInstalled,         // no installed element has the name
    SeveralInstalled,     // more than one installed element has the name
    SyncTimeout,          // the repository's entry never reached the status
    SeveralRepositories,  // more than one repository record has the name
    AlreadyInRepository,  // the version is already in the repository
  };
  explicit CatalogError(const std::string& message, Kind kind = Kind::Other, std::string subject = {})
      : ZandrelException(message), kind_(kind), subject_(std::move(subject)) {}
  Kind kind() const { return kind_; }
  const std::string& subject() const { return subject_; }

private:
  Kind kind_;
  std::string subject_;
};

}  // namespace zandrel
