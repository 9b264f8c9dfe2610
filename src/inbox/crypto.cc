/*
 * Holds the process-wide encryption hooks as atomic function pointers and sends event opening and
 * workspace listing through them, with a fallback for each while none is installed.
 */
#include "inbox/crypto.h"

#include <atomic>

#include "client/rest.h"

namespace ostrel::inbox {

namespace {

// Installed once at start-up, before any inbox opens; read by every intake.
std::atomic<decltype(EventCheck::decrypt)> gDecrypt{nullptr};
std::atomic<decltype(EventCheck::managed)> gManaged{nullptr};

}  // namespace

void SetEventCheck(const EventCheck& check) {
  gDecrypt.store(check.decrypt);
  gManaged.store(check.managed);
}

// Looks at the decrypt hook alone: a check that brings just `managed` does not count as installed.
bool EventCheckInstalled() { return gDecrypt.load() != nullptr; }

tl::expected<bool, EventCheckError> decryptInboxEvent(const ContextPtr& ctx, InboxEvent& e,
                                                      const client::Config& cfg) {
  if (auto fn = gDecrypt.load()) {
    // Once a check is installed, events of plain connections go through it too.
    return fn(ctx, e, cfg);
  }
  if (!cfg.CryptoPath.empty()) {
    return tl::unexpected(EventCheckError{EventCheckError::Kind::kFailure,
                                          std::string(client::kEncryptedNotBuilt)});
  }
  return true;
}

std::vector<client::Config> managedCryptoConfigs(const client::Config& cfg) {
  if (auto fn = gManaged.load()) {
    return fn(cfg);
  }
  return {};
}

}  // namespace ostrel::inbox
