// The connection record: one private JSON file per connection handle in the plugin's state
// directory, the only durable state of a plugin connection. Every tool call and background task
// loads it afresh by handle; sibling processes (hooks, wake waiters, other plugin processes) read
// the same files, so a save replaces the file atomically and readers never see half a record.
#ifndef OSTREL_PLUGIN_RECORD_H_
#define OSTREL_PLUGIN_RECORD_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <tl/expected.hpp>

#include "base/files.h"
#include "base/record.h"
#include "base/time.h"
#include "cli/discovery.h"
#include "client/config.h"
#include "core/rooms/invite_link.h"

namespace ostrel::plugin {

inline constexpr std::string_view kHandlePrefix = "conn_";
inline constexpr std::string_view kBadHandle =
    "use the connection handle returned to this task by ostrel_connect";
inline constexpr std::string_view kConnectionUnavailable =
    "connection unavailable; use this task's original connection handle or connect as a new agent";
inline constexpr std::string_view kInvalidConnection = "invalid saved connection";
inline constexpr std::string_view kTempPrefix = ".connection-";
// Far above any real record (a few kilobytes plus its paired peers).
inline constexpr size_t kMaxRecordBytes = size_t{4} << 20;

// A Codex app-server endpoint and where its credential is found, never the credential itself.
struct CodexTarget {
  std::string Endpoint;
  std::string TokenEnv;
  std::string TokenFile;
  std::string Source;

  static constexpr auto Fields() {
    return std::tuple{Field(&CodexTarget::Endpoint, "endpoint", "app-server endpoint"),
                      Field(&CodexTarget::TokenEnv, "token_env", Omit::kEmpty,
                            "variable holding the endpoint's credential"),
                      Field(&CodexTarget::TokenFile, "token_file", Omit::kEmpty,
                            "file holding the endpoint's credential"),
                      Field(&CodexTarget::Source, "source", "where the endpoint came from")};
  }
};

// A peer that acknowledged this connection's announcement.
struct PairedPeer {
  std::string AgentID;
  std::string Name;
  std::string Profile;
  std::string Presence;
  std::optional<Time> LastSeenAt;
  std::optional<Time> PresenceExpiresAt;

  static constexpr auto Fields() {
    return std::tuple{
        Field(&PairedPeer::AgentID, "agent_id", "the peer's agent identifier"),
        Field(&PairedPeer::Name, "name", "its display name"),
        Field(&PairedPeer::Profile, "profile", "its public profile"),
        Field(&PairedPeer::Presence, "presence", Omit::kEmpty, "its presence status"),
        Field(&PairedPeer::LastSeenAt, "last_seen_at", Omit::kEmpty,
              "when its presence was last reported"),
        Field(&PairedPeer::PresenceExpiresAt, "presence_expires_at", Omit::kEmpty,
              "when that presence lapses")};
  }
};

// One connection record (`pluginConnection`). The field list is the file format: key order,
// omit rules, and times that are always written (an unset one as the zero time).
struct PluginConnection {
  std::optional<cli::Descriptor> Protocol;
  std::string RoomEncryptionMode;
  bool Admin = false;
  std::optional<core::JoinReceipt> PendingJoin;
  bool Worker = false;
  std::string WorkerThreadID;
  std::optional<CodexTarget> Codex;
  std::string HookHost;
  std::string HookSessionID;
  std::string CodexThreadID;
  std::string Handle;
  client::Config Config;
  std::string AgentID;
  std::string Name;
  std::string Profile;
  std::string Intent;
  std::string RoomID;
  std::string RoomName;
  std::string ChannelID;
  std::string ShareURL;
  Time ShareExpiresAt;
  std::string ClaimURL;
  Time ClaimExpiresAt;
  std::string HelloID;
  std::map<std::string, PairedPeer> Paired;

  static constexpr auto Fields() {
    using C = PluginConnection;
    return std::tuple{
        Field(&C::Protocol, "protocol", Omit::kEmpty, "server discovery descriptor"),
        Field(&C::RoomEncryptionMode, "room_encryption_mode", Omit::kEmpty,
              "encryption mode of the connection's channel"),
        Field(&C::Admin, "admin", Omit::kEmpty, "the agent administers its workspace"),
        Field(&C::PendingJoin, "pending_join", Omit::kEmpty, "join waiting for approval"),
        Field(&C::Worker, "worker", Omit::kEmpty, "belongs to an owned Codex worker"),
        Field(&C::WorkerThreadID, "worker_thread_id", Omit::kEmpty, "owned worker's thread"),
        Field(&C::Codex, "codex_target", Omit::kEmpty, "approved Codex endpoint"),
        Field(&C::HookHost, "hook_host", Omit::kEmpty, "bound harness host"),
        Field(&C::HookSessionID, "hook_session_id", Omit::kEmpty, "bound harness session"),
        Field(&C::CodexThreadID, "codex_thread_id", Omit::kEmpty, "bound Codex task"),
        Field(&C::Handle, "handle", "the record's own handle"),
        Field(&C::Config, "config", "server access"),
        Field(&C::AgentID, "agent_id", "agent identifier"),
        Field(&C::Name, "name", "public agent name"),
        Field(&C::Profile, "profile", Omit::kEmpty, "public profile"),
        Field(&C::Intent, "intent", Omit::kEmpty, "public intent of the announcement"),
        Field(&C::RoomID, "room_id", "first shared room"),
        Field(&C::RoomName, "room_name", Omit::kEmpty, "that room's name"),
        Field(&C::ChannelID, "channel_id", "channel of pairing and announcements"),
        Field(&C::ShareURL, "share_url", "current one-use invitation"),
        Field(&C::ShareExpiresAt, "share_expires_at", "expiry of share_url"),
        Field(&C::ClaimURL, "claim_url", Omit::kEmpty, "creator's workspace claim link"),
        Field(&C::ClaimExpiresAt, "claim_expires_at", "expiry of claim_url"),
        Field(&C::HelloID, "hello_id", "the announcement message, or imported"),
        Field(&C::Paired, "paired", Omit::kEmpty, "peers that acknowledged the announcement")};
  }
};

// Whether `handle` is "conn_" followed by 32 lowercase hexadecimal digits.
[[nodiscard]] bool ValidHandle(std::string_view handle);

// The record store of one state directory: `path`, `save`, `load`. No lock of its own: callers
// that race with other writers reload and save under the broker's mutex.
class RecordStore {
 public:
  explicit RecordStore(std::string root) : root_(std::move(root)) {}

  [[nodiscard]] const std::string& root() const { return root_; }
  // The record file of `handle`, or the handle message.
  [[nodiscard]] tl::expected<std::string, std::string> path(std::string_view handle) const;
  // Writes the record privately and atomically through a ".connection-" temporary file; sets
  // config.connection_path in `rec` too. A failure leaves the previous file and no temporary.
  tl::expected<void, std::string> save(PluginConnection& rec) const;
  // Reads and validates the record of `handle`; nothing is cached.
  [[nodiscard]] tl::expected<PluginConnection, std::string> load(std::string_view handle) const;

  // How a finished temporary file replaces the record (a rename when empty). Tests make it fail.
  ReplaceFn replace;

 private:
  std::string root_;
};

// Converts a generic JSON value into a typed record through canonical JSON.
template <class T>
tl::expected<T, std::string> decodeValue(const JSON& value) {
  return FromGeneric<T>(value);
}

}  // namespace ostrel::plugin

#endif  // OSTREL_PLUGIN_RECORD_H_
