#include "inbox/crypto.h"

namespace ostrel::inbox {

tl::expected<bool, std::string> decryptInboxEvent(const ContextPtr& /*ctx*/, InboxEvent& /*e*/,
                                                  const client::Config& /*cfg*/) {
  // An encrypted identity never gets this far: opening its inbox is refused.
  return true;
}

std::vector<client::Config> managedCryptoConfigs(const client::Config& /*cfg*/) { return {}; }

}  // namespace ostrel::inbox
