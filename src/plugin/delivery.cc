/*
 * Turns the host and two capability flags into a ranked list of delivery methods, and each list
 * ends with the durable inbox.
 */
#include "plugin/delivery.h"

namespace ostrel::plugin {

std::vector<std::string> deliveryPriorities(std::string_view host, bool native, bool hasNotify) {
  auto list = [](std::initializer_list<std::string_view> methods) {
    return std::vector<std::string>(methods.begin(), methods.end());
  };
  if (host == "codex") {
    return list({kExperimentalMCP, kCodexAppServer, kCodexQueue, kDelegatedListener, kHooks,
                 kDurableInbox});
  }
  // The order of the checks decides: both codex hosts ignore the flags, and native or hasNotify
  // outranks the lists chosen by the other host names.
  if (host == "codex-worker") {
    return list({kOwnedCodexWorker, kDurableInbox});
  }
  if (native) {
    return list({kClaudeAsyncRewake, kClaudeChannel, kDelegatedListener, kHooks, kDurableInbox});
  }
  if (hasNotify) {
    return list({kHostCallback, kDurableInbox});
  }
  if (host == "claude") {
    return list({kClaudeAsyncRewake, kDelegatedListener, kHooks, kDurableInbox});
  }
  if (host == "cursor" || host == "copilot") {
    return list({kDelegatedListener, kHooks, kDurableInbox});
  }
  return list({kDurableInbox});
}

}  // namespace ostrel::plugin
