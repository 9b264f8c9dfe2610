#include "e2ee/identity.h"

#include <mutex>

#include "base/ids.h"
#include "e2ee/age_keys.h"

namespace ostrel::e2ee {

namespace {

// The identity whose public record was derived last, known by a digest of its keys, and that
// record's age recipient. Deriving it takes two public-key computations, and one operation asks
// for its own device several times; the digest keeps no key.
struct LastDerived {
  std::mutex mu;
  Bytes digest;
  std::string recipient;
};

LastDerived& lastDerived() {
  static LastDerived last;
  return last;
}

Bytes keysDigest(const Identity& id) {
  constexpr std::string_view kLabel = "ostrel identity keys\n";
  // One buffer, sized once: no partial copy of the keys is left behind unwiped.
  std::string keys;
  keys.reserve(kLabel.size() + id.Age.size() + 1 + id.SigningKey.size());
  keys.append(kLabel);
  keys.append(id.Age);
  keys.push_back('\n');
  keys.append(reinterpret_cast<const char*>(id.SigningKey.data()), id.SigningKey.size());
  Bytes digest = Sha256(keys);
  SecureZero(keys);
  return digest;
}

}  // namespace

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
  if (SigningKey.size() != 64) {
    return tl::unexpected(std::string("invalid encryption identity"));
  }
  e2ee::Device d;
  d.AgentID = std::string(agent_id);
  d.SigningKey.assign(SigningKey.begin() + 32, SigningKey.end());
  const Bytes digest = keysDigest(*this);
  LastDerived& last = lastDerived();
  {
    std::lock_guard lock(last.mu);
    if (last.digest == digest) {
      d.Recipient = last.recipient;
      return d;
    }
  }
  auto age = ParseAgeIdentity(Age);
  if (!age) {
    return tl::unexpected(std::string("invalid encryption identity"));
  }
  auto pub = Ed25519Public(ByteView(SigningKey).first(32));
  if (!pub || !ConstantTimeEqual(pub->data(), pub->size(), SigningKey.data() + 32, 32)) {
    return tl::unexpected(std::string(kInvalidSigningIdentity));
  }
  d.Recipient = age->recipient().String();
  std::lock_guard lock(last.mu);
  last.digest = digest;
  last.recipient = d.Recipient;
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
