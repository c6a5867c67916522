/*
 * Supplies what node and node-set commands share: table columns drawn from a record's "disk_spec"
 * and "default_network", disk specs for create and update, and a poll that waits for an "ACTIVE"
 * status. Every lookup goes through member, so a missing key or a non-object yields nullptr
 * instead of throwing. kind_of then picks between the "root_disk" form, which holds size and image
 * directly, and the "disks" form, whose first array element stands for the root disk.
 * wait_until_active reads the record again by its uuid after each pause until the status matches.
 */
#include "commands/compute/machines.hpp"

#include <memory>

#include "utils/errors.hpp"
#include "output/console.hpp"
#include "output/status.hpp"
#include "utils/pause.hpp"

namespace zandrel {

namespace {

// Seconds handed to pause_for between two reads of the record in wait_until_active.
constexpr double kActivePollSeconds = 2;

// Gives a pointer into obj, or nullptr when obj is not an object or lacks the key, so callers can
// chain lookups on any JSON shape.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A missing or non-string kind gives "", which no caller accepts as a known kind.
std::string kind_of(const Json& spec) {
  const Json* kind = member(spec, "kind");
  return kind && kind->is_string() ? kind->get<std::string>() : "";
}

// The first disk of a "disks" spec, when there is one.
const Json* first_disk(const Json& spec) {
  const Json* disks = member(spec, "disks");
  return disks && disks->is_array() && !disks->empty() ? &(*disks)[0] : nullptr;
}

// A missing member renders exactly like a JSON null.
std::string shown(const Json* v) { return v ? cell_text(*v) : cell_text(Json()); }

// For "root_disk" this is the single size. For "disks" the sizes are joined with commas, so sizes
// 10 and 20 give "10,20", and an empty array gives "".
std::string disks_column(const Json& rec) {
  const Json* spec = member(rec, "disk_spec");
  if (!spec || spec->is_null()) return "Unknown";
  std::string kind = kind_of(*spec);
  if (kind == "root_disk") return shown(member(*spec, "size"));
  if (kind != "disks") return "Unknown";
  std::string out;
  if (const Json* disks = member(*spec, "disks"); disks && disks->is_array())
    for (const auto& d : *disks) out += (out.empty() ? "" : ",") + shown(member(d, "size"));
  return out;
}

// Only the first disk's image is shown for a "disks" spec, and an empty array gives "Unknown".
std::string image_column(const Json& rec) {
  const Json* spec = member(rec, "disk_spec");
  if (!spec || spec->is_null()) return "Unknown";
  std::string kind = kind_of(*spec);
  if (kind == "root_disk") return shown(member(*spec, "image"));
  if (kind == "disks") {
    const Json* disk = first_disk(*spec);
    return disk ? shown(member(*disk, "image")) : "Unknown";
  }
  return "Unknown";
}

// Lowercase "unknown" is returned when the network, its "ipv4" or its value is missing or null.
std::string ip_column(const Json& rec) {
  const Json* net = member(rec, "default_network");
  const Json* ip = net ? member(*net, "ipv4") : nullptr;
  return ip && !ip->is_null() ? cell_text(*ip) : "unknown";
}

// An absent size or image leaves that key as it was, so a disk without "size" keeps having none.
void replace_disk(Json& disk, std::optional<long long> size, const std::optional<std::string>& image) {
  if (size && *size != 0) disk["size"] = *size;
  if (image && !image->empty()) disk["image"] = *image;
}

// A string status is returned unquoted so that it compares equal to "ACTIVE". A missing status
// renders as null and never matches, so the wait keeps polling.
std::string status_of(const Json& rec) {
  const Json* s = member(rec, "status");
  return s ? (s->is_string() ? s->get<std::string>() : cell_text(*s)) : cell_text(Json());
}

}  // namespace

// Plain strings name a record field, and FieldFn entries compute the cell from the whole record.
FieldsMap node_fields() {
  return {{"UUID", "uuid"},         {"Project", "project_id"}, {"Name", "name"},
          {"Cores", "cores"},       {"RAM", "ram"},            {"IP", FieldFn(ip_column)},
          {"Disks", FieldFn(disks_column)}, {"Image", FieldFn(image_column)}, {"Status", "status"}};
}

// Unlike node_fields, this has no IP column and adds NodeType.
FieldsMap set_fields() {
  return {{"UUID", "uuid"},   {"Project", "project_id"},        {"Name", "name"},
          {"Cores", "cores"}, {"RAM", "ram"},                   {"Disks", FieldFn(disks_column)},
          {"Image", FieldFn(image_column)}, {"NodeType", "node_type"}, {"Status", "status"}};
}

Json root_disk_spec(long long size, const std::string& image) {
  return Json{{"kind", "root_disk"}, {"size", size}, {"image", image}};
}

Json disk_spec_with(const Json& current, std::optional<long long> size, const std::optional<std::string>& image) {
  // The edit works on a copy, so the caller's record is left untouched.
  Json spec = current;
  std::string kind = kind_of(spec);
  if (kind == "root_disk") {
    replace_disk(spec, size, image);
  } else if (kind == "disks" && first_disk(spec) && (*first_disk(spec)).is_object()) {
    replace_disk(spec["disks"][0], size, image);
  } else {
    const Json* k = member(spec, "kind");
    throw CommandError("Unsupported disk spec kind: " + shown(k));
  }
  return spec;
}

Json wait_until_active(const Io& io, CollectionBaseClient& client, const std::string& collection, Json record,
                       const std::string& entity) {
  // Created on the first terminal iteration and updated after that.
  std::unique_ptr<Spinner> spinner;
  ConsoleLogger log(io);
  bool tty = io.out_terminal;
  // A record that is already "ACTIVE" returns at once, with no pause and no read.
  while (status_of(record) != "ACTIVE") {
    std::string line = "Waiting for " + entity + " to be ready. Status: " + status_of(record);
    // On a terminal the spinner carries the line; logged lines would tear it.
    if (!tty) log.info(line);
    else if (spinner) spinner->update(line);
    else spinner = std::make_unique<Spinner>(io, line);
    pause_for(kActivePollSeconds);
    // The uuid is taken from the latest record each time. If it is missing, an empty string is
    // passed to get.
    record = client.get(collection, record.value("uuid", std::string()));
  }
  return record;
}

}  // namespace zandrel
