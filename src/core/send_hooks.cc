/*
 * Sharing hooks that let every Send through, with an empty draft and no checks.
 */
#include "core/send_hooks.h"

namespace ostrel::core {

Result<SharingDraft> prepareSharing(const ContextPtr&, Service&, const Agent&, const SendInput&) {
  return SharingDraft{};
}

Result<bool> enforceSharing(const ContextPtr&, Tx&, std::string_view, const Agent&,
                            const SendInput&, const sharingContext&) {
  // A success holding false, not an error: Send continues and skips markSharingReviewSent.
  return false;
}

}  // namespace ostrel::core
