#include "clientcrypto/tool.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/files.h"
#include "base/record.h"
#include "client/rest.h"
#include "clientcrypto/archive.h"
#include "clientcrypto/backup.h"
#include "clientcrypto/export.h"
#include "clientcrypto/files.h"
#include "clientcrypto/invite.h"
#include "clientcrypto/manage.h"
#include "clientcrypto/membership.h"
#include "clientcrypto/messages.h"
#include "clientcrypto/room_policy.h"
#include "clientcrypto/room_states.h"
#include "clientcrypto/rooms.h"
#include "clientcrypto/routes.h"
#include "clientcrypto/routing.h"
#include "clientcrypto/state.h"
#include "core/rooms/room.h"
#include "core/common/url.h"
#include "inbox/event.h"
#include "inbox/local_tools.h"
#include "inbox/remote.h"
#include "mcp/tool_arguments.h"
#include "tooldefs/tool_definitions.h"

namespace ostrel::clientcrypto {

namespace {

using Answer = tl::expected<JSON, std::string>;

// A connection record holds a configuration and a little more; far below this.
constexpr size_t kMaxConnectionRewriteBytes = size_t{4} << 20;

// The room-scoped local tools that cannot guess their room when the connection holds several.
// (encryption_requests and encryption_approve find their room from the pending request.)
constexpr std::array<std::string_view, 7> kRoomScopedTools = {
    "encryption_deny",           "encryption_revoke",          "encryption_rotate",
    "encryption_rejections",     "encryption_history_backup",  "encryption_history_restore",
    "encryption_admission_policy"};

// An argument counts only as a JSON string; anything else reads as empty.
std::string text(const JSON& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Whether the member is there and not JSON null.
bool given(const JSON& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && !it->is_null();
}

mcp::Reply callFailure(std::string message) {
  return tl::unexpected(mcp::RpcError{mcp::kInternalError, std::move(message), nullptr});
}

mcp::Reply toolResult(const Answer& answer) {
  auto result = localToolResult(answer);
  if (!result) {
    return callFailure(result.error());
  }
  return std::move(*result);
}

// The call on a session of its own, closed whatever the outcome; result and error as the
// service's MCP endpoint sent them.
mcp::Reply forward(const ContextPtr& ctx, std::string_view tool, const JSON& args,
                   const client::Config& cfg) {
  auto session = inbox::RemoteSession::open(cfg, inbox::EventStream::kNone);
  if (!session) {
    return callFailure(session.error());
  }
  auto result = (*session)->callTool(ctx, std::string(tool), args);
  (*session)->close();
  return result;
}

// A number as a query value: whole numbers in plain decimal digits at any size, others in the
// shortest decimal form that reads back to the same value, never with an exponent (a cursor
// written as "1.234567e+06" would not read as the integer the service expects).
std::string plainDecimal(double v) {
  std::array<char, 512> buf;  // a double's fixed form has at most 309 integer digits
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  if (ec != std::errc()) {
    return CanonicalJSON(JSON(v));
  }
  return std::string(buf.data(), end);
}

std::string queryValue(const JSON& v) {
  switch (v.type()) {
    case JSON::value_t::string:
      return v.get<std::string>();
    case JSON::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case JSON::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case JSON::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case JSON::value_t::number_float:
      return plainDecimal(v.get<double>());
    default:
      // null, lists and objects have no text form of their own: their compact JSON.
      return CanonicalJSON(v);
  }
}

// The decrypted history: every argument but `connection` as one query parameter, `query` as
// `q`, `metadata` as its compact JSON.
Answer messagesSearch(const ContextPtr& ctx, const JSON& args, const client::Config& cfg) {
  std::vector<std::pair<std::string, std::string>> params;
  for (const auto& [key, value] : args.items()) {
    if (key == "connection") {
      continue;
    }
    params.emplace_back(key == "query" ? "q" : key,
                        key == "metadata" ? CanonicalJSON(value) : queryValue(value));
  }
  return client::callContext(ctx, "GET", "/messages?" + core::EncodeQuery(std::move(params)),
                             std::nullopt, cfg);
}

// The service's event wait, its messages opened here. A verdict on one message (its routing or
// content was altered, it does not verify) drops that event: failing the call would hand the
// agent the same event again at its next wait, for ever. A message sealed before this device
// joined, or one put in quarantine, is dropped too. Trust, state and network failures still fail
// the call.
mcp::Reply eventsWait(const ContextPtr& ctx, const JSON& args, const client::Config& cfg) {
  auto remote = forward(ctx, "events_wait", args, cfg);
  if (!remote) {
    return remote;
  }
  auto flagged = remote->find("isError");
  if (flagged != remote->end() && flagged->is_boolean() && flagged->get<bool>()) {
    return remote;
  }
  auto content = remote->find("content");
  if (content == remote->end() || !content->is_array() || content->size() != 1 ||
      !(*content)[0].is_object() || (*content)[0].value("type", JSON()) != "text" ||
      !(*content)[0].value("text", JSON()).is_string()) {
    return toolResult(errorAnswer(kBadEventResponse));
  }
  std::vector<inbox::InboxEvent> events;
  if (auto ok = Decode((*content)[0]["text"].get_ref<const std::string&>(), events); !ok) {
    return toolResult(errorAnswer(kBadEventResponse));
  }
  RoomStates states;
  JSON kept = JSON::array();
  for (inbox::InboxEvent& e : events) {
    if (e.Kind == inbox::kKindMessage) {
      if (e.ChannelID != e.Payload.ChannelID) {
        continue;  // kEventRouting: a verdict on this event alone
      }
      if (auto ok = decryptRoomMessage(ctx, e.Payload, cfg, &states); !ok) {
        if (ok.error().kind == MessageError::Kind::kFailure) {
          return toolResult(errorAnswer(ok.error().message));
        }
        continue;
      }
      if (!e.Payload.EncryptionError.empty()) {
        continue;
      }
    }
    kept.push_back(ToGeneric(e));
  }
  return toolResult(kept);
}

Answer encryptionDenyTool(const ContextPtr& ctx, const JSON& args, const client::Config& cfg) {
  return encryptionDeny(ctx, text(args, "request_id"), cfg);
}

Answer attachmentUpload(const ContextPtr& ctx, const JSON& args, const client::Config& cfg) {
  auto bytes = Base64Decode(text(args, "data"), Base64::kStd);
  if (!bytes) {
    return errorAnswer("illegal base64 data");
  }
  std::string_view raw(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  return uploadToChannel(ctx, text(args, "channel_id"), text(args, "name"), cfg, raw);
}

Answer attachmentDownload(const ContextPtr& ctx, const JSON& args, const client::Config& cfg) {
  const std::string id = text(args, "attachment_id");
  auto blob = fetchBlob(ctx, id, cfg);
  if (!blob) {
    return tl::unexpected(blob.error());
  }
  if (id.starts_with("blob_plain_")) {
    return JSON{{"attachment", ToGeneric(blob->Record)}, {"data", Base64Encode(blob->Body)}};
  }
  auto opened = openRoomFile(ctx, id, "", blob->Body, cfg);
  if (!opened) {
    return tl::unexpected(opened.error().message);
  }
  JSON out{{"attachment", ToGeneric(opened->Record)}, {"data", Base64Encode(opened->Content)}};
  SecureZero(opened->Content);
  return out;
}

// Membership of an encrypted room changes under the creator's signature; the service's member
// route would let the service decide who reads the room.
Answer roomMemberUpdate(const ContextPtr& ctx, const JSON& args, const client::Config& cfg) {
  auto listed = client::rawCallContext(ctx, "GET", "/rooms", std::nullopt, cfg);
  if (!listed) {
    return listed;
  }
  auto rooms = FromGeneric<std::vector<core::Room>>(*listed);
  if (!rooms) {
    return tl::unexpected(rooms.error());
  }
  auto present = args.find("present");
  if (present == args.end() || !present->is_boolean()) {
    return errorAnswer(kPresentBoolean);
  }
  const std::string room = text(args, "room_id");
  const std::string agent = text(args, "agent_id");
  const bool add = present->get<bool>();
  const bool encrypted = std::any_of(rooms->begin(), rooms->end(), [&](const core::Room& r) {
    return r.ID == room && r.EncryptionMode == "e2ee";
  });
  if (encrypted) {
    return encryptedRoomMember(ctx, room, agent, add, cfg);
  }
  return client::rawCallContext(
      ctx, add ? "PUT" : "DELETE",
      "/rooms/" + core::PathEscape(room) + "/members/" + core::PathEscape(agent), std::nullopt,
      cfg);
}

Answer admissionPolicy(const ContextPtr& ctx, const JSON& args, const client::Config& cfg) {
  std::optional<bool> automatic;
  if (auto it = args.find("automatic_invites"); it != args.end()) {
    if (!it->is_boolean()) {
      return errorAnswer(kAutomaticInvitesBoolean);
    }
    automatic = it->get<bool>();
  }
  return encryptionAdmissionPolicy(ctx, automatic, cfg);
}

Answer dataExport(const ContextPtr& ctx, const JSON& args, const client::Config& cfg) {
  std::string out = text(args, "out");
  if (out.empty()) {
    out = cfg.CryptoPath + ".export.zip";
  }
  if (auto ok = cryptoExport(ctx, out, cfg); !ok) {
    return tl::unexpected(ok.error());
  }
  return JSON{{"path", out}};
}

Answer approve(const ContextPtr& ctx, const JSON& args, const client::Config& cfg) {
  const std::string request = text(args, "request_id");
  const std::string fingerprint = text(args, "fingerprint");
  // Without them the manager would list the pending devices: an approval that silently did
  // nothing but list reads like success to an agent.
  if (request.empty() || fingerprint.empty()) {
    return errorAnswer(kApproveArguments);
  }
  return encryptionManage(ctx, cfg, request, fingerprint, "");
}

Answer revoke(const ContextPtr& ctx, const JSON& args, const client::Config& cfg) {
  const std::string agent = text(args, "agent_id");
  if (agent.empty()) {
    return errorAnswer(kRevokeArgument);
  }
  return encryptionManage(ctx, cfg, "", "", agent);
}

Answer joinRoom(const ContextPtr& ctx, const JSON& args, const client::Config& cfg) {
  client::Config own = cfg;
  return joinIndependentRoom(ctx, own, text(args, "invite"),
                             [](const client::Config& joined) { return saveJoinedConfig(joined); });
}

using Handler = Answer (*)(const ContextPtr&, const JSON&, const client::Config&);

Handler handlerFor(std::string_view tool) {
  static constexpr std::pair<std::string_view, Handler> kHandlers[] = {
      {"data_export", dataExport},
      {"message_send",
       [](const ContextPtr& ctx, const JSON& args, const client::Config& cfg) -> Answer {
         return client::callContext(ctx, "POST", "/messages", args, cfg);
       }},
      {"invite_create",
       [](const ContextPtr& ctx, const JSON& args, const client::Config& cfg) -> Answer {
         return client::callContext(ctx, "POST", "/invites", args, cfg);
       }},
      {"messages_search", messagesSearch},
      {"encryption_deny", encryptionDenyTool},
      {"attachment_upload", attachmentUpload},
      {"attachment_download", attachmentDownload},
      {"room_member_update", roomMemberUpdate},
      {"encryption_requests",
       [](const ContextPtr& ctx, const JSON&, const client::Config& cfg) -> Answer {
         return encryptionManage(ctx, cfg, "", "", "");
       }},
      {"encryption_approve", approve},
      {"encryption_revoke", revoke},
      {"encryption_rotate",
       [](const ContextPtr& ctx, const JSON&, const client::Config& cfg) -> Answer {
         return rotateMLS(ctx, cfg);
       }},
      {"encryption_rejections",
       [](const ContextPtr& ctx, const JSON&, const client::Config& cfg) -> Answer {
         return encryptionRejections(ctx, cfg);
       }},
      {"encryption_history_backup",
       [](const ContextPtr& ctx, const JSON& args, const client::Config& cfg) -> Answer {
         return backupHistory(ctx, text(args, "out"), cfg);
       }},
      {"encryption_history_restore",
       [](const ContextPtr& ctx, const JSON& args, const client::Config& cfg) -> Answer {
         return restoreHistory(ctx, text(args, "file"), text(args, "key_file"), cfg);
       }},
      {"encryption_admission_policy", admissionPolicy},
      {"encryption_join_room", joinRoom},
  };
  for (const auto& [name, handler] : kHandlers) {
    if (name == tool) {
      return handler;
    }
  }
  return nullptr;
}

// The definition of a tool this device answers itself: one of its own local tools, or a tool of
// the service's catalog that takes an encrypting path here. Null for a name that is neither.
JSON definitionOf(std::string_view tool) {
  auto find = [tool](std::vector<JSON> list) -> JSON {
    for (JSON& definition : list) {
      if (definition.value("name", "") == tool) {
        return std::move(definition);
      }
    }
    return nullptr;
  };
  JSON local = find(inbox::localCryptoTools());
  return local.is_null() ? find(tooldefs::MCPTools()) : local;
}

}  // namespace

mcp::Reply encryptedTool(const ContextPtr& ctx, std::string_view tool, const JSON& arguments,
                         const client::Config& cfg) {
  JSON args = arguments.is_object() ? arguments : JSON::object();
  if (cfg.CryptoRooms.size() > 1 && !given(args, "room_id") &&
      std::find(kRoomScopedTools.begin(), kRoomScopedTools.end(), tool) !=
          kRoomScopedTools.end()) {
    return toolResult(errorAnswer(kSelectRoom));
  }
  // A tool answered here that lacks an argument its schema requires is refused naming it,
  // before anything is sent: the empty value would go out and come back as an unrelated
  // failure (an attachment without its identifier is a request for no route at all). A
  // forwarded tool is the service's to refuse, in the same words.
  Handler handler = handlerFor(tool);
  if (handler != nullptr) {
    const JSON definition = definitionOf(tool);
    if (auto missing = mcp::MissingArguments(definition, args); !missing.empty()) {
      return toolResult(errorAnswer(mcp::MissingArgumentsMessage(tool, missing)));
    }
    // A catalog tool answered here refuses an argument of another type than its schema declares
    // as the service would (a search for ["a"] would otherwise go out as the text ["a"]): the
    // arguments the tool judges itself afterwards, in its own words, as its handler there does.
    // The local encryption tools keep the refusals of their own.
    if (!inbox::isLocalCryptoTool(tool)) {
      auto wrong = mcp::CheckArgumentTypes(definition, args);
      std::string ownRefusal;
      for (const tooldefs::OwnArgument& own : tooldefs::OwnArguments(tool)) {
        if (mcp::LeaveToTool(wrong, own.name) && ownRefusal.empty()) {
          ownRefusal = own.refusal;
        }
      }
      if (!wrong.empty()) {
        return toolResult(errorAnswer(mcp::WrongTypesMessage(tool, wrong)));
      }
      if (!ownRefusal.empty()) {
        return toolResult(errorAnswer(ownRefusal));
      }
    }
  }
  auto routed = routeCryptoCall("/", args, cfg);
  if (!routed) {
    return toolResult(tl::unexpected(routed.error()));
  }
  if (tool == "events_wait") {
    return eventsWait(ctx, args, *routed);
  }
  if (handler != nullptr) {
    return toolResult(handler(ctx, args, *routed));
  }
  return forward(ctx, tool, args, *routed);
}

void mergeJoinedRooms(client::Config& saved, const client::Config& joined) {
  for (const auto& [room, path] : joined.CryptoRooms) {
    saved.CryptoRooms[room] = path;
  }
  if (saved.CryptoPath.empty()) {
    saved.CryptoPath = joined.CryptoPath;
  }
}

tl::expected<void, std::string> saveJoinedConfig(const client::Config& cfg) {
  if (cfg.ConnectionPath.empty()) {
    return client::save(cfg);
  }
  // Read again right before the write, so rooms another process recorded meanwhile are kept.
  // The record is handled as generic JSON: members this layer does not know are written back
  // as they were.
  auto bytes = ReadFileBounded(cfg.ConnectionPath, kMaxConnectionRewriteBytes);
  if (!bytes) {
    return tl::unexpected(bytes.error());
  }
  auto record = ParseGenericJSON(*bytes);
  SecureZero(*bytes);
  if (!record) {
    return tl::unexpected(record.error());
  }
  if (!record->is_object() || !record->contains("config")) {
    return tl::unexpected(std::string(kSavedConnectionChanged));
  }
  JSON& config = (*record)["config"];
  auto saved = FromGeneric<client::Config>(config);
  if (!saved) {
    return tl::unexpected(saved.error());
  }
  if (saved->Token != cfg.Token || saved->Server != cfg.Server) {
    return tl::unexpected(std::string(kSavedConnectionChanged));
  }
  mergeJoinedRooms(*saved, cfg);
  config["crypto_rooms"] = saved->CryptoRooms;
  config["crypto_path"] = saved->CryptoPath;
  if (saved->CryptoPath.empty()) {
    config.erase("crypto_path");
  }
  std::string encoded = CanonicalJSON(*record);
  auto written = privateJSONWithReplacement(cfg.ConnectionPath, std::string_view(encoded),
                                            &replacePrivate);
  SecureZero(encoded);
  return written;
}

}  // namespace ostrel::clientcrypto
