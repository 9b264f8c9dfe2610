#include "clientcrypto/invite.h"

#include "base/base64.h"
#include "base/ids.h"
#include "client/connect.h"
#include "clientcrypto/membership.h"
#include "core/common/url.h"

namespace ostrel::clientcrypto {

namespace {

constexpr std::string_view kRootSep = ".e2ee.";
constexpr std::string_view kAutoSep = ".auto.";
constexpr size_t kMaxAdmissionWorkspace = 128;

// The link split at its first "#": everything up to and including it, and the fragment as
// written. Invitation fragments hold only base64url and dots, so no decoding is involved.
struct Split {
  std::string head;
  std::string fragment;
};
std::optional<Split> splitFragment(std::string_view url) {
  if (!core::ParseURL(url)) {
    return std::nullopt;
  }
  const size_t hash = url.find('#');
  if (hash == std::string_view::npos) {
    return Split{std::string(url), ""};
  }
  return Split{std::string(url.substr(0, hash + 1)), std::string(url.substr(hash + 1))};
}

// The invitation code of a link without its automatic part.
tl::expected<std::string, std::string> inviteCode(std::string_view url, std::string_view server) {
  auto plain = cryptoJoinAddress(url);
  if (!plain) {
    return tl::unexpected(plain.error());
  }
  auto addr = client::connectAddress(plain->first, server);
  if (!addr) {
    return tl::unexpected(addr.error());
  }
  return addr->second;
}

tl::unexpected<std::string> manual() { return tl::unexpected(std::string(kManualVerification)); }

// Wipes the secret however the scope is left.
struct Wipe {
  Bytes& b;
  ~Wipe() { SecureZero(b); }
};

}  // namespace

bool IsManualVerification(std::string_view error) { return error == kManualVerification; }

std::string cryptoInvite(std::string_view url, const Bytes& root) {
  auto s = splitFragment(url);
  if (!s || s->fragment.empty()) {
    return std::string(url);
  }
  const std::string code = s->fragment.substr(0, s->fragment.find(kRootSep));
  return s->head + code + std::string(kRootSep) + Base64Encode(root, Base64::kUrlRaw);
}

tl::expected<AdmissionParts, std::string> admissionFragment(std::string_view url) {
  auto s = splitFragment(url);
  if (!s) {
    return tl::unexpected(std::string("invalid invitation"));
  }
  const size_t sep = s->fragment.find(kAutoSep);
  if (sep == std::string::npos) {
    return AdmissionParts{std::string(url), {}, ""};
  }
  const std::string before = s->fragment.substr(0, sep);
  const std::string after = s->fragment.substr(sep + kAutoSep.size());
  const size_t dot = after.find('.');
  const bool twoParts = dot != std::string::npos && after.find('.', dot + 1) == std::string::npos;
  std::optional<Bytes> secret, workspace;
  if (twoParts) {
    secret = Base64Decode(std::string_view(after).substr(0, dot), Base64::kUrlRaw);
    workspace = Base64Decode(std::string_view(after).substr(dot + 1), Base64::kUrlRaw);
  }
  if (!twoParts || before.find(kRootSep) == std::string::npos || !secret ||
      secret->size() != 32 || !workspace || workspace->empty() ||
      workspace->size() > kMaxAdmissionWorkspace) {
    if (secret) {
      SecureZero(*secret);
    }
    return tl::unexpected(std::string("invalid automatic invitation"));
  }
  return AdmissionParts{s->head + before, std::move(*secret),
                        std::string(workspace->begin(), workspace->end())};
}

tl::expected<std::pair<std::string, Bytes>, std::string> cryptoJoinAddress(std::string_view url) {
  auto parts = admissionFragment(url);
  if (!parts) {
    return tl::unexpected(parts.error());
  }
  SecureZero(parts->Secret);
  auto s = splitFragment(parts->URL);
  if (!s) {
    return tl::unexpected(std::string("invalid invitation"));
  }
  const size_t sep = s->fragment.find(kRootSep);
  if (sep == std::string::npos) {
    return std::pair{std::move(parts->URL), Bytes()};
  }
  const std::string code = s->fragment.substr(0, sep);
  auto root = Base64Decode(std::string_view(s->fragment).substr(sep + kRootSep.size()),
                           Base64::kUrlRaw);
  if (code.empty() || !root || root->size() != 32) {
    return tl::unexpected(std::string("invalid encrypted invitation"));
  }
  return std::pair{s->head + code, std::move(*root)};
}

std::string admissionInviteHash(std::string_view code) { return Hash(code); }

tl::expected<void, std::string> prepareAdmissionJoin(const ContextPtr& ctx,
                                                     const std::string& url,
                                                     const client::Config& cfg) {
  auto parts = admissionFragment(url);
  if (!parts) {
    return tl::unexpected(parts.error());
  }
  Wipe wipe{parts->Secret};
  if (parts->Secret.empty()) {
    return {};
  }
  auto code = inviteCode(url, cfg.Server);
  if (!code) {
    return tl::unexpected(code.error());
  }
  auto done = withCrypto(ctx, cfg, [&](CryptoState& s) -> tl::expected<JSON, std::string> {
    auto device = s.OwnDevice("");
    if (!device) {
      return tl::unexpected(device.error());
    }
    e2ee::AdmissionProof proof;
    proof.InviteHash = admissionInviteHash(*code);
    proof.WorkspaceID = parts->WorkspaceID;
    proof.MAC = e2ee::AdmissionMAC(parts->Secret, s.Root, proof.WorkspaceID, proof.InviteHash,
                                   *device);
    s.JoinAdmission = std::move(proof);
    return JSON();
  });
  if (!done) {
    return tl::unexpected(done.error());
  }
  return {};
}

tl::expected<std::string, std::string> issueCryptoInvite(CryptoState& state,
                                                         const std::string& url, Time expiry,
                                                         const std::string& room) {
  std::string out = cryptoInvite(url, state.Root);
  auto device = state.OwnDevice(state.AgentID);
  if (!device) {
    return tl::unexpected(device.error());
  }
  // Only the creator's own device can admit anyone, so only it hands out admission secrets.
  if (!state.AutomaticInvites || state.WorkspaceID.empty() || device->SigningKey != state.Root) {
    return out;
  }
  auto code = inviteCode(out, state.Server);
  if (!code) {
    return tl::unexpected(code.error());
  }
  const Time now = cryptoNow();
  const Time latest = now.Add(kAdmissionLifetime);
  if (expiry.IsZero() || expiry > latest) {
    expiry = latest;
  }
  if (expiry <= now) {
    return tl::unexpected(std::string("invitation has expired"));
  }
  Bytes secret = RandomBytes(32);
  Wipe wipe{secret};
  std::erase_if(state.AdmissionInvites, [&](const auto& entry) {
    SavedAdmissionInvite saved;
    return !Decode(entry.second.text, saved) || saved.ExpiresAt <= now;
  });
  SavedAdmissionInvite saved;
  saved.RoomID = room;
  saved.Secret = secret;
  saved.ExpiresAt = expiry.UTC();
  state.AdmissionInvites[admissionInviteHash(*code)] = RawJSON{Encode(saved)};
  SecureZero(saved.Secret);
  return out + std::string(kAutoSep) + Base64Encode(secret, Base64::kUrlRaw) + "." +
         Base64Encode(state.WorkspaceID, Base64::kUrlRaw);
}

tl::expected<void, std::string> reserveAdmission(CryptoState& state,
                                                 const std::string& requestID,
                                                 const std::optional<e2ee::AdmissionProof>& proof,
                                                 const client::Config& cfg,
                                                 const e2ee::Device& device) {
  if (requestID.empty() || !state.AutomaticInvites || !proof) {
    return manual();
  }
  const std::string fingerprint = device.Fingerprint();
  if (state.CommittedAdmissions.contains(fingerprint)) {
    return manual();
  }
  auto admitted = state.AdmittedDevices.find(fingerprint);
  if (admitted != state.AdmittedDevices.end() && admitted->second != requestID) {
    return manual();
  }
  auto entry = state.AdmissionInvites.find(proof->InviteHash);
  if (entry == state.AdmissionInvites.end()) {
    return manual();
  }
  SavedAdmissionInvite saved;
  if (!Decode(entry->second.text, saved) || saved.ExpiresAt <= cryptoNow()) {
    return manual();
  }
  Wipe wipe{saved.Secret};
  if (!e2ee::VerifyAdmission(saved.Secret, state.Root, state.WorkspaceID, proof,
                             proof->InviteHash, device)) {
    return manual();
  }
  if (!saved.RequestID.empty() &&
      (saved.RequestID != requestID || saved.Fingerprint != fingerprint)) {
    return manual();
  }
  saved.RequestID = requestID;
  saved.Fingerprint = fingerprint;
  entry->second = RawJSON{Encode(saved)};
  // Written now, so the binding holds even when the approval that follows fails.
  return saveState(cfg.CryptoPath, state);
}

tl::expected<JSON, std::string> encryptionAdmissionPolicy(const ContextPtr& ctx,
                                                          std::optional<bool> automatic,
                                                          const client::Config& cfg) {
  return withCrypto(ctx, cfg, [&](CryptoState& s) -> tl::expected<JSON, std::string> {
    if (auto ok = ensureCrypto(ctx, s, cfg); !ok) {
      return tl::unexpected(ok.error());
    }
    auto device = s.OwnDevice(s.AgentID);
    if (!device) {
      return tl::unexpected(device.error());
    }
    if (device->SigningKey != s.Root) {
      return tl::unexpected(std::string("use the workspace creator's encryption identity"));
    }
    if (automatic) {
      if (*automatic && s.Protocol != e2ee::kProtocolMLS) {
        return tl::unexpected(std::string("automatic admission requires an MLS workspace"));
      }
      s.AutomaticInvites = *automatic;
      if (!*automatic) {
        s.AdmissionInvites.clear();
      }
    }
    return JSON{{"automatic_invites", s.AutomaticInvites},
                {"requires_fingerprint", !s.AutomaticInvites}};
  });
}

}  // namespace ostrel::clientcrypto
