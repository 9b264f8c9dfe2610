// What the inbox asks of the client encryption layer. This build speaks plain connections only:
// every event is filed as it came, and no device manages encrypted workspaces or rooms.
#ifndef OSTREL_INBOX_CRYPTO_H_
#define OSTREL_INBOX_CRYPTO_H_

#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "base/context.h"
#include "client/config.h"
#include "inbox/event.h"

namespace ostrel::inbox {

// Gives an encrypted event its plaintext in place and says whether to file it (false: the
// cursor moves past it unfiled). On a plain connection every event is filed unchanged.
tl::expected<bool, std::string> decryptInboxEvent(const ContextPtr& ctx, InboxEvent& e,
                                                  const client::Config& cfg);

// The crypto configurations of the encrypted workspaces and rooms this device created.
std::vector<client::Config> managedCryptoConfigs(const client::Config& cfg);

}  // namespace ostrel::inbox

#endif  // OSTREL_INBOX_CRYPTO_H_
