// Read-only access to the objects of a git repository: loose objects and
// packs (index version 2), deltas included. History is read in process with
// it; whatever it does not understand is a GitFormatError, on which callers
// go back to the git tool.
#pragma once
#include <array>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "utils/errors.hpp"

namespace zandrel::git {

// A repository, object or ref this reader does not understand (or a damaged
// one): the git tool is asked instead, with its own answer or error.
class GitFormatError : public ZandrelException {
public:
  using ZandrelException::ZandrelException;
};

using ObjectId = std::array<unsigned char, 20>;

struct ObjectIdHash {
  std::size_t operator()(const ObjectId& id) const noexcept {
    std::size_t h;
    std::memcpy(&h, id.data(), sizeof h);
    return h;
  }
};

// Exactly 40 hexadecimal digits (either case, as git reads them).
std::optional<ObjectId> parse_object_id(std::string_view hex);
std::string to_hex(const ObjectId& id);

enum class ObjectType { Commit = 1, Tree = 2, Blob = 3, Tag = 4 };

struct Object {
  ObjectType type;
  std::string data;
};

// The objects under one `objects` folder. Packs are mapped, never read
// whole; every size and offset read from disk is checked before use, and
// objects larger than a commit or tag could sensibly be are refused.
class ObjectStore {
public:
  explicit ObjectStore(const std::filesystem::path& objects_dir);
  ~ObjectStore();
  ObjectStore(const ObjectStore&) = delete;
  ObjectStore& operator=(const ObjectStore&) = delete;

  // Throws GitFormatError for a missing, oversized or damaged object.
  Object read(const ObjectId& id);
  // The type alone: for packed objects without inflating anything.
  ObjectType type_of(const ObjectId& id);

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zandrel::git
