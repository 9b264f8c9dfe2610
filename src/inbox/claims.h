// Worker claims and execution modes: the claim result, the references to related commitments,
// the execution block that tells a host how to run the pending event, and its instruction texts.
#ifndef OSTREL_INBOX_CLAIMS_H_
#define OSTREL_INBOX_CLAIMS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/record.h"
#include "inbox/event.h"
#include "inbox/ledger.h"

namespace ostrel::inbox {

// Together with the next limit this bounds the summaries in one claim result to 20 times 1,000, or
// 20,000 bytes.
inline constexpr size_t kMaxRelatedCommitments = 20;
inline constexpr size_t kMaxRelatedSummaryBytes = 1000;
// Counted in bytes, so 100 two-byte letters already fill it.
inline constexpr size_t kMaxWorkerIDBytes = 200;

// A shortened view of another ledger entry, enough for a worker to notice overlapping work. It
// carries neither that entry's claim token nor its worker.
struct CommitmentReference {
  int64_t Seq = 0;
  std::string Status;
  std::string Summary;
  std::string MessageID;

  static constexpr auto Fields() {
    return std::tuple{Field(&CommitmentReference::Seq, "seq", "event sequence number"),
                      Field(&CommitmentReference::Status, "status", "ledger status"),
                      Field(&CommitmentReference::Summary, "summary",
                            "saved summary, else the message text; first 1,000 bytes"),
                      Field(&CommitmentReference::MessageID, "message_id", "its message")};
  }
};

// Check Acquired first. When it is false, the other members keep their defaults, except that
// WorkerID names the holder if another claim stands in the way. An empty WorkerID then means the
// request is unknown, already replied to, not accepted or not eligible.
struct ClaimResult {
  std::vector<CommitmentReference> RelatedCommitments;
  bool Acquired = false;
  std::string WorkerID;
  // Inbox::release() compares against this value, so a worker that loses it has to call claim()
  // again under the same worker ID while the request is still running.
  std::string Claim;
  std::optional<InboxEvent> Event;
  std::string Context;
  std::optional<StandingPolicy> Policy;
  int64_t Attempt = 0;

  static constexpr auto Fields() {
    return std::tuple{
        Field(&ClaimResult::RelatedCommitments, "related_commitments", Omit::kEmpty,
              "other unfinished requests of the same conversation"),
        Field(&ClaimResult::Acquired, "acquired", "whether the caller now owns the request"),
        Field(&ClaimResult::WorkerID, "worker_id", Omit::kEmpty,
              "the caller's worker, or the current holder"),
        Field(&ClaimResult::Claim, "claim", Omit::kEmpty, "private claim token"),
        Field(&ClaimResult::Event, "event", Omit::kEmpty, "the full event"),
        Field(&ClaimResult::Context, "context", Omit::kEmpty, "saved continuation context"),
        Field(&ClaimResult::Policy, "policy", Omit::kEmpty, "the standing policy"),
        Field(&ClaimResult::Attempt, "attempt", Omit::kEmpty, "attempt count after this claim")};
  }
};

// These strings are output values, and the description of the mode field below spells them out
// again, so both places change together.
inline constexpr std::string_view kModeBackground = "background_delegate";
inline constexpr std::string_view kModeOwnerReview = "owner_review";
inline constexpr std::string_view kModeConnectionNotice = "connection_notice";

// How a host is to run an inbox event.
struct ExecutionBlock {
  std::string Mode;
  // Has three states: false forbids the main conversation, while nullopt says nothing about it, as
  // in the blocks that carry their own Instructions.
  std::optional<bool> ForegroundExecution;
  bool ClaimRequired = false;
  std::string Instructions;
  // Either the ledger status or, once a worker holds the request, "claimed".
  std::string State;
  std::string WorkerID;

  static constexpr auto Fields() {
    return std::tuple{
        Field(&ExecutionBlock::Mode, "mode", "background_delegate, owner_review or connection_notice"),
        Field(&ExecutionBlock::ForegroundExecution, "foreground_execution", Omit::kEmpty,
              "false: never run in the main conversation"),
        Field(&ExecutionBlock::ClaimRequired, "claim_required", "a worker claim comes first"),
        Field(&ExecutionBlock::Instructions, "instructions", Omit::kEmpty, "what to do"),
        Field(&ExecutionBlock::State, "state", Omit::kEmpty, "status of the pending request"),
        Field(&ExecutionBlock::WorkerID, "worker_id", Omit::kEmpty, "the claim holder")};
  }
};

// A const at namespace scope is local to its file by default; these declarations give the
// definitions in claims.cc external linkage, so that file must include this header.
extern const std::string_view kDelegationInstructions;
extern const std::string_view kDecisionInstructions;
extern const std::string_view kJoinReviewInstructions;
extern const std::string_view kConnectionNoticeInstructions;
extern const std::string_view kSemanticWakeInstructions;
extern const std::string_view kCollaborationWakeInstructions;

// The fixed block the wake payloads embed.
[[nodiscard]] ExecutionBlock inboundExecution();

// 1 to 200 bytes, not blank, free of NUL, CR and LF.
[[nodiscard]] bool validWorkerID(std::string_view id);

// The first `max` bytes of `s`, cut back to the last whole UTF-8 character.
[[nodiscard]] std::string cutUTF8(std::string_view s, size_t max);

}  // namespace ostrel::inbox

#endif  // OSTREL_INBOX_CLAIMS_H_
