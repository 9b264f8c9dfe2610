// The records a delegated worker and the controller hand to the inbox: a worker's structured
// outcome, peer clarifications for other requests, and the fixed texts their operations add.
#ifndef OSTREL_INBOX_OUTCOME_H_
#define OSTREL_INBOX_OUTCOME_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/record.h"

namespace ostrel::inbox {

inline constexpr size_t kMaxCommitmentUpdates = 20;
inline constexpr size_t kMaxOutcomeText = 4000;
inline constexpr size_t kMaxDecisionSource = 4096;
inline constexpr std::string_view kDeclineReply = "I cannot proceed with this request.";

struct CommitmentUpdate {
  int64_t Seq = 0;
  std::string Context;

  static constexpr auto Fields() {
    return std::tuple{Field(&CommitmentUpdate::Seq, "seq", "the target request's event sequence"),
                      Field(&CommitmentUpdate::Context, "context",
                            "the clarification, not blank, at most 4,000 bytes")};
  }
};

struct WorkerOutcome {
  std::vector<CommitmentUpdate> Updates;
  std::string Status;
  std::optional<std::string> Reply;
  std::string Summary;
  std::string Context;
  std::string Question;
  std::string Permission;

  static constexpr auto Fields() {
    return std::tuple{
        Field(&WorkerOutcome::Updates, "updates", Omit::kEmpty,
              "peer clarifications for other unfinished requests of the channel, at most 20"),
        Field(&WorkerOutcome::Status, "status",
              "completed, failed, needs_recovery, awaiting_approval or awaiting_information"),
        Field(&WorkerOutcome::Reply, "reply", Omit::kEmpty, "with completed: the reply to post"),
        Field(&WorkerOutcome::Summary, "summary", Omit::kEmpty, "at most 4,000 bytes"),
        Field(&WorkerOutcome::Context, "context", Omit::kEmpty,
              "continuation checkpoint, at most 65,536 bytes"),
        Field(&WorkerOutcome::Question, "question", Omit::kEmpty,
              "for the awaiting statuses: the concrete question for the user"),
        Field(&WorkerOutcome::Permission, "permission", Omit::kEmpty,
              "for the awaiting statuses: the permission asked for")};
  }
};

// Whether `s` holds something besides white space.
[[nodiscard]] bool notBlank(std::string_view s);
// `s` without leading and trailing white space.
[[nodiscard]] std::string_view trimSpace(std::string_view s);

}  // namespace ostrel::inbox

#endif  // OSTREL_INBOX_OUTCOME_H_
