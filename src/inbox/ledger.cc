/*
 * Decodes the inbox ledger from JSON, upgrades and validates it, picks the request that may start,
 * and encodes it again. A decoded state is raw until migrate has run; migrate also sets the
 * priority order that firstEligible and project depend on, since both take the first match.
 * request, runnable and copy call migrate and drop its error, while project and eligible use the
 * ledger as it stands. Copies share entries, so changes go through edit or append, which install
 * entries without cached bytes.
 */
#include "inbox/ledger.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

namespace ostrel::inbox {

namespace {

// migrate rejects a ledger with a status not listed here, so a new status needs a place in this
// array. Keep the size equal to the list: a spare slot would be an empty view, and knownStatus
// would then accept an empty status.
constexpr std::array<std::string_view, 10> kStatuses = {
    kReady,  kRunning,   kReplyPending, kNeedsRecovery, kAwaitingApproval,
    kAwaitingInformation, kFailed, kCompleted, kDeclined, kCancelled};

constexpr std::array<std::string_view, 4> kActionableClasses = {
    "blocker", "agent_work", "human_decision", "changed_requirement"};

// The file's top level as decoded; requests are wrapped into entries afterwards.
struct FileState {
  int64_t Revision = 0;
  int64_t Version = 0;
  std::vector<InboxRequest> Requests;
  std::optional<StandingPolicy> Policy;
  int64_t After = 0;
  std::optional<InboxEvent> Pending;
  std::optional<std::string> Reply;
  // In text written by encodeFile this is the format-guard claim, not a worker's.
  std::optional<InboxClaim> Claim;

  static constexpr auto Fields() {
    return std::tuple{Field(&FileState::Revision, "revision"),
                      Field(&FileState::Version, "version"),
                      Field(&FileState::Requests, "requests"),
                      Field(&FileState::Policy, "policy"),
                      Field(&FileState::After, "after"),
                      Field(&FileState::Pending, "pending"),
                      Field(&FileState::Reply, "reply"),
                      Field(&FileState::Claim, "claim")};
  }
};

}  // namespace

bool terminal(std::string_view status) {
  return status == kCompleted || status == kDeclined || status == kCancelled;
}

bool knownStatus(std::string_view status) {
  return std::find(kStatuses.begin(), kStatuses.end(), status) != kStatuses.end();
}

// Tests run from the highest class down, so a join request that also has Mentioned set gets 3, not
// 2.
int requestPriority(const InboxEvent& e) {
  if (e.Kind == kKindJoinRequested) {
    return 3;
  }
  if (e.Mentioned) {
    return 2;
  }
  // The bound is inclusive: a "blocker" at 0.8 gives 1, at 0.79 it gives 0.
  if (e.Semantic && e.Semantic->Confidence >= 0.8 &&  // NaN compares false: below
      std::find(kActionableClasses.begin(), kActionableClasses.end(),
                e.Semantic->Classification) != kActionableClasses.end()) {
    return 1;
  }
  return 0;
}

// Replaces the entry even if no other state shares it, which drops the cached bytes so the next
// encodeFile picks up the change. Finish writing through the returned reference before copying or
// encoding the state: later writes would reach the copy too, or miss the cached bytes. `i` must be
// below size().
InboxRequest& InboxState::edit(size_t i) {
  auto fresh = std::make_shared<Entry>();
  fresh->req = requests_[i]->req;
  InboxRequest& r = fresh->req;
  requests_[i] = std::move(fresh);
  return r;
}

void InboxState::append(InboxRequest r) {
  auto e = std::make_shared<Entry>();
  e->req = std::move(r);
  requests_.push_back(std::move(e));
}

// Scans linearly because the ledger is ordered by priority, not by sequence number. The index can
// go stale at the next migrate, which may reorder entries.
std::optional<size_t> InboxState::find(int64_t seq) const {
  for (size_t i = 0; i < requests_.size(); ++i) {
    if (requests_[i]->req.Event.Seq == seq) {
      return i;
    }
  }
  return std::nullopt;
}

// A failure in the request checks leaves an upgrade already applied and the order unsorted.
// Running it again on a valid state changes nothing.
tl::expected<void, std::string> InboxState::migrate() {
  if (Version > kStateVersion || After < 0) {
    return tl::unexpected(std::string("unsupported or invalid inbox state"));
  }
  if (Version < kStateVersion) {
    if (!Pending && (Claim || Reply)) {
      return tl::unexpected(std::string("invalid inbox cursor"));
    }
    if (Pending) {
      if (Pending->Seq <= After) {
        return tl::unexpected(std::string("invalid inbox cursor"));
      }
      InboxRequest r;
      r.Event = *Pending;
      r.Claim = Claim;
      r.Reply = Reply;
      // A saved reply outranks a claim: an event with both becomes reply_pending and keeps the
      // claim.
      r.Status = Reply ? kReplyPending : Claim ? kRunning : kReady;
      // Moves the cursor over the event, for example from 7 to 9 when Pending is 9. Otherwise the
      // new request would fail the Seq > After check below.
      After = Pending->Seq;
      append(std::move(r));
    }
    Version = kStateVersion;
  }
  // Duplicates are looked for by sorting a flat copy, with no allocation per request on every
  // save; only a ledger that has one pays for finding where it first shows.
  std::vector<int64_t> seqs;
  seqs.reserve(requests_.size());
  for (const auto& entry : requests_) {
    seqs.push_back(entry->req.Event.Seq);
  }
  std::sort(seqs.begin(), seqs.end());
  bool duplicates = std::adjacent_find(seqs.begin(), seqs.end()) != seqs.end();
  std::unordered_set<int64_t> seen;
  for (const auto& entry : requests_) {
    const InboxRequest& r = entry->req;
    // With After at 5, numbers 0 and 6 are refused; among 3, 5, 3 the third entry is.
    if (r.Event.Seq < 1 || r.Event.Seq > After ||
        (duplicates && !seen.insert(r.Event.Seq).second)) {
      return tl::unexpected(std::string("invalid request cursor"));
    }
    if (!knownStatus(r.Status)) {
      return tl::unexpected(std::string("invalid request state"));
    }
    if (r.Status == kRunning && !r.Claim) {
      return tl::unexpected(std::string("running request has no claim"));
    }
    if ((r.Status == kAwaitingApproval || r.Status == kAwaitingInformation) &&
        (!r.Approval || r.Approval->ID.empty() || r.Approval->Question.empty() || r.Claim)) {
      return tl::unexpected(std::string("invalid suspended request"));
    }
    if (r.Claim && (r.Claim->WorkerID.empty() || r.Claim->Token.empty())) {
      return tl::unexpected(std::string("invalid inbox worker claim"));
    }
  }
  // Must stay a strict comparison, as the standard sorts require. Priorities 0, 2, 0, 3 become 3,
  // 2, 0, 0, with the two zeros in their earlier order.
  auto higher = [](const std::shared_ptr<const Entry>& a, const std::shared_ptr<const Entry>& b) {
    return requestPriority(a->req.Event) > requestPriority(b->req.Event);
  };
  if (!std::is_sorted(requests_.begin(), requests_.end(), higher)) {
    std::stable_sort(requests_.begin(), requests_.end(), higher);
  }
  return {};
}

InboxState InboxState::copy() const {
  InboxState c = *this;
  (void)c.migrate();
  return c;
}

// Not const, because normalizing may reorder the ledger. The pointer leads into an entry and can
// dangle once edit replaces that entry.
const InboxRequest* InboxState::request(int64_t seq) {
  (void)migrate();
  auto i = find(seq);
  return i ? &at(*i) : nullptr;
}

// The first pass counts running requests and gathers what claimed ones hold; the second returns
// the first ready request that no rule stops. The string views point into entries, which stay put
// during this call.
std::optional<size_t> InboxState::firstEligible() const {
  int64_t limit = Policy && Policy->MaxWorkers > 0 ? Policy->MaxWorkers : kDefaultMaxWorkers;
  int64_t running = 0;
  std::unordered_set<std::string_view> claimedSuggestions, claimedRequests, claimedResources;
  for (const auto& entry : requests_) {
    const InboxRequest& r = entry->req;
    if (r.Status == kRunning) {
      ++running;
    }
    // A claim reserves its suggestion, collaboration request and resources whatever the status is,
    // while the worker count above goes by status alone.
    if (r.Claim) {
      if (r.Event.Semantic) {
        claimedSuggestions.insert(r.Event.Semantic->SuggestionID);
      }
      if (r.Event.Collaboration) {
        claimedRequests.insert(r.Event.Collaboration->RequestID);
      }
      for (const auto& key : r.Resources) {
        claimedResources.insert(key);
      }
    }
  }
  std::unordered_map<int64_t, std::string_view> status;
  for (size_t i = 0; i < requests_.size(); ++i) {
    const InboxRequest& r = requests_[i]->req;
    if (r.Status != kReady) {
      continue;
    }
    // A listener's hello is presented at once, whatever else runs.
    if (isConnectionNotice(r.Event)) {
      return i;
    }
    // Continues rather than stops, because a connection notice further down may start even at the
    // limit.
    if (running >= limit) {
      continue;
    }
    // Built only when a candidate has dependencies: most ledgers never need it.
    if (!r.Dependencies.empty() && status.empty()) {
      status.reserve(requests_.size());
      for (const auto& entry : requests_) {
        status.emplace(entry->req.Event.Seq, entry->req.Status);
      }
    }
    // Only a completed dependency counts. One that was declined, failed or is not in the ledger
    // holds the request back.
    bool ready = std::all_of(r.Dependencies.begin(), r.Dependencies.end(), [&](int64_t dep) {
      auto it = status.find(dep);
      return it != status.end() && it->second == kCompleted;
    });
    if (!ready) {
      continue;
    }
    if (r.Event.Semantic && claimedSuggestions.contains(r.Event.Semantic->SuggestionID)) {
      continue;
    }
    if (r.Event.Collaboration && claimedRequests.contains(r.Event.Collaboration->RequestID)) {
      continue;
    }
    if (std::any_of(r.Resources.begin(), r.Resources.end(),
                    [&](const std::string& k) { return claimedResources.contains(k); })) {
      continue;
    }
    return i;
  }
  return std::nullopt;
}

bool InboxState::eligible(const InboxRequest& r) const {
  if (r.Status != kReady) {
    return false;
  }
  // The same rules, asked for one request: reuse the ledger-wide pass on a one-entry view.
  InboxState view;
  view.Policy = Policy;
  view.requests_ = requests_;
  auto mine = std::make_shared<Entry>();
  mine->req = r;
  // Rules look at the candidate only through its own fields; evaluate it first in line.
  view.requests_.insert(view.requests_.begin(), std::move(mine));
  auto first = view.firstEligible();
  // When the candidate is refused, a later entry may still be found, so only index 0 means yes.
  return first && *first == 0;
}

const InboxRequest* InboxState::runnable() {
  (void)migrate();
  auto i = firstEligible();
  return i ? &at(*i) : nullptr;
}

// Falls back to ledger order when nothing may start: with completed, running and awaiting_approval
// in that order, the running request's event and claim are projected.
void InboxState::project() {
  std::optional<size_t> chosen = firstEligible();
  if (!chosen) {
    for (size_t i = 0; i < requests_.size(); ++i) {
      if (!terminal(requests_[i]->req.Status)) {
        chosen = i;
        break;
      }
    }
  }
  if (!chosen) {
    Pending.reset();
    Claim.reset();
    Reply.reset();
    return;
  }
  const InboxRequest& r = at(*chosen);
  Pending = r.Event;
  Claim = r.Claim;
  Reply = r.Reply;
}

// Builds the object by hand so cached request bytes can be spliced in, with keys in FileState's
// order. Filling the cache writes to shared entries despite const, so states that share entries
// must not be encoded on two threads at once. Run migrate first: below version 2 the guard claim
// would be saved without a pending event, and migrate would refuse that file when it is read back.
std::string InboxState::encodeFile() const {
  size_t total = 64;
  for (const auto& entry : requests_) {
    if (entry->bytes.empty()) {
      entry->bytes = Encode(entry->req);
    }
    total += entry->bytes.size() + 1;
  }
  JsonWriter head;
  head.BeginObject();
  if (Revision != 0) {
    head.Key("revision");
    head.Int(Revision);
  }
  if (Version != 0) {
    head.Key("version");
    head.Int(Version);
  }
  std::string out = head.Take();
  out.reserve(total + 512);
  // The object is still open here. Size 1 means only the brace was written, so the next key takes
  // no comma before it.
  bool first = out.size() == 1;
  if (!requests_.empty()) {
    out += first ? "\"requests\":[" : ",\"requests\":[";
    for (size_t i = 0; i < requests_.size(); ++i) {
      if (i > 0) {
        out += ',';
      }
      out += requests_[i]->bytes;
    }
    out += ']';
    first = false;
  }
  if (!first) {
    out += ',';
  }
  if (Policy) {
    out += "\"policy\":";
    out += Encode(*Policy);
    out += ',';
  }
  // Written even when 0, so the comma added above always has a key after it.
  out += "\"after\":";
  out += std::to_string(After);
  out += ",\"claim\":";
  out += Encode(InboxClaim{std::string(kGuardWorker), std::string(kGuardToken)});
  out += '}';
  return out;
}

// Entries start without cached bytes, so the first save encodes every request.
tl::expected<InboxState, std::string> InboxState::decodeFile(std::string_view text) {
  FileState f;
  if (auto ok = Decode(text, f); !ok) {
    return tl::unexpected(ok.error());
  }
  InboxState s;
  s.Revision = f.Revision;
  s.Version = f.Version;
  s.Policy = std::move(f.Policy);
  s.After = f.After;
  s.Pending = std::move(f.Pending);
  s.Reply = std::move(f.Reply);
  s.Claim = std::move(f.Claim);
  s.requests_.reserve(f.Requests.size());
  for (auto& r : f.Requests) {
    s.append(std::move(r));
  }
  return s;
}

// A claimed request needs exactly one token, equal to its own. An unclaimed one accepts no token
// or an empty one.
tl::expected<void, std::string> checkRequestClaim(const InboxRequest& r,
                                                  const std::vector<std::string>& tokens) {
  if (r.Claim) {
    if (tokens.size() != 1 || tokens[0] != r.Claim->Token) {
      return tl::unexpected(
          std::string("mention belongs to a delegated worker; its claim is required"));
    }
  } else if (std::any_of(tokens.begin(), tokens.end(),
                         [](const std::string& t) { return !t.empty(); })) {
    return tl::unexpected(std::string("worker claim is no longer active"));
  }
  // Comes after the claim check, so even the matching token does not get a request in
  // needs_recovery through.
  if (r.Status == kAwaitingApproval || r.Status == kAwaitingInformation ||
      r.Status == kNeedsRecovery) {
    return tl::unexpected(
        std::string("request is suspended; use the controller decision/recovery path"));
  }
  return {};
}

}  // namespace ostrel::inbox
