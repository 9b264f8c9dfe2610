// The inbox request ledger: every event the inbox took in becomes a tracked request with a
// status, an optional worker claim, a saved reply, continuation context, a plan and an approval
// record. This file holds the records of the inbox state file, the status machine's rules
// (validation and upgrade, priority order, eligibility, the single-pending projection, the claim
// check) and nothing about storage.
//
// An InboxState is a value whose requests are shared, immutable entries: copying a state copies
// pointers, and changing a request replaces its entry (copy on write). Each entry keeps its
// canonical bytes once encoded, so a save writes unchanged requests without encoding them again.
#ifndef OSTREL_INBOX_LEDGER_H_
#define OSTREL_INBOX_LEDGER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <tl/expected.hpp>

#include "base/record.h"
#include "inbox/event.h"

namespace ostrel::inbox {

inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kReplyPending = "reply_pending";
inline constexpr std::string_view kNeedsRecovery = "needs_recovery";
inline constexpr std::string_view kAwaitingApproval = "awaiting_approval";
inline constexpr std::string_view kAwaitingInformation = "awaiting_information";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kDeclined = "declined";
inline constexpr std::string_view kCancelled = "cancelled";

inline constexpr int64_t kStateVersion = 2;
inline constexpr int kDefaultMaxWorkers = 4;
inline constexpr size_t kMaxContextBytes = 65536;

struct InboxClaim {
  std::string WorkerID;
  std::string Token;

  static constexpr auto Fields() {
    return std::tuple{Field(&InboxClaim::WorkerID, "worker_id", "the delegated worker"),
                      Field(&InboxClaim::Token, "token", "private claim token")};
  }
};

struct RequestApproval {
  std::string ID;
  std::string Question;
  std::string Permission;
  std::string Delivery;
  std::string Source;

  static constexpr auto Fields() {
    return std::tuple{
        Field(&RequestApproval::ID, "id", "decision identifier"),
        Field(&RequestApproval::Question, "question", "the question for the user"),
        Field(&RequestApproval::Permission, "permission", "the permission asked for"),
        Field(&RequestApproval::Delivery, "delivery", "pending, presented or answered"),
        Field(&RequestApproval::Source, "source", Omit::kEmpty, "instruction that answered it")};
  }
};

struct StandingPolicy {
  std::string Source;
  std::string Scope;
  std::vector<std::string> Resources;
  std::vector<std::string> Boundaries;
  int64_t Revision = 0;
  int64_t MaxWorkers = 0;

  static constexpr auto Fields() {
    return std::tuple{
        Field(&StandingPolicy::Source, "source", "the user's or operator's instruction"),
        Field(&StandingPolicy::Scope, "scope", "what the policy allows"),
        Field(&StandingPolicy::Resources, "resources", Omit::kEmpty, "resources it covers"),
        Field(&StandingPolicy::Boundaries, "boundaries", Omit::kEmpty, "limits to respect"),
        Field(&StandingPolicy::Revision, "revision", Omit::kEmpty, "policy revision"),
        Field(&StandingPolicy::MaxWorkers, "max_workers", Omit::kEmpty,
              "concurrent workers, 0 for the default of 4")};
  }
};

struct InboxRequest {
  std::map<std::string, bool> AppliedUpdates;
  InboxEvent Event;
  std::string Status;
  std::optional<InboxClaim> Claim;
  std::string DeliveryError;
  std::optional<std::string> Reply;  // absent and present-but-empty differ
  std::string Summary;
  std::string Context;
  std::vector<int64_t> Dependencies;
  std::vector<std::string> Resources;
  std::optional<RequestApproval> Approval;
  int64_t Attempt = 0;
  std::string LastClaim;
  std::string Decision;

  static constexpr auto Fields() {
    return std::tuple{
        Field(&InboxRequest::AppliedUpdates, "applied_updates", Omit::kEmpty,
              "peer clarifications already applied"),
        Field(&InboxRequest::Event, "event", "the event as filed"),
        Field(&InboxRequest::Status, "status", "ledger status"),
        Field(&InboxRequest::Claim, "claim", Omit::kEmpty, "active worker claim"),
        Field(&InboxRequest::DeliveryError, "delivery_error", Omit::kEmpty,
              "last failure to deliver the saved reply"),
        Field(&InboxRequest::Reply, "reply", Omit::kEmpty, "saved reply awaiting delivery"),
        Field(&InboxRequest::Summary, "summary", Omit::kEmpty, "outcome summary"),
        Field(&InboxRequest::Context, "context", Omit::kEmpty, "continuation context"),
        Field(&InboxRequest::Dependencies, "dependencies", Omit::kEmpty,
              "requests to complete first"),
        Field(&InboxRequest::Resources, "resources", Omit::kEmpty, "shared-resource keys"),
        Field(&InboxRequest::Approval, "approval", Omit::kEmpty, "question for the user"),
        Field(&InboxRequest::Attempt, "attempt", "claims granted so far"),
        Field(&InboxRequest::LastClaim, "last_claim", Omit::kEmpty,
              "token of the latest finished claim"),
        Field(&InboxRequest::Decision, "decision", Omit::kEmpty, "the controller's decision")};
  }
};

// Completed, declined and cancelled.
[[nodiscard]] bool terminal(std::string_view status);
// One of the ten statuses.
[[nodiscard]] bool knownStatus(std::string_view status);

// 3 join request, 2 mentioned, 1 confident semantic notice of an actionable class, 0 otherwise.
[[nodiscard]] int requestPriority(const InboxEvent& e);

class InboxState {
 public:
  int64_t Revision = 0;
  int64_t Version = 0;
  std::optional<StandingPolicy> Policy;
  int64_t After = 0;
  // The single-pending projection, kept for readers of the older format.
  std::optional<InboxEvent> Pending;
  std::optional<std::string> Reply;
  std::optional<InboxClaim> Claim;

  [[nodiscard]] size_t size() const { return requests_.size(); }
  [[nodiscard]] const InboxRequest& at(size_t i) const { return requests_[i]->req; }
  // The request at `i`, made private to this state first (copy on write).
  InboxRequest& edit(size_t i);
  void append(InboxRequest r);
  // Position of the request with this sequence number, without normalizing.
  [[nodiscard]] std::optional<size_t> find(int64_t seq) const;

  // Upgrades a single-pending state, validates every request and sorts the ledger into priority
  // order (stable), in place. The first failure is returned.
  tl::expected<void, std::string> migrate();
  // A copy normalized by migrate (whose error is ignored).
  [[nodiscard]] InboxState copy() const;
  // The request with this sequence number after normalizing, or null.
  const InboxRequest* request(int64_t seq);
  // Whether `r` may start now under this ledger.
  [[nodiscard]] bool eligible(const InboxRequest& r) const;
  // The first eligible request in ledger order after normalizing, or null.
  const InboxRequest* runnable();
  // Recomputes Pending, Claim and Reply: the runnable request, else the first unfinished one.
  void project();

  // The file's text: compact canonical JSON without `pending` and `reply` and with the
  // format-guard claim. Caches each request's bytes.
  [[nodiscard]] std::string encodeFile() const;
  // Decodes a file's text (no validation: see migrate).
  static tl::expected<InboxState, std::string> decodeFile(std::string_view text);

 private:
  struct Entry {
    InboxRequest req;
    mutable std::string bytes;  // canonical encoding; empty until first encoded
  };
  // Index of the first eligible request without recomputing the ledger-wide facts per request.
  [[nodiscard]] std::optional<size_t> firstEligible() const;

  std::vector<std::shared_ptr<const Entry>> requests_;
};

// The claim check of replies and acknowledgements; `tokens` holds none or one claim token.
tl::expected<void, std::string> checkRequestClaim(const InboxRequest& r,
                                                  const std::vector<std::string>& tokens);

// The claim every saved file carries so readers of the single-pending format stay off.
inline constexpr std::string_view kGuardWorker = "controller-v2-required";
inline constexpr std::string_view kGuardToken = "format-guard-not-a-claim";

}  // namespace ostrel::inbox

#endif  // OSTREL_INBOX_LEDGER_H_
