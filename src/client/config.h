// The client's saved configuration of one identity: where its file lives, how it is read with
// the environment's overrides, how it is written, what an identity name may be, and the rule
// every server origin must pass before the client talks to it.
#ifndef OSTREL_CLIENT_CONFIG_H_
#define OSTREL_CLIENT_CONFIG_H_

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include <tl/expected.hpp>

#include "base/record.h"
#include "core/rooms/invite_link.h"

namespace ostrel::client {

// The version this client reports in agent metadata and as its MCP implementation version.
inline constexpr std::string_view kClientVersion = "0.2.17";

// The hosted service's origin, used when neither the file nor the environment names a server.
std::string_view DefaultServer();

// An independent encrypted room whose creation is under way.
struct PendingRoomCreation {
  std::string ID;
  std::string Name;
  std::string Path;

  static constexpr auto Fields() {
    return std::tuple{Field(&PendingRoomCreation::ID, "id", "room identifier chosen here"),
                      Field(&PendingRoomCreation::Name, "name", "room name"),
                      Field(&PendingRoomCreation::Path, "path", "its crypto state file")};
  }
};

// The channels a service has listed as plain ("standard") to one credential. A room's
// encryption mode is fixed when the room is made, so a channel once listed as plain stays plain
// and a plaintext write to it need not list the channels again. Only plain answers are kept: an
// encrypted or unlisted channel is asked about every time. Safe for concurrent use.
class PlainChannelMemo {
 public:
  [[nodiscard]] bool known(std::string_view server, std::string_view token,
                           std::string_view channel) const;
  void remember(std::string_view server, std::string_view token, std::string_view channel);
  // Drops the channel, so that its next write lists the channels again.
  void forget(std::string_view server, std::string_view token, std::string_view channel);

  // Entries kept at most; past it the memo starts afresh.
  static constexpr size_t kLimit = 1024;

 private:
  static std::string key(std::string_view server, std::string_view token,
                         std::string_view channel);
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> plain_;
};

// What every server call carries. A value: callees change only their copy unless they save it.
// The one exception is `PlainChannels`, a memo that copies share and that is never saved.
struct Config {
  std::optional<PendingRoomCreation> PendingEncryptedRoom;
  std::map<std::string, std::string> CryptoRooms;
  std::string EncryptionRoom;
  std::string ConnectionPath;
  std::string CryptoPath;
  std::optional<core::JoinReceipt> PendingJoin;
  std::string Server;
  std::string Token;
  // When set, the plain-channel check of a plaintext write consults and fills it (see
  // PlainChannelMemo); a long-lived connection sets it, a one-off call leaves it empty.
  std::shared_ptr<PlainChannelMemo> PlainChannels;

  static constexpr auto Fields() {
    return std::tuple{
        Field(&Config::PendingEncryptedRoom, "pending_encrypted_room", Omit::kEmpty,
              "encrypted room creation under way"),
        Field(&Config::CryptoRooms, "crypto_rooms", Omit::kEmpty,
              "independent encrypted rooms and their crypto state files"),
        Field(&Config::EncryptionRoom, "encryption_room", Omit::kEmpty,
              "the encrypted room the call is about"),
        Field(&Config::ConnectionPath, "connection_path", Omit::kEmpty,
              "plugin connection record this configuration came from"),
        Field(&Config::CryptoPath, "crypto_path", Omit::kEmpty, "crypto state file"),
        Field(&Config::PendingJoin, "pending_join", Omit::kEmpty,
              "join waiting for the creator's approval"),
        Field(&Config::Server, "server", "server origin"),
        Field(&Config::Token, "token", "agent credential")};
  }
};

// The identity message, shared by the flag check and SelectIdentity.
inline constexpr std::string_view kIdentityMessage =
    "identity must contain 1–64 letters, digits, hyphens or underscores";

// Whether `name` is 1 to 64 ASCII letters, digits, hyphens or underscores.
[[nodiscard]] bool ValidIdentityName(std::string_view name);

// Selects the process-wide identity (empty: none). Set once, before any path is computed.
tl::expected<void, std::string> SelectIdentity(std::string_view name);
[[nodiscard]] const std::string& SelectedIdentity();

// The platform's user configuration directory: $XDG_CONFIG_HOME when absolute, else
// $HOME/.config.
tl::expected<std::string, std::string> userConfigDir();

// The configuration file of the selected identity: OSTREL_CONFIG (or <user config>/ostrel/
// config.json) without one, agents/<name>.json beside it with one. Fails only when the user
// configuration directory cannot be found.
tl::expected<std::string, std::string> configPath();

// Reads the selected identity's file over the defaults, then applies OSTREL_SERVER and (with no
// identity selected) OSTREL_TOKEN. Never fails: whatever cannot be read leaves the defaults.
Config load();

// Writes the configuration of the selected identity privately and atomically (0700 folders,
// 0600 file, unique temporary file renamed over it).
tl::expected<void, std::string> save(const Config& cfg);

// The file a save of the selected identity writes, with its folder made (0700). Checked before
// the server is asked for anything only a save can keep (a credential, a pending join): a
// configuration that cannot be written then fails before an agent exists that nobody holds.
tl::expected<std::string, std::string> prepareSave();

// The same against an explicit path (the two above resolve configPath() first).
Config loadFrom(const std::string& path);
tl::expected<void, std::string> saveTo(const std::string& path, const Config& cfg);

// The server rule: https, or http to exactly localhost, 127.0.0.1 or ::1; a host; no user
// information, no query (not even a bare "?"), no non-empty fragment. A path is allowed.
tl::expected<void, std::string> validateServer(std::string_view server);

inline constexpr std::string_view kServerRuleMessage =
    "server must use HTTPS except on localhost, without embedded credentials, query, or fragment";

// `s` without its trailing slashes.
std::string TrimTrailingSlashes(std::string_view s);

}  // namespace ostrel::client

#endif  // OSTREL_CLIENT_CONFIG_H_
