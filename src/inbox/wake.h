// Wake notices: the states of the inbox request ledger a host must act on, each with a key that
// changes when the state does, and the payload a delivery method hands the host for one.
#ifndef OSTREL_INBOX_WAKE_H_
#define OSTREL_INBOX_WAKE_H_

#include <optional>
#include <string>

#include "base/json.h"
#include "inbox/ledger.h"

namespace ostrel::inbox {

struct WakeNotice {
  std::string kind;  // message, mention, semantic_attention, collaboration_attention,
                     // join_request, connection_notice, approval_needed or needs_attention
  std::string key;
};

// The notice one request of `st` gives now, or none.
[[nodiscard]] std::optional<WakeNotice> wakeNotice(const InboxState& st, const InboxRequest& r);

// The notice object {kind, event_seq, notice_key, mentioned} of one request.
[[nodiscard]] JSON noticeObject(const WakeNotice& n, const InboxRequest& r);

// The host wake payload of a notice: its identifiers, the execution block where the work is to
// be delegated, and the instruction text of its kind. A kind it does not know comes back as it
// was.
[[nodiscard]] JSON inboundNotification(const JSON& notice);

}  // namespace ostrel::inbox

#endif  // OSTREL_INBOX_WAKE_H_
