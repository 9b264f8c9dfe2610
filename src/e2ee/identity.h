// Device identities: the private keys of one device (`Identity`, kept only on the device) and its
// public record (`Device`, stored by the service and checked by every client), with the device
// fingerprint that people compare when they approve a device.
#ifndef OSTREL_E2EE_IDENTITY_H_
#define OSTREL_E2EE_IDENTITY_H_

#include <string>
#include <string_view>
#include <tuple>

#include <tl/expected.hpp>

#include "base/record.h"
#include "e2ee/signing.h"

namespace ostrel::e2ee {

// Devices take part either in signed rosters with version-1 envelopes or in MLS groups.
inline constexpr int kProtocolAge = 0;
inline constexpr int kProtocolMLS = 2;
inline constexpr size_t kMinKeyPackage = 64;
inline constexpr size_t kMaxKeyPackage = 8192;

struct Device {
  std::string AgentID;
  std::string Recipient;
  Bytes SigningKey;
  int Protocol = kProtocolAge;
  Bytes KeyPackage;

  static constexpr auto Fields() {
    return std::tuple{
        Field(&Device::AgentID, "agent_id", "the agent that owns the device"),
        Field(&Device::Recipient, "recipient", "age X25519 recipient"),
        Field(&Device::SigningKey, "signing_key", "Ed25519 public key"),
        Field(&Device::Protocol, "protocol", Omit::kEmpty, "0: signed rosters, 2: MLS"),
        Field(&Device::KeyPackage, "key_package", Omit::kEmpty, "MLS key package")};
  }

  // Checks protocol and key package, the signing key length and the recipient text. The agent is
  // not looked at.
  [[nodiscard]] Status Validate() const;
  // 64 lowercase hex digits: the hash of the record with the agent and key package emptied, so
  // it stays when the service assigns the agent or the device renews its key package.
  [[nodiscard]] std::string Fingerprint() const;

  bool operator==(const Device&) const = default;
};

struct Identity {
  std::string Age;   // "AGE-SECRET-KEY-1..."
  Bytes SigningKey;  // Ed25519 seed followed by its public key, 64 bytes

  static constexpr auto Fields() {
    return std::tuple{Field(&Identity::Age, "age", "age X25519 identity"),
                      Field(&Identity::SigningKey, "signing_key", "Ed25519 private key")};
  }

  // The device's public record for `agent_id` (may be empty), protocol 0 and no key package.
  // Fails with "invalid encryption identity" or "invalid signing identity".
  [[nodiscard]] tl::expected<e2ee::Device, std::string> Device(std::string_view agent_id) const;
};

// A fresh identity: a new age X25519 identity and a new Ed25519 key pair.
tl::expected<Identity, std::string> NewIdentity();

}  // namespace ostrel::e2ee

#endif  // OSTREL_E2EE_IDENTITY_H_
