// The sensor API as the tests of the no-broker policy update see it: it
// records each apply (the caller and the policy ids) and nothing else.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "domain/services.h"
#include "lib/apidclient/usercontext.h"

namespace tavrin::sensorgraph::testsupport {

class RecordingAPI final : public domain::APIInterface {
 public:
  struct Apply {
    apidclient::SimpleRemoteUserContext user;
    std::vector<int64_t> policy_ids;
  };
  void ApplyConfigurationToSensorPolicies(const apidclient::RemoteUserContext& user,
                                          const std::vector<int64_t>& policy_ids) override {
    std::lock_guard g(mu_);
    calls_.push_back({apidclient::SimpleRemoteUserContext::From(user), policy_ids});
  }
  std::string GetFileContentPath() override { return {}; }
  std::shared_ptr<pkg::processor::FileSourceConsumer> GetFileSourceConsumer() override { return nullptr; }
  bool GetYaraEnforceCheck() override { return false; }
  std::shared_ptr<domain::Consumer> GetYaraRulesetConsumer() override { return nullptr; }

  std::vector<Apply> Calls() {
    std::lock_guard g(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<Apply> calls_;
};

}  // namespace tavrin::sensorgraph::testsupport
