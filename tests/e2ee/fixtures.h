// Identities, devices and signed rosters for the encryption tests.
#ifndef OSTREL_TESTS_E2EE_FIXTURES_H_
#define OSTREL_TESTS_E2EE_FIXTURES_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2ee/roster.h"

namespace ostrel::e2ee::testing {

struct Member {
  Identity id;
  Device device;
};

// A member with a fresh identity; protocol 2 members get a 64-byte key package.
inline Member NewMember(const std::string& agent_id, int protocol = kProtocolAge) {
  Member m;
  m.id = *NewIdentity();
  m.device = *m.id.Device(agent_id);
  m.device.Protocol = protocol;
  if (protocol == kProtocolMLS) {
    m.device.KeyPackage = Bytes(64, 9);
  }
  return m;
}

// Agents ag_0 .. ag_<n-1>.
inline std::vector<Member> NewMembers(size_t n, int protocol = kProtocolAge) {
  std::vector<Member> out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(NewMember("ag_" + std::to_string(i), protocol));
  }
  return out;
}

inline std::vector<Device> Devices(const std::vector<Member>& members) {
  std::vector<Device> out;
  for (const auto& m : members) {
    out.push_back(m.device);
  }
  return out;
}

// The public half of an identity's signing key: the root key when the identity is the creator.
inline Bytes RootKey(const Identity& id) {
  return Bytes(id.SigningKey.begin() + 32, id.SigningKey.end());
}

// A workspace roster at epoch 1 over the members, signed by the first member (the creator).
inline Roster SignedRoster(const std::vector<Member>& members, int protocol = kProtocolAge) {
  Roster r;
  r.WorkspaceID = "ws_1";
  r.Epoch = 1;
  r.Protocol = protocol;
  r.Members = Devices(members);
  (void)r.Sign(members.front().id);
  return r;
}

// Checks a result against its expected error text; an empty text expects success.
inline void ExpectStatus(const Status& got, const std::string& want, const std::string& name) {
  if (want.empty()) {
    EXPECT_TRUE(got) << name << ": " << got.error();
  } else if (got) {
    ADD_FAILURE() << name << ": passed, wanted \"" << want << "\"";
  } else {
    EXPECT_EQ(got.error(), want) << name;
  }
}

}  // namespace ostrel::e2ee::testing

#endif  // OSTREL_TESTS_E2EE_FIXTURES_H_
