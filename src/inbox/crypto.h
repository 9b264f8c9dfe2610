// What the inbox asks of the client encryption layer. The inbox itself knows nothing of keys:
// the encryption layer installs its event check here, and until it has, an encrypted identity
// cannot open an inbox (filing events unopened would hand workers ciphertext).
#ifndef OSTREL_INBOX_CRYPTO_H_
#define OSTREL_INBOX_CRYPTO_H_

#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "base/context.h"
#include "client/config.h"
#include "inbox/event.h"

namespace ostrel::inbox {

// Why the event check refused an event. A verdict concerns the event alone (its routing or
// content was altered, it cannot be opened, plaintext arrived where only sealed content
// belongs): the event is passed over unfiled and the feed goes on. Any other failure (trust,
// this device's state, the network) stops the intake attempt.
struct EventCheckError {
  enum class Kind { kFailure, kVerdict };
  Kind kind = Kind::kFailure;
  std::string message;
};

// The encryption layer's part. Either member may be left null.
struct EventCheck {
  // Gives an encrypted event its plaintext in place and says whether to file it.
  tl::expected<bool, EventCheckError> (*decrypt)(const ContextPtr& ctx, InboxEvent& e,
                                                 const client::Config& cfg) = nullptr;
  // The crypto configurations of the encrypted workspaces and rooms this device created.
  std::vector<client::Config> (*managed)(const client::Config& cfg) = nullptr;
};

// Installs the encryption layer's check for every inbox of the process.
void SetEventCheck(const EventCheck& check);
// Whether an encryption layer installed its check.
[[nodiscard]] bool EventCheckInstalled();

// Gives an encrypted event its plaintext in place and says whether to file it (false: the
// cursor moves past it unfiled). On a plain connection every event is filed unchanged.
tl::expected<bool, EventCheckError> decryptInboxEvent(const ContextPtr& ctx, InboxEvent& e,
                                                      const client::Config& cfg);

// The crypto configurations of the encrypted workspaces and rooms this device created.
std::vector<client::Config> managedCryptoConfigs(const client::Config& cfg);

}  // namespace ostrel::inbox

#endif  // OSTREL_INBOX_CRYPTO_H_
