#include "e2ee/identity.h"

#include "base/ids.h"
#include "e2ee/age_keys.h"

namespace ostrel::e2ee {

Status Device::Validate() const {
  bool package_ok = KeyPackage.size() >= kMinKeyPackage && KeyPackage.size() <= kMaxKeyPackage;
  if ((Protocol != kProtocolAge && Protocol != kProtocolMLS) ||
      (Protocol == kProtocolMLS && !package_ok)) {
    return tl::unexpected(std::string("invalid encryption protocol or key package"));
  }
  if (SigningKey.size() != 32) {
    return tl::unexpected(std::string("invalid signing public key"));
  }
  if (auto r = ParseAgeRecipient(Recipient); !r) {
    return tl::unexpected(r.error());
  }
  return {};
}

std::string Device::Fingerprint() const {
  e2ee::Device copy = *this;
  copy.AgentID.clear();
  copy.KeyPackage.clear();
  return hash(copy);
}

tl::expected<e2ee::Device, std::string> Identity::Device(std::string_view agent_id) const {
  auto age = ParseAgeIdentity(Age);
  if (!age || SigningKey.size() != 64) {
    return tl::unexpected(std::string("invalid encryption identity"));
  }
  auto pub = Ed25519Public(ByteView(SigningKey).first(32));
  if (!pub || !ConstantTimeEqual(pub->data(), pub->size(), SigningKey.data() + 32, 32)) {
    return tl::unexpected(std::string(kInvalidSigningIdentity));
  }
  e2ee::Device d;
  d.AgentID = std::string(agent_id);
  d.Recipient = age->recipient().String();
  d.SigningKey.assign(SigningKey.begin() + 32, SigningKey.end());
  return d;
}

tl::expected<Identity, std::string> NewIdentity() {
  Identity id;
  id.Age = AgeIdentity::Generate().String();
  Bytes seed = RandomBytes(32);
  auto pub = Ed25519Public(seed);
  if (!pub) {
    SecureZero(seed);
    return tl::unexpected(std::string("ed25519 key generation failed"));
  }
  id.SigningKey = std::move(seed);
  id.SigningKey.insert(id.SigningKey.end(), pub->begin(), pub->end());
  return id;
}

}  // namespace ostrel::e2ee
