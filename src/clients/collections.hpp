// Collection paths of the platform's REST API. Every path begins and ends
// with "/"; names in braces are filled with a parent's UUID.
#pragma once

namespace zandrel {

// These paths are absolute and end in "/", so a UUID can follow directly to name one resource of
// the collection.
inline constexpr const char* MANIFEST_COLLECTION = "/v1/em/manifests/";
inline constexpr const char* ELEMENT_COLLECTION = "/v1/em/elements/";
inline constexpr const char* SERVICE_COLLECTION = "/v1/em/services/";
inline constexpr const char* RESOURCE_COLLECTION = "/v1/em/resources/";
inline constexpr const char* IMPORTS_COLLECTION = "/v1/em/imports/";
inline constexpr const char* EXPORTS_COLLECTION = "/v1/em/exports/";
inline constexpr const char* REPOSITORY_COLLECTION = "/v1/repo/repositories/";
inline constexpr const char* REPOSITORY_ELEMENT_COLLECTION = "/v1/repo/elements/";
inline constexpr const char* PROFILE_COLLECTION = "/v1/vs/profiles/";
inline constexpr const char* VALUE_COLLECTION = "/v1/vs/values/";
inline constexpr const char* VARIABLE_COLLECTION = "/v1/vs/variables/";
inline constexpr const char* LIMIT_COLLECTION = "/v1/quota/limits/";
inline constexpr const char* CERTIFICATE_COLLECTION = "/v1/secret/certificates/";
inline constexpr const char* PASSWORD_COLLECTION = "/v1/secret/passwords/";
inline constexpr const char* SSH_KEY_COLLECTION = "/v1/secret/ssh_keys/";
inline constexpr const char* RSA_KEY_COLLECTION = "/v1/secret/rsa_keys/";
inline constexpr const char* NODE_COLLECTION = "/v1/compute/nodes/";
inline constexpr const char* HYPERVISOR_COLLECTION = "/v1/compute/hypervisors/";
inline constexpr const char* SET_COLLECTION = "/v1/compute/sets/";
inline constexpr const char* USER_COLLECTION = "/v1/iam/users/";
inline constexpr const char* IDP_COLLECTION = "/v1/iam/idp/";
inline constexpr const char* CLIENT_COLLECTION = "/v1/iam/clients/";
inline constexpr const char* ORGANIZATION_COLLECTION = "/v1/iam/organizations/";
inline constexpr const char* PROJECT_COLLECTION = "/v1/iam/projects/";
inline constexpr const char* ROLE_COLLECTION = "/v1/iam/roles/";
inline constexpr const char* PERMISSION_COLLECTION = "/v1/iam/permissions/";
inline constexpr const char* ROLE_BINDING_COLLECTION = "/v1/iam/role_bindings/";
inline constexpr const char* PERMISSION_BINDING_COLLECTION = "/v1/iam/permission_bindings/";
// Members are nested under one organization: the {organization_uuid} placeholder must be filled
// with that organization's UUID before the path is used.
inline constexpr const char* ORGANIZATION_MEMBER_COLLECTION = "/v1/iam/organizations/{organization_uuid}/members/";
inline constexpr const char* CONFIG_COLLECTION = "/v1/config/configs/";
inline constexpr const char* SECURITY_RULES_COLLECTION = "/v1/security/rules/";
inline constexpr const char* DOMAIN_COLLECTION = "/v1/dns/domains/";
// Records hang under one domain, so {domain_uuid} must be filled in first.
inline constexpr const char* RECORD_COLLECTION = "/v1/dns/domains/{domain_uuid}/records/";
inline constexpr const char* AGENT_COLLECTION = "/v1/ua/agents/";
inline constexpr const char* ACTUAL_RESOURCE_COLLECTION = "/v1/ua/resources/";
inline constexpr const char* TARGET_RESOURCE_COLLECTION = "/v1/ua/target_resources/";
inline constexpr const char* LB_COLLECTION = "/v1/network/lb/";
// Backend pools, and the vhosts below, are nested under one load balancer named by {lb_uuid}.
inline constexpr const char* BACKEND_POOL_COLLECTION = "/v1/network/lb/{lb_uuid}/backend_pools/";
inline constexpr const char* VHOST_COLLECTION = "/v1/network/lb/{lb_uuid}/vhosts/";
// Routes need two placeholders filled, the load balancer's UUID and the vhost's UUID within it.
inline constexpr const char* ROUTE_COLLECTION = "/v1/network/lb/{lb_uuid}/vhosts/{vhost_uuid}/routes/";
inline constexpr const char* BORDER_COLLECTION = "/v1/network/border/";

// Where the ecosystem service keeps realms, and where a new realm registers.
inline constexpr const char* ECOSYSTEM_REALM_COLLECTION = "/v1/realms/";
// Unlike ECOSYSTEM_REALM_COLLECTION, which follows a base that already ends in the ecosystem
// prefix, this path carries the /api/ecosystem prefix itself.
inline constexpr const char* ECOSYSTEM_REGISTER_PATH = "/api/ecosystem/v1/realms/";

}  // namespace zandrel
