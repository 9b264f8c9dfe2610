// Invitation tokens and links, the pending-join receipt and the verification phrase.
// Database-free: the client reads links and keeps receipts with the same code.
#ifndef OSTREL_CORE_INVITE_LINK_H_
#define OSTREL_CORE_INVITE_LINK_H_

#include <string>
#include <string_view>
#include <tuple>

#include "base/record.h"
#include "base/time.h"
#include "core/common/error.h"

namespace ostrel::core {

// A fresh invitation token: 16 random bytes as unpadded URL-safe base64 (22 characters).
std::string inviteSecret();

// The link that carries a token: the service origin, "/join#" and the token.
std::string inviteURL(std::string_view baseURL, std::string_view token);

// The token inside an invitation input, given as a link to `baseURL` or bare: 409
// encryption_required for pinned encrypted invitations, 400 invalid_invite_format for anything
// that is not a plain "/join#<token>" link or bare token, 400 wrong_invite_server for a link to
// another origin.
Result<std::string> inviteTokenFrom(std::string_view input, std::string_view baseURL);

// Six words, one per hexadecimal digit of `hex`'s first six digits, joined by "-".
// REQUIRES: `hex` starts with six lowercase hexadecimal digits.
std::string verificationPhrase(std::string_view hex);

// The client's form of a pending-join reply.
struct JoinReceipt {
  bool AutomaticAdmission = false;
  std::string Fingerprint;
  std::string RequestID;
  std::string Receipt;
  std::string Status;
  std::string VerificationPhrase;
  Time ExpiresAt;

  static constexpr auto Fields() {
    return std::tuple{
        Field(&JoinReceipt::AutomaticAdmission, "automatic_admission", Omit::kEmpty,
              "joined through an automatic-admission invitation"),
        Field(&JoinReceipt::Fingerprint, "fingerprint", Omit::kEmpty,
              "fingerprint of the joining device"),
        Field(&JoinReceipt::RequestID, "request_id", "join request identifier"),
        Field(&JoinReceipt::Receipt, "receipt", Omit::kEmpty, "private receipt"),
        Field(&JoinReceipt::Status, "status", "request status"),
        Field(&JoinReceipt::VerificationPhrase, "verification_phrase",
              "six words to compare with the creator"),
        Field(&JoinReceipt::ExpiresAt, "expires_at", "when the request expires")};
  }
};

}  // namespace ostrel::core

#endif  // OSTREL_CORE_INVITE_LINK_H_
