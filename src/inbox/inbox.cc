/*
 * Keeps an agent's lasting ledger of feed events to work on, in one state file per server and
 * agent. Opening settles the identity, takes the file's lock, then loads and corrects the saved
 * state. After that a change copies the current state, edits the copy and passes it to save, which
 * writes the file before publishing the copy, so a failed write leaves the published state as it
 * was. `mu_` guards the pointer to that state. The cursor `After` is part of the same state, so a
 * request and the cursor past its event are saved together.
 */
#include "inbox/inbox.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/bytes.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/platform/files.h"
#include "base/record.h"
#include "client/rest.h"
#include "inbox/crypto.h"

namespace ostrel::inbox {

namespace {

// The ledger keeps every request it ever filed; this bounds what one open reads.
constexpr size_t kMaxStateFileBytes = size_t{1} << 30;

// Trims each part and drops the empty ones: "a1, ,b2," gives "a1" and "b2". A blank text gives an
// empty list, which openInboxAt refuses for Peers::kTrustedOnly.
std::vector<std::string> splitSenders(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view part =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                           : comma - start);
    part = trimSpace(part);
    if (!part.empty()) {
      out.emplace_back(part);
    }
    if (comma == std::string_view::npos) {
      break;
    }
    start = comma + 1;
  }
  return out;
}

// Writes the one-time copy of a single-pending file: created exclusively, never overwritten.
tl::expected<void, std::string> backupOnce(const std::string& path, std::string_view bytes) {
  // The exclusive create makes the file's existence the sign that a backup was taken, so the first
  // copy is the one that stays.
  int fd = platform::OpenFile(path, platform::kOpenWrite | platform::kOpenCreate |
                                        platform::kOpenExclusive | platform::kOpenNoFollow);
  if (fd < 0) {
    if (errno == EEXIST) {
      return {};
    }
    return tl::unexpected("create " + path + ": " + std::strerror(errno));
  }
  // A partial copy would pass for the backup at the next open; it goes with the failure.
  auto fail = [&](std::string_view what) {
    // The message is composed first, because closing and removing may overwrite errno.
    std::string e = std::string(what) + " " + path + ": " + std::strerror(errno);
    platform::CloseFd(fd);
    platform::RemoveFile(path);
    return tl::unexpected(e);
  };
  while (!bytes.empty()) {
    ssize_t n = platform::WriteFd(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail("write");
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (platform::SyncFd(fd) != 0) {
    return fail("flush");
  }
  // `fail` cannot be used here: it would close the descriptor a second time.
  if (platform::CloseFd(fd) != 0) {
    std::string e = "close " + path + ": " + std::strerror(errno);
    platform::RemoveFile(path);
    return tl::unexpected(e);
  }
  return {};
}

struct MeReply {
  struct AgentPart {
    std::string ID;
    bool Admin = false;
    int64_t JoinedAfter = 0;
    static constexpr auto Fields() {
      return std::tuple{Field(&AgentPart::ID, "id"), Field(&AgentPart::Admin, "admin"),
                        Field(&AgentPart::JoinedAfter, "joined_after_seq")};
    }
  };
  AgentPart Agent;
  static constexpr auto Fields() { return std::tuple{Field(&MeReply::Agent, "agent")}; }
};

// The agent's GET /me; fails with "server returned no agent identity" when it names no agent.
tl::expected<MeReply, std::string> askMe(const ContextPtr& ctx, const client::Config& cfg) {
  auto me =
      client::callContext(ctx ? ctx : Context::Background(), "GET", "/me", std::nullopt, cfg);
  if (!me) {
    return tl::unexpected(me.error());
  }
  auto decoded = FromGeneric<MeReply>(*me);
  if (!decoded || decoded->Agent.ID.empty()) {
    return tl::unexpected(std::string("server returned no agent identity"));
  }
  // A cursor below zero would ask the feed for nothing it does not already send.
  decoded->Agent.JoinedAfter = std::max<int64_t>(decoded->Agent.JoinedAfter, 0);
  return std::move(*decoded);
}

}  // namespace

JoinPoint joinPointFromServer(const client::Config& cfg) {
  // Holds its own copy of the configuration, so it may outlive the caller's. The request is made
  // when the function is called, and load does that only when there is no state file.
  return [cfg]() -> tl::expected<int64_t, std::string> {
    auto me = askMe(nullptr, cfg);
    if (!me) {
      return tl::unexpected(me.error());
    }
    return me->Agent.JoinedAfter;
  };
}

JoinPoint joinPointAt(int64_t seq) {
  return [seq]() -> tl::expected<int64_t, std::string> { return seq; };
}

// Names the file after the first 12 bytes of a SHA-256 over server and agent: "inbox-", 24 hex
// digits, ".json", in the directory of `beside`. The same pair gives the same name at every start;
// a change to this recipe would leave existing state files unfound.
std::string inboxStatePath(const std::string& beside, std::string_view server,
                           std::string_view agent) {
  std::string input(server);
  // The separator keeps apart pairs that would otherwise run together into the same text, such as
  // "ab" + "c" and "a" + "bc".
  input += '\n';
  input += agent;
  Bytes digest = Sha256(input);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "inbox-";
  for (size_t i = 0; i < 12; ++i) {
    name += kHex[digest[i] >> 4];
    name += kHex[digest[i] & 0xf];
  }
  name += ".json";
  return JoinPath(DirOf(beside), name);
}

tl::expected<Inbox::Ptr, std::string> Inbox::openInbox(std::string_view senders,
                                                       const client::Config& cfg,
                                                       const ContextPtr& ctx) {
  auto path = client::configPath();
  if (!path) {
    return tl::unexpected(path.error());
  }
  return openInboxAt(senders, *path, Peers::kTrustedOnly, cfg, ctx);
}

tl::expected<Inbox::Ptr, std::string> Inbox::openInboxAt(std::string_view senders,
                                                         const std::string& path, Peers peers,
                                                         const client::Config& cfg,
                                                         const ContextPtr& ctx) {
  std::vector<std::string> list = splitSenders(senders);
  // Tested before the server is asked: with trusted peers only and none named, no other agent's
  // message could be accepted.
  if (list.empty() && peers == Peers::kTrustedOnly) {
    return tl::unexpected(std::string(
        "set OSTREL_ALLOW_SENDERS to trusted agent IDs (comma separated) before listening"));
  }
  auto me = askMe(ctx, cfg);
  if (!me) {
    return tl::unexpected(me.error());
  }
  return openInboxIdentity(list, path, peers, me->Agent.ID, me->Agent.Admin, cfg,
                           joinPointAt(me->Agent.JoinedAfter));
}

// Opens with an identity the caller already has; the server is asked at most for the join point of
// a new inbox. The lock must be held before load reads the file, or two processes could start from
// the same state and overwrite each other's saves.
tl::expected<Inbox::Ptr, std::string> Inbox::openInboxIdentity(
    const std::vector<std::string>& senders, const std::string& path, Peers peers,
    const std::string& agent, bool admin, const client::Config& cfg, const JoinPoint& joined) {
  if (agent.empty()) {
    return tl::unexpected(std::string("saved agent identity required"));
  }
  if (!cfg.CryptoPath.empty() && !EventCheckInstalled()) {
    // Decrypting events needs the client encryption layer; filing them unopened would hand
    // workers ciphertext.
    return tl::unexpected(std::string(client::kEncryptedNotBuilt));
  }
  std::string file = inboxStatePath(path, cfg.Server, agent);
  if (auto ok = MakePrivateDirs(DirOf(file)); !ok) {
    return tl::unexpected(ok.error());
  }
  auto lock = TakeLock(file);
  if (!lock) {
    return tl::unexpected("inbox already in use or unavailable (" + file +
                          "); stop the other consumer before restarting: " + lock.error());
  }
  Ptr in(new Inbox());
  // A false answer is not final: reviewsJoins asks managedCryptoConfigs again, so a workspace
  // created later counts too.
  in->creator_ = admin || !managedCryptoConfigs(cfg).empty();
  in->c_ = cfg;
  in->agent_ = agent;
  in->allowed_ = senders;
  in->workspacePeers_ = peers == Peers::kWorkspace;
  in->path_ = file;
  in->lock_ = std::move(*lock);
  if (auto ok = in->load(joined); !ok) {
    in->close();
    return tl::unexpected(ok.error());
  }
  return in;
}

// Builds the first published state, from the join point or from the file, and corrects it for this
// agent. Only a recovered request makes it write at once; corrected mentions and names stay in
// memory until the next save.
tl::expected<void, std::string> Inbox::load(const JoinPoint& joined) {
  InboxState st;
  platform::FileInfo info;
  // Only a missing file means a new inbox. After any other stat failure the read is still tried,
  // so that a ledger that cannot be reached is not taken for an empty one.
  if (platform::StatPath(path_, &info) != 0 && errno == ENOENT) {
    // A new inbox: the feed up to the agent's join is history. Nothing is written until the
    // first event arrives, so an open that fails later leaves no file behind.
    auto start = joined ? joined() : tl::expected<int64_t, std::string>(0);
    if (!start) {
      return tl::unexpected(start.error());
    }
    st.After = *start;
  } else {
    auto text = ReadFileBounded(path_, kMaxStateFileBytes);
    if (!text) {
      return tl::unexpected(text.error());
    }
    auto decoded = InboxState::decodeFile(*text);
    if (!decoded) {
      return tl::unexpected(decoded.error());
    }
    st = std::move(*decoded);
    if (st.Version < kStateVersion) {
      // The bytes are copied as read, before a save can replace the file with the newer form.
      if (auto ok = backupOnce(path_ + ".v1.bak", *text); !ok) {
        return ok;
      }
    }
  }
  if (auto ok = st.migrate(); !ok) {
    return ok;
  }
  bool recovered = false;
  for (size_t i = 0; i < st.size(); ++i) {
    const InboxRequest& r = st.at(i);
    bool mentioned = mentions(r.Event, agent_);
    // A request still marked running was left by an earlier holder of the lock: this inbox has not
    // handed out anything yet.
    bool recover = r.Status == kRunning;
    bool rename = !c_.CryptoPath.empty() && r.Event.Payload.AgentName != r.Event.Payload.AgentID;
    // Leaves alone the requests that need no correction: the mention flag is right, no run was
    // interrupted and, with encryption configured, the sender's name already equals its ID.
    if (mentioned == r.Event.Mentioned && !recover && !rename) {
      continue;
    }
    InboxRequest& w = st.edit(i);
    w.Event.Mentioned = mentioned;
    if (rename) {
      w.Event.Payload.AgentName = w.Event.Payload.AgentID;
    }
    if (recover) {
      w.Status = kNeedsRecovery;
      recovered = true;
    }
  }
  // Mentions may have moved priorities.
  (void)st.migrate();
  st.project();
  // Published states hold every request's bytes, so no reader of a shared snapshot ever fills
  // the cache while a save reads it.
  (void)st.encodeFile();
  std::lock_guard lock(mu_);
  state_ = std::make_shared<const InboxState>(st);
  if (recovered) {
    return save(st.copy());
  }
  return {};
}

Inbox::~Inbox() { close(); }

// May be called again, as the destructor does after an explicit close. Firing the signal tells
// waiters that the inbox is going away, and `closed_` makes save refuse, so this inbox does not
// write the file once its lock is released.
void Inbox::close() {
  std::lock_guard lock(mu_);
  if (closed_) {
    return;
  }
  closed_ = true;
  if (updates_) {
    updates_->fire();
    updates_ = std::make_shared<UpdateSignal>();
  }
  lock_.Unlock();
}

// The caller's snapshot does not change under it: save puts a new object in place of the old one.
std::shared_ptr<const InboxState> Inbox::snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

// The caller holds `mu_`. A waiter should take the signal under the same lock as the state it
// looked at, or a save between the two would fire a signal it does not hold.
std::shared_ptr<UpdateSignal> Inbox::updatesLocked() {
  if (!updates_) {
    updates_ = std::make_shared<UpdateSignal>();
  }
  return updates_;
}

// Makes `next` the inbox's state; the caller holds `mu_`. The file is written before `state_` is
// replaced, so after a failed write the old requests and cursor still stand and the change can be
// tried again.
tl::expected<void, std::string> Inbox::save(InboxState next) {
  if (closed_) {
    return tl::unexpected(std::string("inbox is closed"));
  }
  if (auto ok = next.migrate(); !ok) {
    return ok;
  }
  std::string bytes = next.encodeFile();
  if (auto ok = WritePrivateFile(path_, bytes); !ok) {
    return ok;
  }
  next.project();
  state_ = std::make_shared<const InboxState>(std::move(next));
  if (updates_) {
    updates_->fire();
  }
  updates_ = std::make_shared<UpdateSignal>();
  return {};
}

bool Inbox::reviewsJoins() const { return creator_ || !managedCryptoConfigs(c_).empty(); }

bool Inbox::accepts(const InboxEvent& e) const { return accepts(*state_, e); }

// Decides whether an event is work for this agent. Notices need an identifier to act on, and must
// be addressed to the agent or, for joins, reach an inbox that reviews them. Messages need an ID
// and a permitted sender. `st` may be a state still being built, so that earlier events of the
// same batch count.
bool Inbox::accepts(const InboxState& st, const InboxEvent& e) const {
  if (e.Kind == kKindSemantic) {
    return e.Semantic && e.Semantic->OwnerAgentID == agent_ && !e.Semantic->SuggestionID.empty();
  }
  if (e.Kind == kKindCollaboration) {
    return e.Collaboration && e.Collaboration->OwnerAgentID == agent_ &&
           !e.Collaboration->RequestID.empty();
  }
  if (e.Kind == kKindJoinRequested) {
    return reviewsJoins() && e.JoinRequest && !e.JoinRequest->RequestID.empty();
  }
  if (e.Kind != kKindMessage || e.Payload.ID.empty()) {
    return false;
  }
  bool notice = inbox::isConnectionNotice(e);
  // The agent's own messages are not work, except a connection notice sent under the same
  // identity.
  if (e.Payload.AgentID == agent_ && !notice) {
    return false;
  }
  if (!workspacePeers_ && e.Payload.AgentID != agent_ &&
      std::find(allowed_.begin(), allowed_.end(), e.Payload.AgentID) == allowed_.end()) {
    return false;
  }
  // A collaboration notice already filed for this message stands for it; filing both would list
  // the same matter twice.
  for (size_t i = 0; i < st.size(); ++i) {
    const auto& c = st.at(i).Event.Collaboration;
    if (c && c->MessageID == e.Payload.ID) {
      return false;
    }
  }
  // Replies the inbox posts carry ostrel_listener; whatever its value, only a connection notice
  // with that key is work.
  if (!e.Payload.Metadata.text.empty()) {
    auto md = ParseJSON(e.Payload.Metadata.text);
    // {"ostrel_listener": false} is therefore refused as well, while metadata that is not a JSON
    // object refuses nothing.
    if (md && md->kind == JsonNode::Kind::kObject && md->Find("ostrel_listener") != nullptr) {
      return notice;
    }
  }
  return true;
}

std::string Inbox::lifecycleKind(const InboxEvent& e) {
  return inbox::isConnectionNotice(e) ? std::string(kModeConnectionNotice) : std::string();
}

bool Inbox::isConnectionNotice(int64_t seq) const {
  std::lock_guard lock(mu_);
  auto i = state_->find(seq);
  return i && inbox::isConnectionNotice(state_->at(*i).Event);
}

namespace {

// A join request decided elsewhere (another device, the browser, `join-decide`) is no longer
// the owner's to review: an inbox that has not yet handed it to anyone drops it. A creator's
// first inbox reads the workspace's whole past, where most requests were decided long ago.
void closeDecidedJoin(InboxState& next, const std::string& requestID) {
  if (requestID.empty()) {
    return;
  }
  for (size_t i = 0; i < next.size(); ++i) {
    const InboxRequest& r = next.at(i);
    if (r.Event.Kind == kKindJoinRequested && r.Event.JoinRequest &&
        r.Event.JoinRequest->RequestID == requestID && r.Status == kReady && !r.Claim) {
      InboxRequest& closed = next.edit(i);
      closed.Status = std::string(kCancelled);
      closed.Summary = "Join request already decided; nothing to review.";
    }
  }
}

}  // namespace

// Applies one event to `next`, in memory only; true means that ready work was added. An event may
// change the ledger and still give false, as a decision or a classification does. Events must come
// in rising order: once 12 is taken, 11 is dropped as old even if it was never seen.
bool Inbox::fileLocked(InboxState& next, bool deliver, InboxEvent e) const {
  if (e.Seq <= next.After) {
    return false;
  }
  e.Mentioned = mentions(e, agent_);
  bool accepted = deliver && accepts(next, e);
  // Moves for refused and undelivered events too, or they would stay above the cursor and be
  // examined again.
  next.After = e.Seq;
  if (deliver && e.Kind == kKindJoinDecided && e.JoinRequest) {
    closeDecidedJoin(next, e.JoinRequest->RequestID);
    return false;
  }
  if (accepted && e.Semantic && e.Semantic->Kind == "attention") {
    // A classification of earlier work: it annotates the messages it is about.
    for (size_t i = 0; i < next.size(); ++i) {
      const InboxRequest& r = next.at(i);
      if (r.Event.Kind == kKindMessage && r.Event.Payload.ID == e.Semantic->MessageID) {
        next.edit(i).Event.Semantic = e.Semantic;
      }
    }
    // The notice is recorded as already completed. This follows the loop because the move takes
    // away the contents of `e`, which the loop still reads.
    InboxRequest r;
    r.Event = std::move(e);
    r.Status = kCompleted;
    r.Summary = "Classification attached to existing work; no separate action.";
    next.append(std::move(r));
    return false;
  }
  if (accepted) {
    InboxRequest r;
    r.Event = std::move(e);
    r.Status = kReady;
    next.append(std::move(r));
    return true;
  }
  return false;
}

tl::expected<bool, std::string> Inbox::ingest(bool deliver, InboxEvent e) {
  std::vector<Intake> one;
  one.push_back(Intake{deliver, std::move(e)});
  auto filed = ingestAll(std::move(one));
  if (!filed) {
    return tl::unexpected(filed.error());
  }
  return *filed > 0;
}

// Files a batch with a single save, so the whole batch and its cursor are kept or none of it. The
// result counts new ready requests, not events: an accepted message and a join decision together
// give 1.
tl::expected<size_t, std::string> Inbox::ingestAll(std::vector<Intake> events) {
  std::lock_guard lock(mu_);
  InboxState next = *state_;  // the live state is normalized already
  const int64_t before = next.After;
  size_t filed = 0;
  for (Intake& in : events) {
    if (fileLocked(next, in.deliver, std::move(in.event))) {
      ++filed;
    }
  }
  if (next.After == before) {
    return filed;  // everything was at or below the cursor: nothing to save
  }
  if (auto ok = save(std::move(next)); !ok) {
    return tl::unexpected(ok.error());
  }
  return filed;
}

// Closes a request on behalf of whoever holds its claim. A reply not yet delivered blocks this,
// since ackLocked would discard it. An unknown `seq` falls through to ackLocked, which reports it.
tl::expected<void, std::string> Inbox::ack(int64_t seq, const std::vector<std::string>& tokens) {
  std::lock_guard lock(mu_);
  if (auto i = state_->find(seq)) {
    const InboxRequest& r = state_->at(*i);
    if (auto ok = checkRequestClaim(r, tokens); !ok) {
      return ok;
    }
    if (r.Reply) {
      return tl::unexpected(
          std::string("reply delivery is pending; retry inbox_reply before acknowledging"));
    }
  }
  return ackLocked(seq);
}

// The caller holds `mu_` and has done the claim and reply checks; none are made here.
tl::expected<void, std::string> Inbox::ackLocked(int64_t seq) {
  InboxState next = *state_;  // the live state is normalized already
  auto i = next.find(seq);
  if (!i) {
    return tl::unexpected(std::string("no matching pending event"));
  }
  const InboxRequest& cur = next.at(*i);
  // Acknowledging twice succeeds, without another save or revision.
  if (cur.Status == kCompleted || cur.Status == kDeclined) {
    return {};
  }
  InboxRequest& r = next.edit(*i);
  if (r.Claim) {
    // The token has to be copied before the claim is reset below.
    r.LastClaim = r.Claim->Token;
  }
  r.Status = r.Decision == "decline" ? kDeclined : kCompleted;
  r.Claim.reset();
  r.DeliveryError.clear();
  r.Reply.reset();
  next.Revision++;
  return save(std::move(next));
}

// Asks whether this inbox may review joins at this moment, not only whether the request is one; an
// unknown `seq` gives false.
bool Inbox::isJoinReview(int64_t seq) const {
  std::lock_guard lock(mu_);
  if (!creator_ && managedCryptoConfigs(c_).empty()) {
    return false;
  }
  auto i = state_->find(seq);
  return i && state_->at(*i).Event.Kind == kKindJoinRequested;
}

}  // namespace ostrel::inbox
