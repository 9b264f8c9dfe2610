#include "e2ee/local_seal.h"

#include "base/ids.h"

namespace ostrel::e2ee {
namespace {

constexpr size_t kNonceSize = 12;

tl::unexpected<std::string> invalidKey() {
  return tl::unexpected(std::string("invalid encryption key"));
}

}  // namespace

tl::expected<Bytes, std::string> SealLocal(ByteView key, ByteView plaintext, ByteView aad) {
  if (key.size() != 32) {
    return invalidKey();
  }
  Bytes out = RandomBytes(kNonceSize);
  out.reserve(kSealOverhead + plaintext.size());
  if (!AEADSeal(AEAD::kAES256GCM, key, ByteView(out).first(kNonceSize), plaintext, aad, out)) {
    return tl::unexpected(std::string("AES-256-GCM sealing failed"));
  }
  return out;
}

tl::expected<Bytes, std::string> OpenLocal(ByteView key, ByteView sealed, ByteView aad) {
  if (key.size() != 32) {
    return invalidKey();
  }
  if (sealed.size() < kSealOverhead) {
    return tl::unexpected(std::string("invalid encrypted payload"));
  }
  Bytes out;
  out.reserve(sealed.size() - kSealOverhead);
  if (!AEADOpen(AEAD::kAES256GCM, key, sealed.first(kNonceSize), sealed.subspan(kNonceSize), aad,
                out)) {
    return tl::unexpected(std::string("message authentication failed"));
  }
  return out;
}

}  // namespace ostrel::e2ee
