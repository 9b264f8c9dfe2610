// The creator's decisions on the membership of an encrypted workspace or room: listing the
// devices that ask to join, admitting one (after the owner compared its fingerprint, or
// automatically for a proven automatic invitation), and removing an agent's devices. Every
// change is the next roster, signed by the creator's key and checked before it leaves this
// device; under MLS it travels with the group commit.
#ifndef OSTREL_CLIENTCRYPTO_MANAGE_H_
#define OSTREL_CLIENTCRYPTO_MANAGE_H_

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <tl/expected.hpp>

#include "base/context.h"
#include "base/json.h"
#include "base/record.h"
#include "client/config.h"
#include "e2ee/admission.h"

namespace ostrel::clientcrypto {

// One element of GET /e2ee/requests.
struct DeviceRequest {
  std::string ID;
  std::string RoomID;
  std::string AgentID;
  e2ee::Device Device;
  std::string Status;
  std::optional<e2ee::AdmissionProof> Admission;

  static constexpr auto Fields() {
    return std::tuple{Field(&DeviceRequest::ID, "id", "join request"),
                      Field(&DeviceRequest::RoomID, "room_id", "invited room"),
                      Field(&DeviceRequest::AgentID, "agent_id", "the joining agent"),
                      Field(&DeviceRequest::Device, "device", "the joining device"),
                      Field(&DeviceRequest::Status, "status", "pending, approved, ..."),
                      Field(&DeviceRequest::Admission, "admission", Omit::kEmpty,
                            "automatic-admission proof")};
  }
};

enum class Approval { kManual, kAutomatic };

// Neither a request nor an agent: the pending device requests, each with its `fingerprint`.
// A request: approves it (manual: `fingerprint` must be the device's, exactly). Only an agent:
// revokes its devices. Approving or revoking needs the creator's device.
tl::expected<JSON, std::string> encryptionManageMode(const ContextPtr& ctx,
                                                     const client::Config& cfg,
                                                     const std::string& requestID,
                                                     const std::string& fingerprint,
                                                     const std::string& agentID,
                                                     Approval approval);
// The same with manual approval: the command line and the tool dispatcher.
tl::expected<JSON, std::string> encryptionManage(const ContextPtr& ctx, const client::Config& cfg,
                                                 const std::string& requestID,
                                                 const std::string& fingerprint,
                                                 const std::string& agentID);

// Refuses a join request: POST /e2ee/requests/<id>/deny, routed like any call of the connection
// (a plain call without a crypto path). "invalid request ID" sends nothing.
tl::expected<JSON, std::string> encryptionDeny(const ContextPtr& ctx,
                                               const std::string& requestID,
                                               const client::Config& cfg);

inline constexpr std::string_view kOneDevicePerAgent =
    "this agent already has an encrypted device; revoke it before admitting another";

}  // namespace ostrel::clientcrypto

#endif  // OSTREL_CLIENTCRYPTO_MANAGE_H_
