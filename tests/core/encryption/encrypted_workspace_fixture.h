// An encrypted workspace (MLS protocol) bootstrapped through the service, whose creator device
// is `creator_`: the starting point of the tests of encrypted membership and joining.
#ifndef OSTREL_TESTS_CORE_ENCRYPTED_WORKSPACE_FIXTURE_H_
#define OSTREL_TESTS_CORE_ENCRYPTED_WORKSPACE_FIXTURE_H_

#include "core/service_fixture.h"
#include "e2ee/fixtures.h"

namespace ostrel::core {

class EncryptedWorkspaceTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    creator_ = e2ee::testing::NewMember("", e2ee::kProtocolMLS);
    Service::BootstrapInput in;
    in.RoomName = "Vault Lab";
    in.AgentName = "Creator";
    in.EntrySource = "mcp";
    in.CreatorDevice = creator_.device;
    auto r = svc_.bootstrap(ctx_, in);
    ASSERT_TRUE(r) << r.error().Message;
    reply_ = *r;
    admin_ = login((*r)["token"]);
    creator_.device.AgentID = admin_.ID;
  }

  e2ee::testing::Member creator_;
  JSON reply_;  // the bootstrap's answer
  Agent admin_;
};

}  // namespace ostrel::core

#endif  // OSTREL_TESTS_CORE_ENCRYPTED_WORKSPACE_FIXTURE_H_
