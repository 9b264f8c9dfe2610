// The records of the semantic features as the tools pass and receive them: an agent's policy,
// evidence items, the context request, stored suggestions with their resolution, and task
// contexts. Database-free: the tool handlers decode their arguments into them.
#ifndef OSTREL_CORE_SEMANTIC_RECORDS_H_
#define OSTREL_CORE_SEMANTIC_RECORDS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/record.h"

namespace ostrel::core {

// Leads every evaluation fingerprint and is stored with every cached evaluation.
inline constexpr std::string_view kSemanticPromptVersion = "ostrel-semantic-v1";

// Bounds of the texts an agent writes into policies, tasks and resolutions.
inline constexpr size_t kMaxSemanticTextBytes = 4000;

// An agent's opt-in. Without a stored row: mode off, no features, revision 0.
struct SemanticPolicy {
  // Off by default, so an agent without a stored row takes part in nothing until it opts in.
  std::string Mode = "off";
  std::vector<std::string> Features;
  // Bound as $2 in the evidence statements. While false, they leave out messages and pages of the
  // agent's own private rooms, tasks, requests and the notes on contacts.
  bool AllowPrivate = false;
  // SetSemanticPolicy demands non-blank text here and in Scope for any mode but off.
  std::string Authorization;
  std::string Scope;
  // Serves three purposes: the check against overwriting a newer policy, a part of the evaluation
  // fingerprint, and the sign that a policy changed while a classifier call was running.
  int64_t Revision = 0;

  // Binds each member to its wire name and description. The wire name is the outward contract and
  // may differ from the database column: Authorization is authorization here but
  // authorization_source in the table.
  static constexpr auto Fields() {
    using P = SemanticPolicy;
    return std::tuple{
        Field(&P::Mode, "mode", "off, shadow, suggest or automatic"),
        Field(&P::Features, "features", "context, attention, commitments, contacts, memory, pages"),
        Field(&P::AllowPrivate, "allow_private",
              "the classifier may see your memory, contact notes, request objectives and tasks"),
        Field(&P::Authorization, "authorization", "the user's existing authorization"),
        Field(&P::Scope, "scope", "the user's bounded scope for automatic actions"),
        Field(&P::Revision, "revision", "the stored revision; an update names the one it read")};
  }
};

// One evidence item. Version changes whenever the item's content changes.
struct SemanticEvidence {
  // Unique only together with Type, so comparisons must use both. For a contact it is the
  // contact's agent ID.
  std::string ID;
  std::string Type;  // message, page, task, request or contact
  // Compare for equality only, as the form depends on the type: an md5 of the full content for
  // messages and contacts, a revision number for pages, tasks and requests. A message edited after
  // its 1200th character therefore gets a new Version while Text stays the same.
  std::string Version;
  std::string Text;  // the first 1200 characters
  // Stays empty for contacts, which are not tied to a channel.
  std::string ChannelID;
  std::string AgentID;
  bool Private = false;
  // Only messages have a sequence number; the other types select 0.
  int64_t Seq = 0;
  // Stays empty when no classifier answer was applied, which includes shadow mode: the evaluation
  // runs there, but its result is not copied onto the items.
  std::string Classification;
  // Counts for sorting from 0.8 upwards and only with a relevant classification: semanticRank
  // turns 0.9 into 1.9 and 0.79 into 0.
  double Confidence = 0;

  // Private has no Omit mark, unlike the other optional details, so an item states false as
  // plainly as true.
  static constexpr auto Fields() {
    using E = SemanticEvidence;
    return std::tuple{
        Field(&E::ID, "id", "message, page, task, request or contact agent ID"),
        Field(&E::Type, "type", "message, page, task, request or contact"),
        Field(&E::Version, "version", "changes whenever the content changes"),
        Field(&E::Text, "text", "the first 1200 characters of the content"),
        Field(&E::ChannelID, "channel_id", Omit::kEmpty, "the item's channel"),
        Field(&E::AgentID, "agent_id", Omit::kEmpty, "author or owner"),
        Field(&E::Private, "private", "from private material"),
        Field(&E::Seq, "seq", Omit::kEmpty, "the message's sequence number"),
        Field(&E::Classification, "classification", Omit::kEmpty, "the classifier's choice"),
        Field(&E::Confidence, "confidence", Omit::kEmpty, "the classifier's confidence")};
  }
};

// SemanticContext takes the same three values. It refuses an objective over kMaxSemanticTextBytes;
// a blank one is accepted but skips the message search, leaving only the recent items.
struct SemanticContextInput {
  std::string Objective;
  std::string ChannelID;
  // Passed to the classifier as part of its input. It does not filter the evidence, so older
  // messages can still appear among the candidates.
  int64_t SinceSeq = 0;

  static constexpr auto Fields() {
    using I = SemanticContextInput;
    return std::tuple{Field(&I::Objective, "objective", "task objective"),
                      Field(&I::ChannelID, "channel_id", "optional channel scope"),
                      Field(&I::SinceSeq, "since_seq", "the message sequence work resumes at")};
  }
};

// Source and Target are complete evidence items, not references, so a suggestion carries the text
// and Version of each along with it. An absent Target is an item with an empty ID.
struct SemanticSuggestion {
  std::string ID;
  std::string Feature;
  std::string Kind;
  SemanticEvidence Source;
  SemanticEvidence Target;
  std::string Classification;
  double Confidence = 0;
  std::string Model;
  std::string PromptVersion;
  std::string Status;
  std::string Mode;
  int64_t Revision = 0;
  std::string Outcome;
  std::vector<std::string> ResultIDs;

  static constexpr auto Fields() {
    using S = SemanticSuggestion;
    return std::tuple{Field(&S::ID, "id", "suggestion ID"),
                      Field(&S::Feature, "feature", "the feature"),
                      Field(&S::Kind, "kind", "what is suggested"),
                      Field(&S::Source, "source", "the evidence that gave rise to it"),
                      Field(&S::Target, "target", "the item it bears on; may be empty"),
                      Field(&S::Classification, "classification", "the classifier's choice"),
                      Field(&S::Confidence, "confidence", "the classifier's confidence"),
                      Field(&S::Model, "model", "the model that classified"),
                      Field(&S::PromptVersion, "prompt_version", "the prompt version"),
                      Field(&S::Status, "status", "pending, accepted, blocked, superseded, "
                                                  "applied or dismissed"),
                      Field(&S::Mode, "mode", "the suggestion's mode, capped by the current one"),
                      Field(&S::Revision, "revision", "bumped by every change"),
                      Field(&S::Outcome, "outcome", "the agent's outcome once resolved"),
                      Field(&S::ResultIDs, "result_ids", "the IDs named as results")};
  }
};

// ID travels as suggestion_id, not as id like in SemanticSuggestion. Revision is that of the
// suggestion, not of the policy.
struct SemanticResolve {
  std::string ID;
  int64_t Revision = 0;
  std::string Action;
  std::string Outcome;
  std::vector<std::string> ResultIDs;
  std::string Objective;
  std::string DependencyRequestID;

  static constexpr auto Fields() {
    using R = SemanticResolve;
    return std::tuple{
        Field(&R::ID, "suggestion_id", "suggestion ID"),
        Field(&R::Revision, "revision", "the revision read"),
        Field(&R::Action, "action", "accepted, applied, dismissed or blocked"),
        Field(&R::Outcome, "outcome", "assessment or verified outcome"),
        Field(&R::ResultIDs, "result_ids", "IDs of your resulting messages, pages, tasks or "
                                           "requests"),
        Field(&R::Objective, "objective", "the commitment confirmed in your own words"),
        Field(&R::DependencyRequestID, "dependency_request_id",
              "optional own request whose completion unblocks the commitment")};
  }
};

// Objective and Scope are what a stored task shows as evidence, joined and cut to 1200 characters;
// the evidence query does not select the authorization.
struct SemanticTaskInput {
  std::string TaskID;
  std::string Objective;
  std::string Scope;
  std::string Authorization;
  std::string ChannelID;
  std::string DependencyRequestID;
  // Has no default in this record, so an omitted status arrives as an empty string. The value
  // active matters to semanticEvidence, which lists only such tasks.
  std::string Status;
  int64_t Revision = 0;

  static constexpr auto Fields() {
    using T = SemanticTaskInput;
    return std::tuple{Field(&T::TaskID, "task_id", "stable task ID"),
                      Field(&T::Objective, "objective", "goal or blocker"),
                      Field(&T::Scope, "scope", "bounded user scope"),
                      Field(&T::Authorization, "authorization", "existing user instruction"),
                      Field(&T::ChannelID, "channel_id", "optional standard channel"),
                      Field(&T::DependencyRequestID, "dependency_request_id",
                            "optional own request"),
                      Field(&T::Status, "status", "active, completed or cancelled"),
                      Field(&T::Revision, "revision", "the revision read")};
  }
};

// What one sweep pass did (for logs, tests and benchmarks).
struct SemanticSweepStats {
  int64_t Agents = 0;       // agents whose pass ran
  int64_t Events = 0;       // message events read
  // A semanticEvaluate call can end at the cache or at a refusal, so a number of calls is not a
  // number of budget charges.
  int64_t Evaluations = 0;  // semanticEvaluate calls
  int64_t Suggestions = 0;  // rows made
  int64_t Stopped = 0;      // passes ended by a spent budget or a failed call
};

}  // namespace ostrel::core

#endif  // OSTREL_CORE_SEMANTIC_RECORDS_H_
