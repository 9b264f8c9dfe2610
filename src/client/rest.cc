#include "client/rest.h"

#include <algorithm>
#include <sstream>

#include "base/files.h"
#include "client/busy_retry.h"
#include "base/record.h"
#include "core/messages/message.h"
#include "core/common/url.h"

namespace ostrel::client {

namespace {

// Crypto state files hold keys and group state; far below this.
constexpr size_t kMaxCryptoStateBytes = size_t{16} << 20;

// The room of the crypto state file, or empty when it cannot be read.
std::string cryptoStateRoom(const std::string& path) {
  auto text = ReadFileBounded(path, kMaxCryptoStateBytes);
  if (!text) {
    return {};
  }
  auto parsed = ParseGenericJSON(*text);
  if (!parsed || !parsed->is_object()) {
    return {};
  }
  auto it = parsed->find("room_id");
  if (it == parsed->end() || !it->is_string()) {
    return {};
  }
  return it->get<std::string>();
}

// Adds the selected encrypted room to the query of the encryption routes (not the join routes).
tl::expected<std::string, std::string> withEncryptionRoom(std::string_view path,
                                                          const Config& cfg) {
  if (cfg.CryptoPath.empty() || !path.starts_with("/e2ee/") || path.starts_with("/e2ee/join")) {
    return std::string(path);
  }
  std::string room = cfg.EncryptionRoom.empty() ? cryptoStateRoom(cfg.CryptoPath)
                                                : cfg.EncryptionRoom;
  if (room.empty()) {
    return std::string(path);
  }
  auto u = core::ParseURL(path);
  if (!u) {
    return tl::unexpected("parse \"" + std::string(path) + "\": invalid URL");
  }
  auto query = core::ParseQuery(u->rawQuery);
  std::vector<std::pair<std::string, std::string>> params;
  for (auto& kv : query.pairs) {
    if (kv.first != "room_id") {
      params.push_back(std::move(kv));
    }
  }
  params.emplace_back("room_id", room);
  std::string_view base = path.substr(0, path.find_first_of("?#"));
  return std::string(base) + "?" + EncodeQuery(std::move(params));
}

// The first JSON value of a reply; bytes after it are ignored, an empty body is an error.
tl::expected<JSON, std::string> firstJSONValue(const std::string& text) {
  std::istringstream in(text);
  try {
    JSON v;
    in >> v;
    return v;
  } catch (const JSON::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
}

// The value of the first `key` in the query of `path`.
std::string firstQueryValue(std::string_view path, std::string_view key) {
  auto q = path.find('?');
  if (q == std::string_view::npos) {
    return {};
  }
  std::string_view raw = path.substr(q + 1);
  raw = raw.substr(0, raw.find('#'));
  for (const auto& [k, v] : core::ParseQuery(raw).pairs) {
    if (k == key) {
      return v;
    }
  }
  return {};
}

// A write the service refused (a 4xx answer) may have met a channel that went out of reach; the
// memo lets go of it, so that the next write lists the channels again.
void forgetOnRefusal(std::string_view error, std::string_view channel, const Config& cfg) {
  if (cfg.PlainChannels && error.starts_with("HTTP 4")) {
    cfg.PlainChannels->forget(cfg.Server, cfg.Token, channel);
  }
}

EncryptedRouting& routingSlot() {
  static EncryptedRouting routing;
  return routing;
}

}  // namespace

void SetEncryptedRouting(const EncryptedRouting& routing) { routingSlot() = routing; }

const EncryptedRouting& encryptedRouting() { return routingSlot(); }

tl::expected<RestResponse, std::string> requestPlainContext(const ContextPtr& ctx,
                                                            std::string_view method,
                                                            std::string_view path,
                                                            std::optional<std::string> body,
                                                            const Config& cfg,
                                                            const BodySink* sink) {
  auto routed = withEncryptionRoom(path, cfg);
  if (!routed) {
    return tl::unexpected(routed.error());
  }
  if (auto ok = validateServer(cfg.Server); !ok) {
    return tl::unexpected(ok.error());
  }
  HttpRequest req;
  req.method = std::string(method);
  req.url = TrimTrailingSlashes(cfg.Server) + "/api/v1" + *routed;
  // Sent even with an empty credential: the routes that need none ignore it.
  req.headers.emplace_back("Authorization", "Bearer " + cfg.Token);
  req.headers.emplace_back("Content-Type", "application/json");
  if (body) {
    req.body = std::move(*body);
  }
  req.timeout = kRestTimeout;

  // One exchange of `req`; a refusal's Retry-After goes to `retryAfter`.
  auto once = [&](std::optional<std::string>& retryAfter) -> tl::expected<RestResponse, std::string> {
    long status = 0;
    std::string kept;
    bool overflow = false;
    auto onHead = [&](const HttpResponse& head) {
      status = head.status;
      if (status >= 300) {
        retryAfter = head.Header("retry-after");
      }
      if (status < 300 && sink != nullptr) {
        return (*sink)(std::string_view());
      }
      return true;
    };
    auto onData = [&](std::string_view chunk) {
      if (status >= 300) {
        size_t room = kErrorBodyBytes - kept.size();
        kept.append(chunk.substr(0, room));
        return kept.size() < kErrorBodyBytes;
      }
      if (sink != nullptr) {
        return (*sink)(chunk);
      }
      if (kept.size() + chunk.size() > kMaxReplyBytes) {
        overflow = true;
        return false;
      }
      kept.append(chunk);
      return true;
    };
    auto res = HttpStream(ctx ? ctx : Context::Background(), req, onHead, onData);
    if (!res) {
      return tl::unexpected(res.error());
    }
    if (res->status >= 300) {
      return tl::unexpected("HTTP " + std::to_string(res->status) + ": " + kept);
    }
    if (overflow) {
      return tl::unexpected("reply body larger than " + std::to_string(kMaxReplyBytes) + " bytes");
    }
    RestResponse out;
    out.status = res->status;
    out.headers = std::move(res->headers);
    out.body = std::move(kept);
    return out;
  };

  std::optional<std::string> retryAfter;
  if (!mediaTransfer(method, path)) {
    return once(retryAfter);
  }
  // A transfer turned away because the server's transfer slots are full stored and sent
  // nothing (a download's sink is handed nothing of a refusal): it is sent again, unchanged,
  // once the server has had time to free one.
  const BusyRetry policy = busyRetry();
  tl::expected<RestResponse, std::string> sent;
  const BusyOutcome outcome =
      retryWhileBusy(ctx, policy, [&]() -> std::optional<std::chrono::milliseconds> {
        retryAfter.reset();
        sent = once(retryAfter);
        if (sent || !sent.error().starts_with("HTTP 429: ") || !mediaBusyText(sent.error())) {
          return std::nullopt;
        }
        return retryAfterWait(retryAfter, policy);
      });
  if (outcome == BusyOutcome::kStillBusy) {
    return tl::unexpected(serverBusyMessage(policy, sent.error()));
  }
  return sent;
}

tl::expected<JSON, std::string> rawCallContext(const ContextPtr& ctx, std::string_view method,
                                               std::string_view path,
                                               const std::optional<JSON>& body,
                                               const Config& cfg) {
  std::optional<std::string> encoded;
  if (body) {
    encoded = CanonicalJSON(*body);
  }
  auto res = requestPlainContext(ctx, method, path, std::move(encoded), cfg);
  if (!res) {
    return tl::unexpected(res.error());
  }
  return firstJSONValue(res->body);
}

tl::expected<JSON, std::string> callContext(const ContextPtr& ctx, std::string_view method,
                                            std::string_view path, const std::optional<JSON>& body,
                                            const Config& cfg) {
  if (!cfg.CryptoPath.empty()) {
    if (routingSlot().call == nullptr) {
      return tl::unexpected(std::string(kEncryptedNotBuilt));
    }
    return routingSlot().call(ctx, method, path, body, cfg);
  }
  if (method == "POST" && path == "/messages") {
    auto in = FromGeneric<core::SendInput>(body ? *body : JSON());
    if (!in) {
      return tl::unexpected(in.error());
    }
    if (auto ok = requirePlainChannel(ctx, in->ChannelID, cfg); !ok) {
      return tl::unexpected(ok.error());
    }
    auto sent = rawCallContext(ctx, method, path, body, cfg);
    if (!sent) {
      forgetOnRefusal(sent.error(), in->ChannelID, cfg);
    }
    return sent;
  }
  return rawCallContext(ctx, method, path, body, cfg);
}

tl::expected<RestResponse, std::string> requestContext(const ContextPtr& ctx,
                                                       std::string_view method,
                                                       std::string_view path,
                                                       const std::optional<std::string>& body,
                                                       const Config& cfg, const BodySink* sink) {
  if (!cfg.CryptoPath.empty()) {
    if (routingSlot().request == nullptr) {
      return tl::unexpected(std::string(kEncryptedNotBuilt));
    }
    return routingSlot().request(ctx, method, path, body, cfg, sink);
  }
  if (method == "POST" && path.starts_with("/uploads")) {
    const std::string channel = firstQueryValue(path, "channel_id");
    if (auto ok = requirePlainChannel(ctx, channel, cfg); !ok) {
      return tl::unexpected(ok.error());
    }
    auto sent = requestPlainContext(ctx, method, path, body, cfg, sink);
    if (!sent) {
      forgetOnRefusal(sent.error(), channel, cfg);
    }
    return sent;
  }
  return requestPlainContext(ctx, method, path, body, cfg, sink);
}

tl::expected<JSON, std::string> call(std::string_view method, std::string_view path,
                                     const std::optional<JSON>& body, const Config& cfg) {
  return callContext(Context::Background(), method, path, body, cfg);
}

tl::expected<RestResponse, std::string> request(std::string_view method, std::string_view path,
                                                const std::optional<std::string>& body,
                                                const Config& cfg, const BodySink* sink) {
  return requestContext(Context::Background(), method, path, body, cfg, sink);
}

tl::expected<void, std::string> requirePlainChannel(const ContextPtr& ctx,
                                                    std::string_view channelID,
                                                    const Config& cfg) {
  if (channelID.empty()) {
    return {};
  }
  if (cfg.PlainChannels && cfg.PlainChannels->known(cfg.Server, cfg.Token, channelID)) {
    return {};
  }
  auto listed = rawCallContext(ctx, "GET", "/channels", std::nullopt, cfg);
  if (!listed) {
    return tl::unexpected(listed.error());
  }
  if (!listed->is_array()) {
    return tl::unexpected(std::string("json: cannot unmarshal ") + listed->type_name() +
                          " into value of type []Channel");
  }
  for (const auto& ch : *listed) {
    if (!ch.is_object()) {
      continue;
    }
    auto id = ch.find("id");
    if (id == ch.end() || !id->is_string() || id->get<std::string>() != channelID) {
      continue;
    }
    auto mode = ch.find("encryption_mode");
    if (mode != ch.end() && mode->is_string() && mode->get<std::string>() == "e2ee") {
      return tl::unexpected(std::string(kEncryptedRoomMessage));
    }
    if (cfg.PlainChannels) {
      cfg.PlainChannels->remember(cfg.Server, cfg.Token, channelID);
    }
    return {};
  }
  return tl::unexpected(std::string(kChannelUnavailable));
}

}  // namespace ostrel::client
