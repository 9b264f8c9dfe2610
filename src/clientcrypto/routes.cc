#include "clientcrypto/routes.h"

#include <algorithm>
#include <future>

#include "base/ids.h"
#include "clientcrypto/connect.h"
#include "clientcrypto/files.h"
#include "clientcrypto/invite.h"
#include "clientcrypto/membership.h"
#include "clientcrypto/messages.h"
#include "clientcrypto/routing.h"
#include "clientcrypto/state.h"
#include "clientcrypto/tool.h"
#include "core/rooms/room.h"
#include "core/common/url.h"
#include "e2ee/admission.h"

namespace ostrel::clientcrypto {

namespace {

bool pathSafe(std::string_view id) { return id.find_first_of("/\\?#") == std::string_view::npos; }

// The first value of `key` in the path's query ("" when absent).
std::string firstQueryValue(const core::URL& url, std::string_view key) {
  for (const auto& [k, v] : core::ParseQuery(url.rawQuery).pairs) {
    if (k == key) {
      return v;
    }
  }
  return "";
}

// Whether a send goes out as it is: to a channel plain by its identifier or by the state.
bool plainSend(const CryptoState& s, const core::SendInput& input) {
  return input.ChannelID.starts_with("ch_plain_") || plainChannel(s, input.ChannelID);
}

// A message-list read or a send: answered under the routed state, or plainly for plain
// channels.
tl::expected<JSON, std::string> encryptedMessages(const ContextPtr& ctx, std::string_view method,
                                                  std::string_view path,
                                                  const std::optional<JSON>& body,
                                                  const client::Config& cfg) {
  const bool sending = method == "POST" && path == "/messages";
  // As soon as the state has decoded, beside the check of its keys (OpenSSL's first use in the
  // process): the trust check's reads go out, /me read on this thread, which keeps its
  // connection for the operation's own requests; and for a send, whose sealing runs the MLS
  // module, the module loads and makes its memory ready, and the send is sealed ahead from the
  // state as it loaded.
  std::future<void> moduleReady;
  std::optional<TrustReadsAhead> reads;
  std::optional<core::SendInput> input;  // a send's input, decoded once
  std::optional<SendSealAhead> sealAhead;
  const CryptoDecoded ahead = [&](const CryptoState& s) {
    if (sending && s.Protocol == e2ee::kProtocolMLS) {
      try {
        moduleReady = std::async(std::launch::async, e2ee::PrepareMLS);
      } catch (const std::system_error&) {
        // No thread to spare: the sealing loads the module itself.
      }
    }
    if (TrustReadsAhead::FitFor(s)) {
      reads.emplace(ctx, cfg, s);
    }
    if (sending) {
      if (auto in = FromGeneric<core::SendInput>(body.value_or(JSON::object()))) {
        input = std::move(*in);
        if (input->IdempotencyKey.empty()) {
          input->IdempotencyKey = ID("enc_");
        }
        if (!plainSend(s, *input) && SendSealAhead::FitFor(s, *input)) {
          sealAhead.emplace(ctx, s, *input);
        }
      }
    }
    if (reads) {
      (void)reads->me();
    }
  };
  return withCrypto(ctx, cfg, [&](CryptoState& s) -> tl::expected<JSON, std::string> {
    // A send saves the state with its outbox entry before it posts: that one write keeps the
    // journal's progress too.
    std::optional<DeferredJournalSave> deferred;
    if (sending) {
      deferred.emplace();
    }
    if (auto ok = ensureCrypto(ctx, s, cfg, reads ? &*reads : nullptr); !ok) {
      return tl::unexpected(ok.error());
    }
    if (sending) {
      if (!input) {
        auto in = FromGeneric<core::SendInput>(body.value_or(JSON::object()));
        if (!in) {
          return tl::unexpected(in.error());
        }
        input = std::move(*in);
      }
      if (plainSend(s, *input)) {
        return client::rawCallContext(ctx, method, path, body, cfg);
      }
      return cryptoSend(ctx, s, cfg, std::move(*input), sealAhead ? &*sealAhead : nullptr);
    }
    if (method == "GET" && (path == "/messages" || path.starts_with("/messages?"))) {
      return cryptoHistory(ctx, &s, path, cfg);
    }
    return client::rawCallContext(ctx, method, path, body, cfg);
  }, ahead);
}

// The text member `key` of an object (empty when absent or not text).
std::string textMember(const std::optional<JSON>& body, const char* key) {
  if (!body || !body->is_object()) {
    return "";
  }
  auto it = body->find(key);
  return it != body->end() && it->is_string() ? it->get<std::string>() : "";
}

// Whether an invitation to `room` is plain: only a room the service lists as standard is. An
// independent room, a room it does not list, or any other mode gets the encrypted link.
tl::expected<bool, std::string> plainInviteRoom(const ContextPtr& ctx, const std::string& room,
                                                const client::Config& cfg) {
  if (room.starts_with("rm_mls_")) {
    return false;
  }
  auto rooms = fetch<std::vector<core::Room>>(ctx, "GET", "/rooms", std::nullopt, cfg);
  if (!rooms) {
    return tl::unexpected(rooms.error());
  }
  for (const auto& r : *rooms) {
    if (r.ID == room) {
      return r.EncryptionMode == core::kModeStandard;
    }
  }
  return false;
}

// The encrypted invitation: sent as it is, then its link rewritten to carry the pinned root and,
// from the creator's device, an automatic-admission part; the bare code is dropped so nobody
// hands out the link without them.
tl::expected<JSON, std::string> encryptedInvite(const ContextPtr& ctx, const JSON& body,
                                                const client::Config& cfg) {
  return withCrypto(ctx, cfg, [&](CryptoState& s) -> tl::expected<JSON, std::string> {
    if (auto ok = ensureCrypto(ctx, s, cfg); !ok) {
      return tl::unexpected(ok.error());
    }
    auto reply = client::rawCallContext(ctx, "POST", "/invites", body, cfg);
    if (!reply || !reply->is_object()) {
      return reply;
    }
    auto mode = reply->find("encryption_mode");
    if (mode != reply->end() && mode->is_string() && *mode == core::kModeStandard) {
      return reply;
    }
    auto url = reply->find("url");
    Time expiry;
    if (auto at = reply->find("expires_at"); at != reply->end() && !at->is_null()) {
      auto parsed = at->is_string() ? Time::Parse(at->get<std::string>()) : std::nullopt;
      if (!parsed) {
        return tl::unexpected(std::string("invalid invitation expiry"));
      }
      expiry = *parsed;
    }
    auto room = body.find("room_id");
    if (room != body.end() && !room->is_null() && !room->is_string()) {
      return tl::unexpected(std::string("room_id must be text"));
    }
    auto link = issueCryptoInvite(
        s, url != reply->end() && url->is_string() ? url->get<std::string>() : "", expiry,
        room != body.end() && room->is_string() ? room->get<std::string>() : "");
    if (!link) {
      return tl::unexpected(link.error());
    }
    (*reply)["url"] = *link;
    reply->erase("invite");
    return reply;
  });
}

}  // namespace

bool hasServiceCode(std::string_view error, std::string_view code) {
  return error.find("\"code\":\"" + std::string(code) + "\"") != std::string_view::npos;
}

bool validRequestID(std::string_view id) { return id.starts_with("jr_") && pathSafe(id); }

bool validBlobID(std::string_view id) { return id.starts_with("blob_") && pathSafe(id); }

tl::expected<JSON, std::string> encryptedCall(const ContextPtr& ctx, std::string_view method,
                                              std::string_view path,
                                              const std::optional<JSON>& body,
                                              const client::Config& cfg) {
  auto routed = routeCryptoCall(path, body, cfg);
  if (!routed) {
    return tl::unexpected(routed.error());
  }
  if (method == "POST" && path == "/invites") {
    const JSON request = body && body->is_object() ? *body : JSON::object();
    auto plain = plainInviteRoom(ctx, textMember(body, "room_id"), *routed);
    if (!plain) {
      return tl::unexpected(plain.error());
    }
    if (*plain) {
      return client::rawCallContext(ctx, method, path, body, *routed);
    }
    return encryptedInvite(ctx, request, *routed);
  }
  auto url = core::ParseURL(path);
  if (!url) {
    return tl::unexpected(std::string("invalid request path"));
  }
  if (path != "/messages" && url->path != "/messages") {
    return client::rawCallContext(ctx, method, path, body, *routed);
  }
  if (firstQueryValue(*url, "channel_id").starts_with("ch_plain_")) {
    return client::rawCallContext(ctx, method, path, body, *routed);
  }
  if (method == "POST" && path == "/messages" &&
      textMember(body, "channel_id").starts_with("ch_plain_")) {
    return client::rawCallContext(ctx, method, path, body, *routed);
  }
  if (method == "GET" && url->path == "/messages" && firstQueryValue(*url, "channel_id").empty()) {
    // A read across channels: each message opens in its own room's state.
    return cryptoHistory(ctx, nullptr, path, *routed);
  }
  return encryptedMessages(ctx, method, path, body, *routed);
}

tl::expected<client::RestResponse, std::string> encryptedRequest(
    const ContextPtr& ctx, std::string_view method, std::string_view path,
    const std::optional<std::string>& body, const client::Config& cfg,
    const client::BodySink* sink) {
  auto routed = routeCryptoCall(path, std::nullopt, cfg);
  if (!routed) {
    return tl::unexpected(routed.error());
  }
  auto url = core::ParseURL(path);
  if (!url) {
    return tl::unexpected(std::string("invalid request path"));
  }
  const std::string channel = firstQueryValue(*url, "channel_id");
  if (method == "POST" && path.starts_with("/uploads") && channel.starts_with("ch_plain_")) {
    return client::requestPlainContext(ctx, method, path, body, *routed, sink);
  }
  if (method != "POST" || url->path != "/uploads") {
    return client::requestPlainContext(ctx, method, path, body, *routed, sink);
  }
  // An upload is sealed here; one byte past the file limit is enough to see it is too large.
  std::string_view bytes = body ? std::string_view(*body) : std::string_view();
  bytes = bytes.substr(0, std::min(bytes.size(), kMaxUploadFile + 1));
  auto record = uploadToChannel(ctx, channel, firstQueryValue(*url, "name"), *routed, bytes);
  if (!record) {
    return tl::unexpected(record.error());
  }
  // The service's own reply describes the sealed blob; the caller gets the file's record.
  client::RestResponse local;
  local.status = 200;
  local.body = CanonicalJSON(*record);
  if (sink != nullptr) {
    if ((*sink)(std::string_view()) && !local.body.empty()) {
      (*sink)(local.body);
    }
    local.body.clear();
  }
  return local;
}

tl::expected<void, std::string> cryptoConnectionInput(const ContextPtr& ctx,
                                                      const std::string& inviteCode, JSON& body,
                                                      const client::Config& cfg) {
  return cryptoConnectionInput(ctx, inviteCode, body, cfg, {});
}

tl::expected<void, std::string> cryptoConnectionInput(
    const ContextPtr& ctx, const std::string& inviteCode, JSON& body, const client::Config& cfg,
    const std::function<void(const CryptoState&)>& seen) {
  auto done = withCrypto(ctx, cfg, [&](CryptoState& s) -> tl::expected<JSON, std::string> {
    auto device = s.OwnDevice("");
    if (!device) {
      return tl::unexpected(device.error());
    }
    body["device"] = ToGeneric(*device);
    if (!inviteCode.empty()) {
      body["root"] = Base64Encode(s.Root);
      if (s.JoinAdmission) {
        body["admission"] = ToGeneric(*s.JoinAdmission);
      }
      auto proof = e2ee::JoinProof(s.Identity, inviteCode, *device);
      if (!proof) {
        return tl::unexpected(proof.error());
      }
      body["proof"] = Base64Encode(*proof);
    }
    if (seen) {
      seen(s);
    }
    return JSON();
  });
  if (!done) {
    return tl::unexpected(done.error());
  }
  return {};
}

void InstallEncryptedRouting() {
  client::EncryptedRouting r;
  r.call = &encryptedCall;
  r.request = &encryptedRequest;
  r.connectionInput = &cryptoConnectionInput;
  r.pendingJoin = &cryptoPendingJoin;
  client::SetEncryptedRouting(r);
  InstallInboxEventCheck();
  inbox::SetEncryptedTool(&encryptedTool);
}

}  // namespace ostrel::clientcrypto
