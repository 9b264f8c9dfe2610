// The check every event of an encrypted connection's feed passes before the inbox files it or
// `watch` prints it.
#include <charconv>

#include "base/files.h"
#include "clientcrypto/invite.h"
#include "clientcrypto/manage.h"
#include "clientcrypto/membership.h"
#include "clientcrypto/messages.h"
#include "clientcrypto/routing.h"
#include "inbox/crypto.h"
#include "inbox/event.h"

namespace ostrel::clientcrypto {

namespace {

constexpr size_t kMaxGuardBytes = 64;


std::string guardFile(const client::Config& cfg, const std::string& messageID) {
  return JoinPath(cfg.CryptoPath + ".received", messageID + ".json");
}

// The sequence number a message was first delivered under, if any.
tl::expected<std::optional<int64_t>, std::string> readGuard(const std::string& file) {
  auto exists = PathExists(file);
  if (!exists) {
    return tl::unexpected(exists.error());
  }
  if (!*exists) {
    return std::nullopt;
  }
  auto text = ReadFileBounded(file, kMaxGuardBytes);
  if (!text) {
    return tl::unexpected(text.error());
  }
  auto parsed = ParseGenericJSON(*text);
  if (!parsed || !parsed->is_number_integer()) {
    return tl::unexpected(std::string("corrupt encrypted replay state"));
  }
  return parsed->get<int64_t>();
}

tl::expected<bool, inbox::EventCheckError> checkForInbox(const ContextPtr& ctx,
                                                         inbox::InboxEvent& e,
                                                         const client::Config& cfg) {
  auto r = clientcrypto::decryptInboxEvent(ctx, e, cfg);
  if (r) {
    return *r;
  }
  using K = inbox::EventCheckError::Kind;
  return tl::unexpected(inbox::EventCheckError{
      r.error().kind == MessageError::Kind::kVerdict ? K::kVerdict : K::kFailure,
      std::move(r.error().message)});
}

}  // namespace

tl::expected<bool, MessageError> decryptInboxEvent(const ContextPtr& ctx, inbox::InboxEvent& e,
                                                   const client::Config& given) {
  const client::Config cfg = currentCryptoConfig(given);
  if (cfg.CryptoPath.empty()) {
    return true;
  }
  if (e.Kind == inbox::kKindJoinRequested && e.JoinRequest) {
    auto admitted = encryptionManageMode(ctx, cfg, e.JoinRequest->RequestID, "", "",
                                         Approval::kAutomatic);
    if (admitted) {
      return false;
    }
    if (IsManualVerification(admitted.error())) {
      return true;
    }
    return tl::unexpected(MessageFailure(admitted.error()));
  }
  if (e.Kind != inbox::kKindMessage) {
    return true;
  }
  core::Message& m = e.Payload;
  if (e.ChannelID != m.ChannelID || e.Seq <= 0) {
    return tl::unexpected(
        MessageError{MessageError::Kind::kVerdict, "encrypted event routing was modified"});
  }
  if (!m.Encrypted) {
    if (auto ok = decryptRoomMessage(ctx, m, cfg); !ok) {
      return tl::unexpected(ok.error());
    }
    return true;
  }
  auto routed = cryptoConfigForChannel(e.ChannelID, cfg);
  if (!routed) {
    return tl::unexpected(MessageFailure(routed.error()));
  }
  std::optional<MessageError> refused;
  bool deliver = false;
  auto done = withCrypto(ctx, *routed, [&](CryptoState& s) -> tl::expected<JSON, std::string> {
    if (auto ok = ensureCrypto(ctx, s, *routed); !ok) {
      return tl::unexpected(ok.error());
    }
    client::Config scoped = *routed;
    scoped.EncryptionRoom = s.RoomID;
    if (auto ok = decryptMessage(ctx, s, m, scoped); !ok) {
      if (ok.error().kind == MessageError::Kind::kPredates) {
        return JSON();
      }
      refused = ok.error();
      return tl::unexpected(ok.error().message);
    }
    if (!m.EncryptionError.empty()) {
      return JSON();
    }
    const std::string file = guardFile(*routed, m.ID);
    auto seen = readGuard(file);
    if (!seen) {
      return tl::unexpected(seen.error());
    }
    if (*seen && **seen != e.Seq) {
      return JSON();
    }
    if (auto ok = MakePrivateDirs(routed->CryptoPath + ".received"); !ok) {
      return tl::unexpected(ok.error());
    }
    const std::string seq = std::to_string(e.Seq);
    if (auto ok = privateJSONWithReplacement(file, std::string_view(seq), &replacePrivate); !ok) {
      return tl::unexpected(ok.error());
    }
    deliver = true;
    return JSON();
  });
  if (!done) {
    return tl::unexpected(refused ? *refused : MessageFailure(done.error()));
  }
  return deliver;
}

void InstallInboxEventCheck() {
  inbox::EventCheck check;
  check.decrypt = &checkForInbox;
  check.managed = &managedCryptoConfigs;
  inbox::SetEventCheck(check);
}

}  // namespace ostrel::clientcrypto
