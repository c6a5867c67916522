// Stand drivers turn stand records into machines and networks, find the
// stands that exist and delete them. The libvirt driver keeps no state:
// each machine carries its stand's identity in its domain metadata, and the
// bootstrap machine gets the whole stand on a config drive.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "stand/model.hpp"
#include "utils/json.hpp"

namespace zandrel::infra {

class AbstractInfraDriver {
public:
  virtual ~AbstractInfraDriver() = default;
};

class LibvirtInfraDriver : public AbstractInfraDriver {
public:
  explicit LibvirtInfraDriver(std::optional<Json> spec = std::nullopt) : spec_(std::move(spec)) {}

  // The stands found in the metadata of the host's domains, in the order
  // their names are first met.
  std::vector<stand::Stand> list_stands() const;

  // Networks, config drive and domains of the stand. `extra_settings` (an
  // object) goes into the config drive's spec.json at the top level. Every
  // check comes before anything is created; a later failure leaves what was
  // made for the caller to clean up with delete_stand.
  void create_stand(const stand::Stand& stand, const std::filesystem::path& manifest_path,
                    const std::filesystem::path& eco_manifest_path, bool no_start = false,
                    const Json& extra_settings = Json::object()) const;

  // The stand's domains (by machine name or by the domain name it was
  // created under) and its two networks.
  void delete_stand(const stand::Stand& stand) const;

  // `<prefix><first 8 characters of the UUID>-<name>`.
  static std::string domain_name(const std::string& machine_prefix, const stand::Node& node);
  // The config drive's spec.json: keys sorted at every level, two-space indent.
  static std::string spec_json(const stand::Stand& stand, const Json& extra_settings);

private:
  std::optional<Json> spec_;
};

}  // namespace zandrel::infra
