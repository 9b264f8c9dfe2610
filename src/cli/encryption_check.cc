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
  auto info = e2ee::mlsModuleInfo();
  if (!info) {
    return tl::unexpected(info.error());
  }
  auto stated = [](const std::string& text) { return text.empty() ? std::string("unknown") : text; };
  return JSON{{"ok", true},
              {"protocol", stated(info->protocol)},
              {"implementation", stated(info->implementation)}};
}

}  // namespace ostrel::cli
