// Encrypted invitations. The creator's client appends its public signing key (the root every
// joiner pins) to the fragment of each invitation link it hands out, and, while its automatic
// admission is on, a fresh secret and the workspace: a joiner that proves knowledge of that
// secret over its own device is admitted by the creator's client without a fingerprint check.
//
//   origin/join#<code>.e2ee.<root>[.auto.<secret>.<workspace>]
//
// root and secret are 32 bytes, workspace 1 to 128 bytes, all unpadded base64url.
#ifndef OSTREL_CLIENTCRYPTO_INVITE_H_
#define OSTREL_CLIENTCRYPTO_INVITE_H_

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <tl/expected.hpp>

#include "base/bytes.h"
#include "base/context.h"
#include "base/record.h"
#include "base/time.h"
#include "client/config.h"
#include "clientcrypto/state.h"
#include "e2ee/admission.h"

namespace ostrel::clientcrypto {

// The refusal of every automatic admission that cannot go ahead; the request then waits for the
// owner's manual approval. Callers tell it apart with IsManualVerification, never by a prefix.
inline constexpr std::string_view kManualVerification =
    "this request requires manual fingerprint verification";
[[nodiscard]] bool IsManualVerification(std::string_view error);

// One invitation issued while automatic admission was on, saved by the creator under the hash
// of its code.
struct SavedAdmissionInvite {
  std::string RoomID;
  Bytes Secret;
  Time ExpiresAt;
  std::string RequestID;
  std::string Fingerprint;

  static constexpr auto Fields() {
    return std::tuple{
        Field(&SavedAdmissionInvite::RoomID, "room_id", Omit::kEmpty, "the invited room"),
        Field(&SavedAdmissionInvite::Secret, "secret", "the admission secret"),
        Field(&SavedAdmissionInvite::ExpiresAt, "expires_at", "end of validity"),
        Field(&SavedAdmissionInvite::RequestID, "request_id", Omit::kEmpty,
              "the join request it is bound to"),
        Field(&SavedAdmissionInvite::Fingerprint, "fingerprint", Omit::kEmpty,
              "the device it is bound to")};
  }
};

// The link with `root` as its encryption part; any earlier root and automatic part are dropped.
// A link that does not parse, or has no fragment, comes back unchanged.
std::string cryptoInvite(std::string_view url, const Bytes& root);

// The plain link (fragment: the code alone) and the pinned root (empty for a plain link).
// Fails with the errors of admissionFragment, or "invalid encrypted invitation".
tl::expected<std::pair<std::string, Bytes>, std::string> cryptoJoinAddress(std::string_view url);

// Lowercase hex SHA-256 of the invitation code: the hash the service keeps for it.
std::string admissionInviteHash(std::string_view code);

struct AdmissionParts {
  std::string URL;  // the link without its automatic part
  Bytes Secret;     // empty when the link has none
  std::string WorkspaceID;
};
// Splits off the automatic part. "invalid invitation" when the link does not parse, "invalid
// automatic invitation" when the part is malformed.
tl::expected<AdmissionParts, std::string> admissionFragment(std::string_view url);

// The joiner's side: when `url` (the link as typed) carries an automatic part, stores the
// admission proof for this device in the state at cfg.CryptoPath. The secret is wiped on return.
tl::expected<void, std::string> prepareAdmissionJoin(const ContextPtr& ctx,
                                                     const std::string& url,
                                                     const client::Config& cfg);

// The creator's side, inside withCrypto after ensureCrypto: the link to hand out for the
// service's `url`, valid until `expiry` (zero: none given), for `room` (empty: the workspace).
tl::expected<std::string, std::string> issueCryptoInvite(CryptoState& state,
                                                         const std::string& url, Time expiry,
                                                         const std::string& room);

// The creator's check of an automatic admission, inside withCrypto: binds the saved invitation
// to this request and device and writes the state at once. Any failing condition is
// kManualVerification.
tl::expected<void, std::string> reserveAdmission(CryptoState& state,
                                                 const std::string& requestID,
                                                 const std::optional<e2ee::AdmissionProof>& proof,
                                                 const client::Config& cfg,
                                                 const e2ee::Device& device);

// Reads, or with a value sets, the creator's automatic admission policy:
// {"automatic_invites": bool, "requires_fingerprint": bool}. Switching it off forgets every
// saved invitation.
tl::expected<JSON, std::string> encryptionAdmissionPolicy(const ContextPtr& ctx,
                                                          std::optional<bool> automatic,
                                                          const client::Config& cfg);

// Longest validity of an automatic part, whatever the invitation's own.
inline constexpr std::chrono::hours kAdmissionLifetime{24};

}  // namespace ostrel::clientcrypto

#endif  // OSTREL_CLIENTCRYPTO_INVITE_H_
