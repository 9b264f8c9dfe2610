/*
 * Builds the labelled byte string that gets signed, and signs or checks it with Ed25519, both
 * through one builder so that signer and checker see identical bytes.
 */
#include "e2ee/signing.h"

namespace ostrel::e2ee {
namespace {

Bytes signedForm(std::string_view label, std::string_view json) {
  Bytes msg;
  msg.reserve(label.size() + 1 + json.size());
  msg.insert(msg.end(), label.begin(), label.end());
  // The zero marks where the label ends; without it "ab" + "c" and "a" + "bc" would sign as the
  // same bytes.
  msg.push_back(0);
  msg.insert(msg.end(), json.begin(), json.end());
  return msg;
}

}  // namespace

tl::expected<Bytes, std::string> signJSON(ByteView private_key, std::string_view label,
                                          std::string_view json) {
  // Must precede the key split: first(32) and the comparison at offset 32 both need the full 64
  // bytes.
  if (private_key.size() != 64) {
    return tl::unexpected(std::string(kMissingSigningKey));
  }
  auto key = Ed25519Key::FromSeed(private_key.first(32));
  if (!key || !ConstantTimeEqual(key->Public().data(), 32, private_key.data() + 32, 32)) {
    return tl::unexpected(std::string(kInvalidSigningIdentity));
  }
  auto sig = key->Sign(signedForm(label, json));
  if (!sig) {
    return tl::unexpected(std::string("ed25519 signing failed"));
  }
  return std::move(*sig);
}

bool verifyJSON(ByteView public_key, std::string_view label, std::string_view json,
                ByteView signature) {
  return Ed25519Verify(public_key, signedForm(label, json), signature);
}

}  // namespace ostrel::e2ee
