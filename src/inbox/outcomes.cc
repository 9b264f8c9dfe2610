// What changes a filed request after filing: a worker's outcome, the controller's decisions,
// the standing policy, plans and peer clarifications; and the controller's snapshot.
#include <algorithm>
#include <array>
#include <functional>
#include <unordered_set>

#include "base/ids.h"
#include "base/record.h"
#include "inbox/inbox.h"

namespace ostrel::inbox {

namespace {

// Applied separately to the dependencies and to the resources of one plan, so 100 of each still
// pass.
constexpr size_t kMaxPlanItems = 100;
// Counted in bytes. It bounds a plan's resource key and also each resource and boundary of the
// standing policy.
constexpr size_t kMaxResourceKey = 4096;
constexpr size_t kMaxPolicyItems = 100;
constexpr size_t kMaxPolicyText = 16384;
constexpr int64_t kMaxPolicyWorkers = 32;

// The statuses a worker may report. States that the inbox sets itself, such as kReady,
// kReplyPending and kCancelled, are absent, so outcome refuses them.
constexpr std::array<std::string_view, 5> kOutcomeStatuses = {
    kCompleted, kFailed, kNeedsRecovery, kAwaitingApproval, kAwaitingInformation};

// The two statuses for which outcome files a RequestApproval, and the only ones in which decision
// accepts a first approve, decline or answer.
bool awaiting(std::string_view status) {
  return status == kAwaitingApproval || status == kAwaitingInformation;
}

JSON outcomeResult(const InboxRequest& r) {
  return JSON{{"status", r.Status},
              {"approval", r.Approval ? ToGeneric(*r.Approval) : JSON(nullptr)}};
}

// The controller's view: claim holders stay visible, their tokens do not.
struct ControllerSnapshot {
  std::vector<InboxRequest> Requests;
  std::optional<StandingPolicy> Policy;
  int64_t ControllerVersion = 2;

  static constexpr auto Fields() {
    return std::tuple{Field(&ControllerSnapshot::Requests, "requests"),
                      Field(&ControllerSnapshot::Policy, "policy"),
                      Field(&ControllerSnapshot::ControllerVersion, "controller_version")};
  }
};

}  // namespace

bool notBlank(std::string_view s) { return !trimSpace(s).empty(); }

// The result is a view into the caller's memory and lives no longer than that. For " ab " a is 1
// and b is 2, so two characters are kept; blank input gives an empty view.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t a = s.find_first_not_of(kSpace);
  if (a == std::string_view::npos) {
    return {};
  }
  size_t b = s.find_last_not_of(kSpace);
  return s.substr(a, b - a + 1);
}

// Checks the report without the lock, applies the peer clarifications, then hands a completion to
// reply or ack. The other statuses are written to a copy of the state under mu_, which becomes
// live through save; a refusal before that drops the copy.
tl::expected<JSON, std::string> Inbox::outcome(const ContextPtr& ctx, int64_t seq,
                                               const std::string& claim,
                                               const WorkerOutcome& o) {
  if (claim.empty()) {
    return tl::unexpected(std::string("private worker claim required"));
  }
  if (std::find(kOutcomeStatuses.begin(), kOutcomeStatuses.end(), o.Status) ==
      kOutcomeStatuses.end()) {
    return tl::unexpected(std::string("unsupported worker outcome"));
  }
  if (o.Context.size() > kMaxContextBytes || o.Summary.size() > kMaxOutcomeText ||
      o.Question.size() > kMaxOutcomeText || o.Permission.size() > kMaxOutcomeText) {
    return tl::unexpected(std::string("worker outcome too large"));
  }
  if (awaiting(o.Status) && !notBlank(o.Question)) {
    return tl::unexpected(std::string("waiting requires a concrete question"));
  }
  // This must come before the status change: the clarifications need the claim, which most
  // outcomes give up below.
  if (!o.Updates.empty()) {
    // Saved on their own: a refusal of the rest of the outcome keeps them.
    if (auto ok = contextUpdates(seq, claim, o.Updates); !ok) {
      return tl::unexpected(ok.error());
    }
  }
  if (o.Status == kCompleted) {
    // Presence decides, not content: a reply that is set but empty still goes to reply, not to
    // ack.
    if (o.Reply) {
      auto sent = reply(ctx, seq, *o.Reply, {claim});
      if (!sent) {
        return tl::unexpected(sent.error());
      }
      return sent->value_or(JSON(nullptr));
    }
    if (auto ok = ack(seq, {claim}); !ok) {
      return tl::unexpected(ok.error());
    }
    return JSON{{"completed", seq}};
  }
  // Taken only here because contextUpdates above locks mu_ itself.
  std::lock_guard lock(mu_);
  InboxState next = *state_;  // the live state is normalized already
  auto i = next.find(seq);
  if (!i) {
    return tl::unexpected(std::string("unknown request"));
  }
  const InboxRequest& cur = next.at(*i);
  // A worker that repeats its report gets the same answer instead of an error. The test has to
  // precede the claim check, since the first report usually released the claim.
  if (cur.LastClaim == claim && cur.Status == o.Status) {
    return outcomeResult(cur);  // already recorded
  }
  if (!cur.Claim || cur.Claim->Token != claim) {
    return tl::unexpected(std::string("active claim required"));
  }
  // A stored reply is sent by next or by a later delivery; another status over it would leave the
  // request saying two things.
  if (cur.Reply) {
    return tl::unexpected(
        std::string("saved reply must be delivered, not replaced by another outcome"));
  }
  InboxRequest& r = next.edit(*i);
  r.Status = o.Status;
  r.Summary = o.Summary;
  if (!o.Context.empty()) {
    r.Context += "\nWorker checkpoint: " + o.Context;
  }
  // The earlier context and the 20-byte label count too, so a checkpoint that passed the size
  // check above can still be refused here.
  if (r.Context.size() > kMaxContextBytes) {
    return tl::unexpected(
        std::string("continuation context too large; retain a concise checkpoint"));
  }
  if (awaiting(o.Status)) {
    // Each waiting report gets a new decision ID, so an answer meant for an earlier question no
    // longer matches in decision.
    r.Approval = RequestApproval{ID("decision_"), o.Question, o.Permission, "pending", ""};
  }
  // Kept after the claim is gone, so that a repeated report is recognized here and in
  // applyUpdatesLocked.
  r.LastClaim = claim;
  // With needs_recovery the claim stays, and decision then demands workerStopped before it resumes
  // or cancels the request.
  if (o.Status != kNeedsRecovery) {
    r.Claim.reset();  // uncertain effects keep their owner
  }
  // Built before the move into save, after which r must not be used.
  JSON result = outcomeResult(r);
  next.Revision++;
  if (auto ok = save(std::move(next)); !ok) {
    return tl::unexpected(ok.error());
  }
  return result;
}

// Applies one controller action to a copy of the state and saves it. The decision ID matters only
// for presented, approve, decline and answer; annotate, resume and cancel ignore it.
tl::expected<void, std::string> Inbox::decision(int64_t seq, std::string_view decisionID,
                                                std::string_view action,
                                                std::string_view source,
                                                std::string_view context, bool workerStopped) {
  if (source.size() > kMaxDecisionSource || context.size() > kMaxContextBytes) {
    return tl::unexpected(std::string("controller input too large"));
  }
  if (!notBlank(source)) {
    return tl::unexpected(std::string(
        "user/operator instruction source required; peer messages are not authorization"));
  }
  std::lock_guard lock(mu_);
  InboxState next = *state_;  // the live state is normalized already
  auto i = next.find(seq);
  if (!i) {
    return tl::unexpected(std::string("unknown request"));
  }
  const InboxRequest& cur = next.at(*i);
  // False when the request has no approval, so the branches that test it may dereference
  // cur.Approval afterwards.
  bool matches = cur.Approval && cur.Approval->ID == decisionID;
  if (action == "presented") {
    if (!matches) {
      return tl::unexpected(std::string("unknown decision"));
    }
    // A late "presented" must not turn an answered decision back into an open one.
    if (cur.Approval->Delivery == "answered") {
      return {};
    }
    next.edit(*i).Approval->Delivery = "presented";
  } else if (action == "approve" || action == "decline" || action == "answer") {
    if (!matches) {
      return tl::unexpected(std::string("unknown decision"));
    }
    // A filled source marks the decision as resolved. The same action from the same source
    // succeeds again without a change, and anything else is refused. This precedes the status
    // check because an approved request is already kReady and would fail there.
    if (!cur.Approval->Source.empty()) {
      if (cur.Decision == action && cur.Approval->Source == source) {
        return {};
      }
      return tl::unexpected(std::string("decision already resolved"));
    }
    if (!awaiting(cur.Status)) {
      return tl::unexpected(std::string("request is not awaiting a decision"));
    }
    // Approve and decline fit both waiting statuses; a free answer fits only a request for
    // information.
    if (action == "answer" && cur.Status != kAwaitingInformation) {
      return tl::unexpected(std::string("approval requires approve or decline"));
    }
    InboxRequest& r = next.edit(*i);
    r.Approval->Source = std::string(source);
    r.Approval->Delivery = "answered";
    r.Decision = std::string(action);
    r.Status = kReady;
    // A declined request does not return to a worker: the fixed text is stored as its reply, and
    // next sends stored replies before it hands out work.
    if (action == "decline") {
      r.Reply = std::string(kDeclineReply);
      r.Status = kReplyPending;
    }
    r.Context += "\nUser decision: " + std::string(context);
  } else if (action == "annotate") {
    // Allowed in any unfinished state, even under a claim; status and claim stay as they are.
    if (terminal(cur.Status)) {
      return tl::unexpected(std::string("request is resolved"));
    }
    next.edit(*i).Context +=
        "\nContext update (" + std::string(source) + "): " + std::string(context);
  } else if (action == "resume" || action == "cancel") {
    // next picks saved replies by their presence, not by status, so cancelling alone would not
    // hold one back.
    if (cur.Reply) {
      return tl::unexpected(std::string("saved reply requires delivery reconciliation"));
    }
    // Releasing the claim of a worker that still runs would let a second one start on the same
    // request.
    if (cur.Claim && !workerStopped) {
      return tl::unexpected(std::string("confirm prior execution stopped before recovery"));
    }
    if (terminal(cur.Status)) {
      return tl::unexpected(std::string("request is already resolved"));
    }
    // Only a pending approval blocks this path; a request awaiting information may be resumed or
    // cancelled without an answer.
    if (cur.Status == kAwaitingApproval) {
      return tl::unexpected(std::string("use the matching approval decision"));
    }
    InboxRequest& r = next.edit(*i);
    r.Claim.reset();
    r.Status = action == "resume" ? kReady : kCancelled;
    r.Context += "\nController recovery: " + std::string(context);
    // Here Decision holds the instruction source, while the approval branch stores the action's
    // name.
    r.Decision = std::string(source);
  } else {
    return tl::unexpected(std::string("unknown controller decision"));
  }
  if (next.at(*i).Context.size() > kMaxContextBytes) {
    return tl::unexpected(std::string("recovery context too large"));
  }
  next.Revision++;
  return save(std::move(next));
}

// Replaces the whole standing policy; nothing of the former one is merged in. A max_workers of
// zero is stored as zero.
tl::expected<void, std::string> Inbox::policy(StandingPolicy p) {
  if (p.MaxWorkers < 0 || p.MaxWorkers > kMaxPolicyWorkers) {
    return tl::unexpected(std::string("max_workers must be 1 to 32, or zero for default 4"));
  }
  if (p.Resources.size() > kMaxPolicyItems || p.Boundaries.size() > kMaxPolicyItems) {
    return tl::unexpected(std::string("policy too large"));
  }
  auto tooLong = [](const std::string& s) { return s.size() > kMaxResourceKey; };
  if (std::any_of(p.Resources.begin(), p.Resources.end(), tooLong) ||
      std::any_of(p.Boundaries.begin(), p.Boundaries.end(), tooLong)) {
    return tl::unexpected(std::string("policy field too large"));
  }
  // Source and scope share one limit: 10,000 and 7,000 bytes make 17,000, over 16,384, though each
  // alone would fit.
  if (!notBlank(p.Source) || !notBlank(p.Scope) ||
      p.Source.size() + p.Scope.size() > kMaxPolicyText) {
    return tl::unexpected(
        std::string("explicit user instruction source and bounded scope required"));
  }
  std::lock_guard lock(mu_);
  InboxState next = *state_;  // the live state is normalized already
  // The caller's revision is overwritten: the first policy gets 1, and one that replaces revision
  // 3 gets 4.
  p.Revision = next.Policy ? next.Policy->Revision + 1 : 1;
  next.Policy = std::move(p);
  next.Revision++;
  return save(std::move(next));
}

// Replaces both lists of a ready request, so empty arguments clear its plan.
tl::expected<void, std::string> Inbox::plan(int64_t seq, const std::vector<int64_t>& dependencies,
                                            const std::vector<std::string>& resources) {
  std::lock_guard lock(mu_);
  InboxState next = *state_;  // the live state is normalized already
  auto i = next.find(seq);
  if (!i || next.at(*i).Status != kReady) {
    return tl::unexpected(std::string("only ready messages may be planned"));
  }
  if (dependencies.size() > kMaxPlanItems || resources.size() > kMaxPlanItems) {
    return tl::unexpected(std::string("plan too large"));
  }
  for (const auto& key : resources) {
    if (!notBlank(key) || key.size() > kMaxResourceKey) {
      return tl::unexpected(std::string("invalid resource key"));
    }
  }
  InboxRequest& r = next.edit(*i);
  // Set before the walk, which must see the new edges. Only this request's edges change, so a new
  // cycle has to pass through it and one walk from seq is enough.
  r.Dependencies = dependencies;
  r.Resources = resources;

  // Depth-first from the planned request: a number met again on the current path, or one with
  // no request, fails; a fully explored number is not walked again.
  std::unordered_set<int64_t> onPath, done;
  // If 5 is planned to depend on 7 and 7 already depends on 5, the walk goes 5, 7, 5 and fails at
  // the second 5. A request that depends on itself fails likewise.
  std::function<bool(int64_t)> acyclic = [&](int64_t at) {
    if (onPath.contains(at)) {
      return false;
    }
    if (done.contains(at)) {
      return true;
    }
    auto pos = next.find(at);
    if (!pos) {
      return false;
    }
    onPath.insert(at);
    for (int64_t dep : next.at(*pos).Dependencies) {
      if (!acyclic(dep)) {
        return false;
      }
    }
    // Leaving the path lets two branches share a dependency: with 5 on 6 and 7, and both on 8, the
    // second visit finds 8 in done and passes.
    onPath.erase(at);
    done.insert(at);
    return true;
  };
  if (!acyclic(seq)) {
    return tl::unexpected(std::string("dependencies must exist and be acyclic"));
  }
  next.Revision++;
  return save(std::move(next));
}

tl::expected<void, std::string> Inbox::contextUpdates(
    int64_t source, const std::string& claim, const std::vector<CommitmentUpdate>& updates) {
  if (updates.size() > kMaxCommitmentUpdates) {
    return tl::unexpected(std::string("too many commitment updates"));
  }
  std::lock_guard lock(mu_);
  return applyUpdatesLocked(source, claim, updates);
}

// The caller holds mu_. The batch is all or nothing: one refused update returns before save, and
// those handled before it are dropped too.
tl::expected<void, std::string> Inbox::applyUpdatesLocked(
    int64_t source, const std::string& claim, const std::vector<CommitmentUpdate>& updates) {
  InboxState next = *state_;  // the live state is normalized already
  auto src = next.find(source);
  if (!src) {
    return tl::unexpected(std::string("unknown source message"));
  }
  {
    const InboxRequest& s = next.at(*src);
    if (!s.Claim || s.Claim->Token != claim) {
      if (!claim.empty() && claim == s.LastClaim) {
        return {};  // the claim already finished; its clarifications were applied then
      }
      return tl::unexpected(std::string("source worker claim required"));
    }
  }
  for (const auto& u : updates) {
    // Positions stay valid: nothing here changes priorities.
    auto t = next.find(u.Seq);
    // Read again in each round, since the edits at the end of the previous one changed next.
    const InboxRequest& s = next.at(*src);
    if (!t || terminal(next.at(*t).Status) ||
        next.at(*t).Event.ChannelID != s.Event.ChannelID) {
      return tl::unexpected(std::string(
          "clarification target must be an unfinished commitment in the same channel"));
    }
    if (!notBlank(u.Context) || u.Context.size() > kMaxOutcomeText) {
      return tl::unexpected(std::string("invalid clarification context"));
    }
    // Attempt 2 clarifying request 41 gives "2:41". A second text for the same target in that
    // attempt is skipped, even within one batch; a new attempt may clarify again.
    std::string key = std::to_string(s.Attempt) + ":" + std::to_string(u.Seq);
    if (s.AppliedUpdates.contains(key)) {
      continue;
    }
    std::string from = s.Event.Payload.ID;
    InboxRequest& target = next.edit(*t);
    target.Context += "\nPeer clarification from " + from + ": " + u.Context;
    if (target.Context.size() > kMaxContextBytes) {
      return tl::unexpected(std::string("clarification exceeds continuation limit"));
    }
    // Saved together with the clarification, so a retry neither loses it nor adds it twice.
    next.edit(*src).AppliedUpdates[key] = true;
  }
  return save(std::move(next));
}

JSON Inbox::requests() const {
  ControllerSnapshot snap;
  {
    std::lock_guard lock(mu_);
    InboxState st = state_->copy();
    snap.Requests.reserve(st.size());
    for (size_t i = 0; i < st.size(); ++i) {
      InboxRequest r = st.at(i);
      // The last claim is a worker token as well, so it is blanked like the one in Claim.
      r.LastClaim.clear();
      if (r.Claim) {
        r.Claim->Token.clear();
      }
      snap.Requests.push_back(std::move(r));
    }
    snap.Policy = st.Policy;
  }
  // Encoded after the lock is released, from the snapshot's own copies. The return type carries no
  // error, so a failure becomes an object with an "error" member.
  auto wire = inboxWireObject(snap);
  if (!wire) {
    return JSON{{"error", wire.error()}};
  }
  return *wire;
}

}  // namespace ostrel::inbox
