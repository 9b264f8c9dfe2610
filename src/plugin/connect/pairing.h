// The pairing handshake between listening connections of one channel: a connection announces
// itself with a hello, every other listening connection answers with an ack, and the announcer
// records each acknowledging agent as a paired peer.
#ifndef OSTREL_PLUGIN_PAIRING_H_
#define OSTREL_PLUGIN_PAIRING_H_

#include <atomic>
#include <map>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/context.h"
#include "base/json.h"
#include "core/messages/message.h"
#include "inbox/event.h"
#include "plugin/broker/record.h"

namespace ostrel::plugin {

inline constexpr std::string_view kAckMetadata =
    R"({"ostrel_connection":"ack","ostrel_listener":true})";

// The workspace's current agents as peers, keyed by agent identifier, revoked agents left out
// and this connection's own agent included; in an encrypted connection every name is the
// agent identifier.
tl::expected<std::map<std::string, PairedPeer>, std::string> connectionPeers(
    const ContextPtr& ctx, const PluginConnection& rec);

// Whether `e` is a pairing message the connection's listener acts on: a peer's hello in its
// channel, which it answers, or a peer's ack of its own hello, which it records.
[[nodiscard]] bool pairingMessage(const PluginConnection& rec, const inbox::InboxEvent& e);

// The ack message answering `hello` in the record's channel.
[[nodiscard]] JSON connectionAck(const PluginConnection& rec, const core::Message& hello);

// Where a connection's intake stands against its own hello. A new inbox reads the feed from its
// start, so the hellos of connections that were in the channel before this one announced itself
// come first; those connections learn of this one by answering its hello, not by being answered
// now. While the intake is still behind its own hello, a peer's hello is history and gets no
// ack. An intake that starts with a cursor has read past its hello before, and a connection
// that never announced itself (no hello, or an imported credential) answers every hello.
class HelloHistory {
 public:
  HelloHistory(const PluginConnection& rec, int64_t cursorAtStart);
  // Whether `e` is a peer's hello from before the connection's own; notes when the own hello
  // goes by. Called by the one intake task, in feed order.
  [[nodiscard]] bool predatesOwn(const inbox::InboxEvent& e);

 private:
  std::string agent_, channel_, hello_;
  std::atomic<bool> behind_;
};

// Whether a REST error text reports a refusal that repeating the same call cannot change: a 4xx
// status other than 408 and 429, or the plain-channel check's refusal of a channel that the
// listing no longer names or that is end-to-end encrypted.
[[nodiscard]] bool lastingRefusal(std::string_view error);

}  // namespace ostrel::plugin

#endif  // OSTREL_PLUGIN_PAIRING_H_
