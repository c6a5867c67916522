// What nodes and node sets share: their table columns, the disk spec sent on
// create and changed on update, and the wait until the platform reports the
// machine active.
#pragma once
#include <optional>
#include <string>

#include "clients/collection_client.hpp"
#include "output/io.hpp"
#include "output/table.hpp"
#include "utils/json.hpp"

namespace zandrel {

FieldsMap node_fields();
FieldsMap set_fields();

// {"kind": "root_disk", "size", "image"}.
Json root_disk_spec(long long size, const std::string& image);
// The record's disk spec with the root disk's size and image replaced where
// a new value is given (zero or empty keeps the current one).
Json disk_spec_with(const Json& current, std::optional<long long> size, const std::optional<std::string>& image);

// Reads the record again every 2 seconds (scaled for tests) until its status
// is "ACTIVE", with a spinner when `io` writes to a terminal and the
// progress logged otherwise. No time limit: an interrupt ends it.
Json wait_until_active(const Io& io, CollectionBaseClient& client, const std::string& collection, Json record,
                       const std::string& entity);

}  // namespace zandrel
