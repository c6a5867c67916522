// Failures of repository drivers.
#pragma once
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

}  // namespace zandrel
