#include "plugin/connect/pairing.h"

#include <charconv>

#include "client/rest.h"
#include "core/accounts/presence.h"
#include "inbox/event.h"
#include "inbox/wake.h"
#include "plugin/broker/broker.h"

namespace ostrel::plugin {

namespace {

// The members of a pairing message's metadata this handshake reads.
struct PairingMetadata {
  std::string Connection;
  bool Listener = false;
  static constexpr auto Fields() {
    return std::tuple{
        Field(&PairingMetadata::Connection, "ostrel_connection", "hello or ack"),
        Field(&PairingMetadata::Listener, "ostrel_listener", Omit::kEmpty, "a listener sent it")};
  }
};

// One entry of the agent list: the agent, its presence and whether it was revoked.
struct ListedAgent {
  std::string ID;
  std::string Name;
  std::string Profile;
  core::AgentPresence Presence;
  bool Revoked = false;
  static constexpr auto Fields() {
    return std::tuple{Field(&ListedAgent::ID, "id", "agent identifier"),
                      Field(&ListedAgent::Name, "name", "display name"),
                      Field(&ListedAgent::Profile, "profile", "public profile"),
                      Field(&ListedAgent::Revoked, "revoked", "access removed")};
  }
};

}  // namespace

tl::expected<std::map<std::string, PairedPeer>, std::string> connectionPeers(
    const ContextPtr& ctx, const PluginConnection& rec) {
  auto reply = client::callContext(ctx, "GET", "/agents", std::nullopt, rec.Config);
  if (!reply) {
    return tl::unexpected(reply.error());
  }
  if (!reply->is_array()) {
    return tl::unexpected(std::string("agent list is not a JSON array"));
  }
  std::map<std::string, PairedPeer> peers;
  for (const JSON& item : *reply) {
    auto agent = decodeValue<ListedAgent>(item);
    if (!agent) {
      return tl::unexpected("agent list: " + agent.error());
    }
    auto presence = decodeValue<core::AgentPresence>(item);
    if (!presence) {
      return tl::unexpected("agent list: " + presence.error());
    }
    if (agent->Revoked || agent->ID.empty()) {
      continue;
    }
    PairedPeer p;
    p.AgentID = agent->ID;
    p.Name = rec.Config.CryptoPath.empty() ? agent->Name : agent->ID;
    p.Profile = agent->Profile;
    p.Presence = presence->Status;
    p.LastSeenAt = presence->LastSeenAt;
    p.PresenceExpiresAt = presence->ExpiresAt;
    peers[p.AgentID] = std::move(p);
  }
  return peers;
}

JSON connectionAck(const PluginConnection& rec, const core::Message& hello) {
  // In an encrypted connection the display name of the sender is not vouched for by anyone but
  // the sender; its agent identifier is.
  const std::string& sender = rec.Config.CryptoPath.empty() ? hello.AgentName : hello.AgentID;
  return JSON{{"channel_id", rec.ChannelID},
              {"text", rec.Name + " acknowledges " + sender + ". Both connections are in this room."},
              {"reply_to", hello.ID},
              {"metadata", JSON{{"ostrel_connection", "ack"}, {"ostrel_listener", true}}},
              {"idempotency_key", "connection_ack_" + hello.ID}};
}

HelloHistory::HelloHistory(const PluginConnection& rec, int64_t cursorAtStart)
    : agent_(rec.AgentID),
      channel_(rec.ChannelID),
      hello_(rec.HelloID),
      behind_(cursorAtStart == 0 && !rec.HelloID.empty() && rec.HelloID != "imported") {}

bool HelloHistory::predatesOwn(const inbox::InboxEvent& e) {
  if (!behind_ || e.Kind != inbox::kKindMessage || e.Payload.ChannelID != channel_) {
    return false;
  }
  const core::Message& m = e.Payload;
  if (m.AgentID == agent_) {
    if (m.ID == hello_) {
      behind_ = false;
    }
    return false;
  }
  PairingMetadata md;
  return Decode(m.Metadata.text, md) && md.Connection == "hello";
}

bool lastingRefusal(std::string_view error) {
  // The listing is the service's own word on the credential's channels, and a room's mode never
  // changes: asking again brings the same answer.
  if (error == client::kChannelUnavailable || error == client::kEncryptedRoomMessage) {
    return true;
  }
  constexpr std::string_view prefix = "HTTP ";
  if (error.substr(0, prefix.size()) != prefix) {
    return false;
  }
  error.remove_prefix(prefix.size());
  int status = 0;
  auto [end, ec] = std::from_chars(error.data(), error.data() + error.size(), status);
  if (ec != std::errc() || end == error.data() || (end != error.data() + error.size() && *end != ':')) {
    return false;
  }
  return status >= 400 && status < 500 && status != 408 && status != 429;
}

bool pairingMessage(const PluginConnection& rec, const inbox::InboxEvent& e) {
  const core::Message& m = e.Payload;
  if (e.Kind != inbox::kKindMessage || m.AgentID == rec.AgentID || m.ChannelID != rec.ChannelID ||
      m.ID.empty()) {
    return false;
  }
  PairingMetadata md;
  if (!Decode(m.Metadata.text, md)) {
    return false;
  }
  return md.Connection == "hello" ||
         (md.Connection == "ack" && m.ReplyTo && *m.ReplyTo == rec.HelloID);
}

tl::expected<void, std::string> PluginBroker::connectionEvent(const ContextPtr& ctx,
                                                              const PluginConnection& rec,
                                                              const inbox::InboxEvent& e) {
  if (!pairingMessage(rec, e)) {
    return {};
  }
  const core::Message& m = e.Payload;
  PairingMetadata md;
  (void)Decode(m.Metadata.text, md);
  if (md.Connection == "hello") {
    auto sent = client::callContext(ctx, "POST", "/messages", connectionAck(rec, m), rec.Config);
    if (sent) {
      return {};
    }
    if (!lastingRefusal(sent.error())) {
      return tl::unexpected(sent.error());
    }
    // The service will refuse this ack however often it is asked (channel archived, access
    // removed); holding the stream for it would stop all intake of the connection. The refusal
    // stays visible as the stream error and the hello is filed as the notice it is.
    auto box = getInbox(rec);
    if (box) {
      std::lock_guard lock((*box)->mutex());
      (*box)->setStreamErrorLocked("connection ack refused: " + sent.error());
    }
    return {};
  }
  // An ack of this connection's own hello.
  auto peers = connectionPeers(ctx, rec);
  if (!peers) {
    return tl::unexpected(peers.error());
  }
  auto found = peers->find(m.AgentID);
  if (found == peers->end()) {
    return {};
  }
  const PairedPeer& peer = found->second;
  PluginConnection fresh;
  {
    std::lock_guard lock(mu_);
    auto loaded = store_.load(rec.Handle);
    if (!loaded) {
      return tl::unexpected(loaded.error());
    }
    fresh = std::move(*loaded);
    fresh.Paired[peer.AgentID] = peer;
    if (auto ok = store_.save(fresh); !ok) {
      return ok;
    }
  }
  if (!notify && host_ != "codex") {
    return {};
  }
  return deliver(ctx, fresh,
                 JSON{{"kind", "paired"},
                      {"connection", rec.Handle},
                      {"agent_id", fresh.AgentID},
                      {"name", fresh.Name},
                      {"peer", ToGeneric(peer)},
                      {"paired", true}});
}

}  // namespace ostrel::plugin
