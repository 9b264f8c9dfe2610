#include "cli/encryption_check.h"

#include "e2ee/identity.h"
#include "e2ee/mls_bridge.h"

namespace ostrel::cli {

tl::expected<JSON, std::string> EncryptionCheck() {
  auto identity = e2ee::NewIdentity();
  if (!identity) {
    return tl::unexpected(identity.error());
  }
  e2ee::MLSRequest req;
  req.Op = "key_package";
  req.SigningKey = identity->SigningKey;
  auto res = e2ee::MLS(Context::Background(), req);
  SecureZero(identity->SigningKey);
  if (!res) {
    return tl::unexpected(res.error().message);
  }
  return JSON{{"ok", true}, {"protocol", "MLS 1.0"}, {"implementation", "OpenMLS 0.9.0"}};
}

}  // namespace ostrel::cli
