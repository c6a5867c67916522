// A platform client for the realm simulator that logs in once and sends
// that bearer token with every request. Header-only.
#pragma once

#include <memory>
#include <string>

#include "clients/collection_client.hpp"
#include "simulator.hpp"

namespace testing_support {

class FixedTokenAuth : public zandrel::Authenticator {
public:
  explicit FixedTokenAuth(std::string token) : token_(std::move(token)) {}
  void authenticate() override {}
  zandrel::HttpHeaders get_auth_header() override { return {{"Authorization", "Bearer " + token_}}; }

private:
  std::string token_;
};

inline std::shared_ptr<zandrel::CollectionBaseClient> simulator_client(const Simulator& sim, const std::string& user,
                                                                      const std::string& password) {
  return std::make_shared<zandrel::CollectionBaseClient>(sim.url(), nullptr,
                                                         std::make_shared<FixedTokenAuth>(sim.login(user, password)));
}

}  // namespace testing_support
