// The command table of the flag-parsed words that need a saved credential.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <string_view>

#include "base/files.h"
#include "base/ids.h"
#include "base/platform/files.h"
#include "base/record.h"
#include "cli/command.h"
#include "cli/watch.h"
#include "client/rest.h"
#include "clientcrypto/archive.h"
#include "clientcrypto/backup.h"
#include "clientcrypto/export.h"
#include "clientcrypto/invite.h"
#include "clientcrypto/manage.h"
#include "clientcrypto/membership.h"
#include "clientcrypto/rooms.h"
#include "clientcrypto/tool.h"
#include "core/messages/message.h"

namespace ostrel::cli {

using client::save;
using client::call;
using client::request;
using client::EncodeQuery;
using client::BodySink;

namespace {

// An upload is sent from memory; the service refuses attachments far smaller than this.
constexpr size_t kMaxUploadBytes = size_t{1} << 30;

CommandResult get(Invocation& inv, const std::string& path) {
  return call("GET", path, std::nullopt, inv.cfg);
}

CommandResult post(Invocation& inv, const std::string& path, JSON body) {
  return call("POST", path, std::move(body), inv.cfg);
}

// Pieces of a comma-separated flag, empty pieces kept; nothing for an empty flag.
std::vector<std::string> splitCommas(const std::string& s) {
  std::vector<std::string> out;
  if (s.empty()) {
    return out;
  }
  size_t start = 0;
  while (true) {
    auto comma = s.find(',', start);
    out.push_back(s.substr(start, comma - start));
    if (comma == std::string::npos) {
      return out;
    }
    start = comma + 1;
  }
}

constexpr std::string_view kProvideRoom = "provide a room ID with --room";

// An identifier that may be placed in a path: the prefix and none of "/", "?" and "#".
bool pathID(const std::string& id, std::string_view prefix) {
  return id.starts_with(prefix) && id.find_first_of("/?#") == std::string::npos;
}

// The file's own name: only that leaves the machine, never the folders above it (on Windows
// they name the user), whichever of the system's separators the path uses.
std::string baseName(std::string path) {
  while (path.size() > 1 && platform::IsPathSeparator(path.back())) {
    path.pop_back();
  }
  return platform::BaseNameOf(path);
}

// The words that post into a channel name it themselves: the service's "Channel not found." for
// an empty identifier would not say which flag was left out.
tl::expected<void, std::string> needChannel(const Flags& f) {
  if (f.channel.empty()) {
    return tl::unexpected(std::string("provide a channel ID with --channel"));
  }
  return {};
}

CommandResult me(Invocation& inv) { return get(inv, "/me"); }
CommandResult listWord(Invocation& inv) { return get(inv, "/" + inv.word); }
CommandResult onboarding(Invocation& inv) { return get(inv, "/onboarding"); }
CommandResult saveWorkspace(Invocation& inv) {
  return post(inv, "/workspace/claim", JSON::object());
}
CommandResult joinRequests(Invocation& inv) { return get(inv, "/join-requests"); }

CommandResult send(Invocation& inv) {
  const Flags& f = inv.flags;
  auto metadata = CompactJSON(f.metadata);
  if (!metadata) {
    return tl::unexpected(std::string("metadata must be JSON"));
  }
  if (auto ok = needChannel(f); !ok) {
    return tl::unexpected(ok.error());
  }
  core::SendInput in;
  in.ChannelID = f.channel;
  in.Text = f.text;
  in.SharingPurpose = f.sharingPurpose;
  in.SharingContext = f.sharingContext;
  in.Metadata = RawJSON{*metadata};
  in.Mentions = splitCommas(f.mentions);
  in.AttachmentIDs = splitCommas(f.attachments);
  // Without a key every send is a new message; a retry passes the same --key.
  in.IdempotencyKey = f.key.empty() ? ID("cli_") : f.key;
  return post(inv, "/messages", ToGeneric(in));
}

CommandResult history(Invocation& inv) {
  const Flags& f = inv.flags;
  return get(inv, "/messages?" + EncodeQuery({{"after", std::to_string(f.after)},
                                              {"before", std::to_string(f.before)},
                                              {"channel_id", f.channel},
                                              {"q", f.query}}));
}

CommandResult upload(Invocation& inv) {
  const Flags& f = inv.flags;
  if (auto ok = needChannel(f); !ok) {
    return tl::unexpected(ok.error());
  }
  if (f.file.empty()) {
    return tl::unexpected(std::string("provide a file path with --file"));
  }
  auto bytes = ReadFileBounded(f.file, kMaxUploadBytes);
  if (!bytes) {
    return tl::unexpected(bytes.error());
  }
  std::string path =
      "/uploads?" + EncodeQuery({{"channel_id", f.channel}, {"name", baseName(f.file)}});
  auto res = request("POST", path, std::move(*bytes), inv.cfg);
  if (!res) {
    return tl::unexpected(res.error());
  }
  auto value = ParseGenericJSON(res->body);
  if (!value) {
    return tl::unexpected(value.error());
  }
  return *value;
}

// Writes the export into a file that appears only once the service has answered with success
// and the whole archive is on disk, and never over an existing file.
CommandResult exportArchive(Invocation& inv) {
  const std::string& path = inv.flags.out;
  if (!inv.cfg.CryptoPath.empty()) {
    // The service's archive holds ciphertext: this device rewrites it with what it can open.
    if (auto ok = clientcrypto::cryptoExport(Context::Background(), path, inv.cfg); !ok) {
      return tl::unexpected(ok.error());
    }
    return JSON{{"path", path}};
  }
  // The download goes to a private temporary beside `path` and takes that name only whole, so
  // a failed or killed download never leaves a partial archive there.
  NewPrivateFile file;
  bool created = false;
  std::string copyError;
  BodySink sink = [&](std::string_view chunk) {
    if (!created) {
      if (auto made = file.Create(path); !made) {
        copyError = made.error();
        return false;
      }
      created = true;
    }
    while (!chunk.empty()) {
      ssize_t n = platform::WriteFd(file.fd(), chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        copyError = "write " + path + ": " + std::strerror(errno);
        return false;
      }
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
  auto res = request("GET", "/export", std::nullopt, inv.cfg, &sink);
  if (!copyError.empty()) {
    return tl::unexpected(copyError);
  }
  if (!res) {
    return tl::unexpected(res.error());
  }
  if (!created) {
    return tl::unexpected("write " + path + ": the server sent no archive");
  }
  if (auto done = file.Commit(); !done) {
    return tl::unexpected(done.error());
  }
  return JSON{{"path", path}};
}

// An invitation is always to one room: the service's "Room not found." for an empty identifier
// would not say which flag was left out.
CommandResult invite(Invocation& inv) {
  if (inv.flags.room.empty()) {
    return tl::unexpected(std::string(kProvideRoom));
  }
  return post(inv, "/invites", JSON{{"room_id", inv.flags.room}});
}

CommandResult security(Invocation& inv) {
  const std::string& v = inv.flags.requireJoinApproval;
  if (v.empty()) {
    return get(inv, "/account/security");
  }
  if (v != "true" && v != "false") {
    return tl::unexpected(std::string("require-join-approval must be true or false"));
  }
  return post(inv, "/account/security", JSON{{"require_join_approval", v == "true"}});
}

CommandResult joinDecide(Invocation& inv) {
  const std::string& id = inv.flags.requestID;
  if (!pathID(id, "jr_")) {
    return tl::unexpected(std::string("provide a join request ID"));
  }
  return post(inv, "/join-requests/" + id, JSON{{"decision", inv.flags.decision}});
}

// Saves this command's configuration: the connection's rooms and pending creation live in it.
clientcrypto::SaveConfigFn saveThisConfig() {
  return [](const client::Config& cfg) { return save(cfg); };
}

CommandResult roomCreate(Invocation& inv) {
  if (!inv.flags.e2ee) {
    return post(inv, "/rooms", JSON{{"name", inv.flags.name}});
  }
  auto path = client::configPath();
  if (!path) {
    return tl::unexpected(path.error());
  }
  return clientcrypto::createLocalEncryptedRoom(Context::Background(), inv.cfg,
                                                *path + ".e2ee.json", inv.flags.name,
                                                saveThisConfig());
}

CommandResult roomArchive(Invocation& inv) {
  const std::string& id = inv.flags.room;
  if (!pathID(id, "rm_")) {
    return tl::unexpected(std::string(kProvideRoom));
  }
  return post(inv, "/rooms/" + id + "/archive", JSON{{"archived", inv.word == "room-archive"}});
}

CommandResult channelCreate(Invocation& inv) {
  return post(inv, "/channels", JSON{{"name", inv.flags.name}, {"room_id", inv.flags.room}});
}

CommandResult watchFeed(Invocation& inv) {
  auto ok = watch(Context::Background(), inv.flags.after, inv.cfg, inv.io.out, inv.io.err);
  if (!ok) {
    return tl::unexpected(ok.error());
  }
  return JSON(JSON::value_t::discarded);
}

CommandResult encryptionHistoryBackup(Invocation& inv) {
  return clientcrypto::backupHistory(Context::Background(), inv.flags.out, inv.cfg);
}

CommandResult encryptionHistoryRestore(Invocation& inv) {
  return clientcrypto::restoreHistory(Context::Background(), inv.flags.file, inv.flags.keyFile,
                                      inv.cfg);
}

CommandResult encryptionJoinRoom(Invocation& inv) {
  return clientcrypto::joinIndependentRoom(Context::Background(), inv.cfg, inv.flags.invite,
                                           saveThisConfig());
}

CommandResult encryptionRejectionsWord(Invocation& inv) {
  return clientcrypto::encryptionRejections(Context::Background(), inv.cfg);
}

CommandResult encryptionRequests(Invocation& inv) {
  return clientcrypto::encryptionManage(Context::Background(), inv.cfg, "", "", "");
}

CommandResult encryptionApprove(Invocation& inv) {
  return clientcrypto::encryptionManage(Context::Background(), inv.cfg, inv.flags.requestID,
                                        inv.flags.fingerprint, "");
}

CommandResult encryptionRevoke(Invocation& inv) {
  return clientcrypto::encryptionManage(Context::Background(), inv.cfg, "", "", inv.flags.agent);
}

// The denial goes through the tool dispatcher, as the agent's encryption_deny does; the command
// prints the answer itself, and a refusal is the error line.
CommandResult encryptionDeny(Invocation& inv) {
  JSON args{{"request_id", inv.flags.requestID}};
  if (!inv.flags.room.empty()) {
    args["room_id"] = inv.flags.room;
  }
  auto result = clientcrypto::encryptedTool(Context::Background(), "encryption_deny", args, inv.cfg);
  if (!result) {
    return tl::unexpected(result.error().message);
  }
  const JSON* content = result->contains("content") ? &(*result)["content"] : nullptr;
  if (content == nullptr || !content->is_array() || content->size() != 1 ||
      !(*content)[0].value("text", JSON()).is_string()) {
    return tl::unexpected(std::string("invalid tool result"));
  }
  const std::string& text = (*content)[0]["text"].get_ref<const std::string&>();
  if (result->value("isError", false)) {
    return tl::unexpected(text);
  }
  return ParseGenericJSON(text);
}

CommandResult encryptionAdmissionPolicy(Invocation& inv) {
  const std::string& v = inv.flags.automaticInvites;
  if (!v.empty() && v != "true" && v != "false") {
    return tl::unexpected(std::string("automatic-invites must be true or false"));
  }
  std::optional<bool> automatic;
  if (!v.empty()) {
    automatic = v == "true";
  }
  return clientcrypto::encryptionAdmissionPolicy(Context::Background(), automatic, inv.cfg);
}

CommandResult encryptionRotate(Invocation& inv) {
  return clientcrypto::rotateMLS(Context::Background(), inv.cfg);
}

const std::map<std::string, CommandFn, std::less<>>& table() {
  static const std::map<std::string, CommandFn, std::less<>> kTable = {
      {"me", me},
      {"rooms", listWord},
      {"agents", listWord},
      {"channels", listWord},
      {"onboarding", onboarding},
      {"save", saveWorkspace},
      {"send", send},
      {"history", history},
      {"search", history},
      {"upload", upload},
      {"export", exportArchive},
      {"invite", invite},
      {"security", security},
      {"join-requests", joinRequests},
      {"join-decide", joinDecide},
      {"room-create", roomCreate},
      {"room-archive", roomArchive},
      {"room-restore", roomArchive},
      {"channel-create", channelCreate},
      {"call", CallCommand},
      {"watch", watchFeed},
      {"encryption-requests", encryptionRequests},
      {"encryption-approve", encryptionApprove},
      {"encryption-deny", encryptionDeny},
      {"encryption-revoke", encryptionRevoke},
      {"encryption-rotate", encryptionRotate},
      {"encryption-rejections", encryptionRejectionsWord},
      {"encryption-history-backup", encryptionHistoryBackup},
      {"encryption-history-restore", encryptionHistoryRestore},
      {"encryption-admission-policy", encryptionAdmissionPolicy},
      {"encryption-join-room", encryptionJoinRoom},
  };
  return kTable;
}

}  // namespace

CommandFn FindCommand(const std::string& word) {
  auto it = table().find(word);
  return it == table().end() ? nullptr : it->second;
}

std::vector<std::string> TableWords() {
  std::vector<std::string> words;
  for (const auto& [word, fn] : table()) {
    words.push_back(word);
  }
  return words;
}

}  // namespace ostrel::cli
