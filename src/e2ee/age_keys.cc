/*
 * Creates age X25519 keys and converts them to and from Bech32 text. Parsing adds the stricter
 * rules that the Bech32 layer leaves open: one fixed letter case, the expected prefix and a
 * 32-byte key. An identity derives its public half on construction, so the two always belong
 * together. Temporary buffers that hold the secret here are wiped after use.
 */
#include "e2ee/age_keys.h"

#include <stdexcept>

#include "base/ids.h"
#include "e2ee/bech32.h"

namespace ostrel::e2ee {
namespace {

constexpr std::string_view kRecipientHrp = "age";
// In upper case because Bech32Decode returns the prefix in the case of the text.
constexpr std::string_view kIdentityHrp = "AGE-SECRET-KEY-";

// The caller must have checked that `b` has 32 bytes: a longer one would be copied past the end of
// the array.
Key32 toKey(const Bytes& b) {
  Key32 k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

}  // namespace

std::string AgeRecipient::String() const {
  return Bech32Encode(kRecipientHrp, Bytes(public_key.begin(), public_key.end()));
}

AgeIdentity AgeIdentity::Generate() {
  Key32 secret{};
  RandomBytes(secret.data(), secret.size());
  AgeIdentity id(secret);
  SecureZero(secret.data(), secret.size());
  return id;
}

AgeIdentity::AgeIdentity(const Key32& secret) : secret_(secret) {
  auto pub = X25519Public(secret_);
  if (!pub) {
    // Every 32-byte string is a valid X25519 scalar; only a broken OpenSSL fails here.
    throw std::runtime_error("X25519 public key derivation failed");
  }
  recipient_.public_key = *pub;
}

// Copies are allowed, and each one wipes its own secret.
AgeIdentity::~AgeIdentity() { SecureZero(secret_.data(), secret_.size()); }

std::string AgeIdentity::String() const {
  Bytes raw(secret_.begin(), secret_.end());
  // The checksum is defined over the lower-case prefix, so the text is encoded in lower case and
  // raised afterwards. Digits and hyphens are unaffected.
  std::string lower_hrp = "age-secret-key-";
  std::string text = Bech32Encode(lower_hrp, raw);
  SecureZero(raw);
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 32);
    }
  }
  return text;
}

tl::expected<AgeRecipient, std::string> ParseAgeRecipient(std::string_view text) {
  auto fail = [](std::string_view why) {
    return tl::unexpected("malformed age recipient: " + std::string(why));
  };
  // Needed because Bech32Decode also accepts text that is wholly in upper case.
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') {
      return fail("not in lower case");
    }
  }
  auto decoded = Bech32Decode(text);
  if (!decoded) {
    return fail(decoded.error());
  }
  if (decoded->hrp != kRecipientHrp) {
    return fail("not an age X25519 recipient");
  }
  if (decoded->data.size() != 32) {
    return fail("wrong key length");
  }
  return AgeRecipient{toKey(decoded->data)};
}

tl::expected<AgeIdentity, std::string> ParseAgeIdentity(std::string_view text) {
  auto fail = [](std::string_view why) {
    return tl::unexpected("malformed age secret key: " + std::string(why));
  };
  for (char c : text) {
    if (c >= 'a' && c <= 'z') {
      return fail("not in upper case");
    }
  }
  auto decoded = Bech32Decode(text);
  if (!decoded) {
    return fail(decoded.error());
  }
  Bytes data = std::move(decoded->data);
  // The buffer is wiped on this path too, since a wrong prefix or length may still come with
  // secret bytes.
  if (decoded->hrp != kIdentityHrp || data.size() != 32) {
    SecureZero(data);
    return fail("not an age X25519 secret key");
  }
  Key32 secret = toKey(data);
  SecureZero(data);
  AgeIdentity id(secret);
  SecureZero(secret.data(), secret.size());
  return id;
}

}  // namespace ostrel::e2ee
