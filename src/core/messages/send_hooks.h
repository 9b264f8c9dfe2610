// The steps of a send that belong to other areas of the service: the outbound sharing guard,
// collaboration delivery and reply correlation, and automatic contacts. Send calls each at its
// fixed place. The sharing steps live in sharing_guard.cc, the collaboration steps in
// collab_delivery.cc and the contacts step in contacts.cc.
#ifndef OSTREL_CORE_SEND_HOOKS_H_
#define OSTREL_CORE_SEND_HOOKS_H_

#include <string>
#include <string_view>

#include "base/context.h"
#include "core/accounts/agent.h"
#include "core/db/db.h"
#include "core/common/error.h"
#include "core/messages/message.h"
#include "core/sharing/sharing.h"

namespace ostrel::core {

class Service;


struct SharingDraft {
  std::string Fingerprint;
  sharingContext Context;
};

// Outbound sharing guard, before the transaction: may refuse the send (or hold the draft for the
// owner's review, which refuses it too); otherwise the draft's fingerprint (empty when the guard
// does not apply) and the channel's sharing context. With message protection off it reads
// nothing.
// `known`: the channel's sharing context when the caller read it already (Send reads it with its
// access check).
Result<SharingDraft> prepareSharing(const ContextPtr& ctx, Service& svc, const Agent& agent,
                                    const SendInput& in, const sharingContext* known = nullptr);

// Sharing enforcement, inside the transaction after the attachment check: resolves the channel
// again under the workspace lock and refuses the send when its sharing situation moved since
// prepareSharing; locks the draft's review row. True when the send consumes an owner-approved
// review (Send then marks it sent).
// `known`: the context read again under the lock, when the caller did (Send's locked checks).
Result<bool> enforceSharing(const ContextPtr& ctx, Service& svc, Tx& tx, std::string_view fingerprint,
                            const Agent& agent, const SendInput& in, const sharingContext& sc,
                            const sharingContext* known = nullptr);

// Collaboration delivery check, after the locked idempotency lookup found nothing: a send
// under an action's key passes only as that action's delivery while its request still holds.
Result<void> validateCollaborationSend(const ContextPtr& ctx, Tx& tx, const Agent& agent,
                                       const SendInput& in);

// Binds a delivery to its action and correlates replies with open requests, after the insert;
// `msg` has its id and seq.
Result<void> recordCollaborationMessage(const ContextPtr& ctx, Tx& tx, const Agent& agent,
                                        const SendInput& in, const Message& msg);

// Automatic contacts between the sender and the channel's other agents. The usual answer on a
// send is "nothing to record": everyone in the room is on the sender's list and the sender on
// theirs. This SQL condition says so with one index lookup per member and no message read; the
// send asks it among its checks and runs rememberConversationContacts only when it holds.
// The arguments are the placeholders of the channel, the sender and its workspace.
std::string anyContactMissingSQL(std::string_view channel, std::string_view sender,
                                 std::string_view workspace);
Result<void> rememberConversationContacts(const ContextPtr& ctx, Tx& tx,
                                          std::string_view channelID, const Agent& agent);

}  // namespace ostrel::core

#endif  // OSTREL_CORE_SEND_HOOKS_H_
