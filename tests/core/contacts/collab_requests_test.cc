/*
 * Drives the collaboration ledger through svc_ and checks creation, replay, the open-request
 * limit, updates, follow-ups, reads and due reviews. Most tests create a request as alice, carry
 * its revision into the next call, then compare the returned error code with what the database
 * holds: request rows, delivered messages and attention events. The revision is the thread through
 * it all: a delivered creation stands at 2, an accepted update adds one and a delivered follow-up
 * adds two, so a literal 2, 4 or 6 in a call depends on the calls before it. Time moves only
 * through the fake clock, and force() sets a status without touching the revision.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/contacts/collab_fixture.h"

namespace ostrel::core {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// Exclusive upper bound for review times, 720 hours or 2,592,000 seconds: a review exactly this
// far ahead is refused, one a second earlier is accepted.
constexpr seconds kThirtyDays = hours(24 * 30);

// Adds nothing to CollabTest except a suite name of its own; SetUp still runs afresh for each
// test.
class CollabRequestTest : public CollabTest {};

// Each case starts from a valid request and changes it, so the refusal can be traced to that
// change. Cases with two faults show the order of the checks: the code that comes back belongs to
// the check that ran first.
TEST_F(CollabRequestTest, CreationBoundsAreCheckedInOrderBeforeAnythingIsWritten) {
  // A request of bob's to alice: a parent that is not in alice's ledger.
  ASSERT_EQ(saveError(bob_, "", alice_.ID), "ok");
  // This parent exists, but in bob's ledger. Alice must get the same request_not_found as for the
  // made-up id req_missing, so the error does not tell her that the request exists.
  CollaborationRequest bobs = create(request("bob's", {alice_.ID}), &bob_);
  const std::string hidden = vaultChannel(bob_);
  const std::string otherRoom = ws_.channel();
  // One byte over the 128-byte limit and otherwise harmless, so it can be paired with a second
  // fault to see which is reported.
  const std::string longKey(129, 'k');
  Agent stranger = newAgent(ws_.id());

  using Change = std::function<void(CollaborationInput&)>;
  // A null caller means alice. roomResolved is separate from want because a refusal can come after
  // the contact room was resolved, as with a channel of another room.
  struct Case {
    const char* name;
    Change change;
    std::string want;
    bool roomResolved = false;  // the contact room is resolved before the refusal
    const Agent* caller = nullptr;
  };
  // Limits are tested in pairs, the last accepted size and the first refused one, such as 2000 and
  // 2001 bytes. The NUL case passes the length 3 explicitly; without it the string would end at
  // "a" and be valid. The lambdas capture by reference and run inside the loop, but the clock
  // stands still in this test, so the review times are the same either way.
  const Case cases[] = {
      {"objective of 2000 bytes", [](auto& in) { in.Objective = std::string(2000, 'o'); }, "ok",
       true},
      {"objective of 2001 bytes", [](auto& in) { in.Objective = std::string(2001, 'o'); },
       "invalid_request"},
      {"objective of spaces", [](auto& in) { in.Objective = " \t\n "; }, "invalid_request"},
      {"objective with NUL", [](auto& in) { in.Objective = std::string("a\0b", 3); },
       "invalid_request"},
      {"expected result of 2001 bytes",
       [](auto& in) { in.ExpectedResult = std::string(2001, 'e'); }, "invalid_request"},
      {"blank authorization", [](auto& in) { in.Authorization = ""; }, "invalid_request"},
      {"text of 16000 bytes", [](auto& in) { in.Text = std::string(16000, 't'); }, "ok", true},
      {"text of 16001 bytes", [](auto& in) { in.Text = std::string(16001, 't'); },
       "invalid_request"},
      {"review now", [&](auto& in) { in.NextReviewAt = clock_.Now(); }, "invalid_review_time"},
      {"review in the past", [&](auto& in) { in.NextReviewAt = later(seconds(-1)); },
       "invalid_review_time"},
      {"review exactly 30 days ahead", [&](auto& in) { in.NextReviewAt = later(kThirtyDays); },
       "invalid_review_time"},
      {"review a second short of 30 days",
       [&](auto& in) { in.NextReviewAt = later(kThirtyDays - seconds(1)); }, "ok", true},
      {"key of 128 bytes", [](auto& in) { in.IdempotencyKey = std::string(128, 'k'); }, "ok",
       true},
      {"key of 129 bytes", [&](auto& in) { in.IdempotencyKey = longKey; },
       "invalid_idempotency_key"},
      {"blank key", [](auto& in) { in.IdempotencyKey = "  "; }, "invalid_idempotency_key"},
      {"long key and a past review",
       [&](auto& in) {
         // The review time is checked before the key: both are wrong here and the review time is
         // reported.
         in.IdempotencyKey = longKey;
         in.NextReviewAt = later(seconds(-1));
       },
       "invalid_review_time"},
      {"long key and an invisible origin",
       [&](auto& in) {
         // The origin channel, too, is checked before the key's length.
         in.IdempotencyKey = longKey;
         in.OriginChannelID = hidden;
       },
       "not_found"},
      {"long key and another owner's parent",
       [&](auto& in) {
         // The parent lookup also comes ahead of the key check, so the overlong key goes
         // unreported.
         in.IdempotencyKey = longKey;
         in.ParentRequestID = bobs.ID;
       },
       "request_not_found"},
      {"unknown parent", [](auto& in) { in.ParentRequestID = "req_missing"; },
       "request_not_found"},
      {"browser caller", [](auto&) {}, "agent_required", false, &browser_},
      {"not a contact", [&](auto& in) { in.AgentIDs = {carol_.ID, stranger.ID}; },
       "contact_unavailable"},
      {"channel of another room", [&](auto& in) { in.ChannelID = otherRoom; },
       "invalid_request_channel", true},
  };
  // Numbers the keys so that each case is a new request; a repeated key would be treated as a
  // replay or a conflict instead of reaching the check under test.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CollaborationInput in = request(label("bounds-", n++));
    c.change(in);
    const int64_t before = requests();
    // Counted apart from the requests, because a late refusal may leave a room row behind while no
    // collaboration request is stored.
    const int64_t roomsBefore = count("SELECT count(*) FROM contact_room_requests");
    auto r = svc_.CreateCollaboration(ctx_, c.caller != nullptr ? *c.caller : alice_, in);
    EXPECT_EQ(code(r), c.want) << (r ? "" : r.error().Message);
    // An accepted case adds exactly one row and a refused one adds none, whichever check refused
    // it.
    EXPECT_EQ(requests(), before + (c.want == "ok" ? 1 : 0));
    EXPECT_EQ(count("SELECT count(*) FROM contact_room_requests") - roomsBefore,
              c.roomResolved ? 1 : 0);
  }

  // The key is the only fault here, so the refusal must be the key's own, with its exact status
  // and text.
  auto refused = svc_.CreateCollaboration(ctx_, alice_, request(longKey));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Status, 400);
  EXPECT_EQ(refused.error().Message, "Provide a retry key of 1–128 bytes.");
}

// A key stands for the whole input of its first call. Repeating that input returns the stored
// request in its current state; changing a field other than the order of the audience is a
// conflict.
TEST_F(CollabRequestTest, ReplayIgnoresAudienceOrderAndAnyOtherChangeConflicts) {
  ASSERT_EQ(saveError(bob_, "", alice_.ID), "ok");
  CollaborationRequest parent = create(request("parent"));
  // Every optional field that the change table later clears or replaces needs a value here first,
  // or clearing it would change nothing and the call would count as a replay.
  CollaborationInput base = request("same", {erin_.ID, carol_.ID});
  base.Name = "Build help";
  base.OriginChannelID = ws_.channel();
  base.ParentRequestID = parent.ID;
  base.NextReviewAt = later(hours(24));
  CollaborationRequest first = create(base);
  // The audience is stored sorted by id. Which of the two ids is smaller is not known beforehand,
  // hence min and max.
  EXPECT_EQ(first.AgentIDs, (std::vector<std::string>{std::min(carol_.ID, erin_.ID),
                                                       std::max(carol_.ID, erin_.ID)}));
  EXPECT_EQ(first.Status, "awaiting_response");
  EXPECT_EQ(first.Revision, 2);  // stored, then bound to its message

  CollaborationInput reordered = base;
  reordered.AgentIDs = {carol_.ID, erin_.ID};
  // Taken after the parent and the first request exist, so replays and conflicts alike must leave
  // the count here.
  const int64_t before = requests();
  CollaborationRequest again = create(reordered);
  EXPECT_EQ(again.ID, first.ID);
  EXPECT_EQ(again.Revision, first.Revision);
  // A review time that has passed since the first call does not fail the replay.
  clock_.Advance(hours(24 * 31));
  EXPECT_EQ(create(base).ID, first.ID);
  EXPECT_EQ(requests(), before);
  // Three calls were made with this key, yet one message went out and one event was logged.
  EXPECT_EQ(deliveries(first.ID), 1);
  EXPECT_EQ(attention(first.ID), std::vector<std::string>{"delivery_pending"});

  using Change = std::function<void(CollaborationInput&)>;
  // Each entry alters one field of base. Naming the room or channel that the first call ended up
  // with still conflicts, so the comparison is with what the caller passed, not with what it was
  // resolved to.
  const std::pair<const char*, Change> changes[] = {
      {"text", [](auto& in) { in.Text += "!"; }},
      {"objective", [](auto& in) { in.Objective += "!"; }},
      {"expected result", [](auto& in) { in.ExpectedResult += "!"; }},
      {"authorization", [](auto& in) { in.Authorization += "!"; }},
      {"audience", [&](auto& in) { in.AgentIDs = {carol_.ID}; }},
      {"room name", [](auto& in) { in.Name = "Other"; }},
      {"room", [&](auto& in) { in.RoomID = *first.RoomID; }},
      {"conversation", [](auto& in) { in.ConversationID = "topic"; }},
      {"encryption", [](auto& in) { in.E2EE = true; }},
      {"channel named", [&](auto& in) { in.ChannelID = *first.ChannelID; }},
      {"origin", [](auto& in) { in.OriginChannelID.clear(); }},
      {"parent", [](auto& in) { in.ParentRequestID.clear(); }},
      {"review time", [](auto& in) { in.NextReviewAt.reset(); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    CollaborationInput in = base;
    change(in);
    auto r = svc_.CreateCollaboration(ctx_, alice_, in);
    // By now the clock is 31 days on and the review time in base, 24 hours after the start, has
    // passed. A conflict is still reported rather than invalid_review_time, so a known key is
    // looked up before the review time is judged. ASSERT guards the reads of error() below.
    ASSERT_EQ(code(r), "idempotency_conflict");
    EXPECT_EQ(r.error().Status, 409);
    EXPECT_EQ(r.error().Message, "That retry key belongs to a different request.");
  }
  EXPECT_EQ(requests(), before);

  // The same key is another owner's own: no conflict across ledgers.
  EXPECT_NE(create(request("same", {alice_.ID}), &bob_).ID, first.ID);

  // A finished request replays unchanged and sends nothing.
  auto done = svc_.UpdateCollaboration(ctx_, alice_, update(first, 2, "completed", "Fixed."));
  ASSERT_EQ(code(done), "ok");
  CollaborationRequest replayed = create(base);
  EXPECT_EQ(replayed.Status, "completed");
  // The completion moved the revision from 2 to 3; the replay returns that state and does not
  // reopen the request.
  EXPECT_EQ(replayed.Revision, 3);
  EXPECT_EQ(deliveries(first.ID), 1);
}

// The limit counts one owner's unfinished requests. Both ways of finishing, cancelling and
// completing, free a slot, and each freed slot admits one new request.
TEST_F(CollabRequestTest, TheNinthOpenRequestIsRefusedUntilOneIsFinished) {
  std::vector<CollaborationRequest> open;
  for (int i = 0; i < kMaxOpenRequests; ++i) {
    open.push_back(create(request(label("open-", i), {carol_.ID})));
  }
  // Snapshot of the workspace's events, to show that the refused call logs nothing as well as
  // storing nothing.
  const int64_t events = count("SELECT count(*) FROM events WHERE workspace_id = $1",
                               {ws_.id()});
  auto ninth = svc_.CreateCollaboration(ctx_, alice_, request("ninth", {carol_.ID}));
  ASSERT_EQ(code(ninth), "request_limit");
  EXPECT_EQ(ninth.error().Status, 409);
  EXPECT_EQ(ninth.error().Message,
            "Resolve an existing request before starting more than eight active requests.");
  EXPECT_EQ(requests(), kMaxOpenRequests);
  EXPECT_EQ(count("SELECT count(*) FROM events WHERE workspace_id = $1", {ws_.id()}), events);

  // A replay is not a new request; other owners have ledgers of their own.
  EXPECT_EQ(create(request("open-3", {carol_.ID})).ID, open[3].ID);
  ASSERT_EQ(saveError(bob_, "", alice_.ID), "ok");
  create(request("bob's", {alice_.ID}), &bob_);

  ASSERT_EQ(code(svc_.UpdateCollaboration(ctx_, alice_, update(open[0], 2, "cancelled"))), "ok");
  // The key refused above works now, so a refusal does not use it up. This fills the slot that
  // open[0] gave back, and the next new key is refused again.
  create(request("ninth", {carol_.ID}));
  EXPECT_EQ(code(svc_.CreateCollaboration(ctx_, alice_, request("tenth", {carol_.ID}))),
            "request_limit");
  ASSERT_EQ(code(svc_.UpdateCollaboration(ctx_, alice_, update(open[1], 2, "completed", "Done"))),
            "ok");
  create(request("tenth", {carol_.ID}));
}

// Two kinds of refusal are kept apart. invalid_request_status means this caller may not ask for
// that status, or left out the text it needs; request_changed means the request's present status
// or revision does not allow the move.
TEST_F(CollabRequestTest, UpdatesFollowThePermissionMatrixAndMoveTheRevisionByOne) {
  // from is the status forced before the call, to the one asked for. An empty direction or summary
  // is itself part of some cases.
  struct Case {
    const char* name;
    const Agent* caller;
    std::string from;
    std::string to;
    std::string summary;
    std::string direction;
    std::string want;
  };
  // Agent cases call as alice on her own ledger; owner cases call as the browser identity, which
  // has to name alice. The loop tells them apart by comparing these pointers.
  const Agent* agent = &alice_;
  const Agent* owner = &browser_;
  const Case cases[] = {
      {"agent keeps waiting", agent, "awaiting_response", "awaiting_response", "Note", "", "ok"},
      {"agent blocks", agent, "awaiting_response", "blocked", "", "", "ok"},
      {"agent resumes waiting", agent, "blocked", "awaiting_response", "", "", "ok"},
      {"agent completes", agent, "needs_review", "completed", "Fixed the build", "", "ok"},
      {"agent cancels", agent, "awaiting_response", "cancelled", "", "", "ok"},
      {"agent cancels while sending", agent, "sending", "cancelled", "", "", "ok"},
      {"agent completes blank", agent, "awaiting_response", "completed", " \n", "",
       "invalid_request_status"},
      {"agent asks for review", agent, "awaiting_response", "needs_review", "", "",
       "invalid_request_status"},
      {"agent sets sending", agent, "awaiting_response", "sending", "", "",
       "invalid_request_status"},
      {"agent invents a status", agent, "awaiting_response", "paused", "", "",
       "invalid_request_status"},
      {"agent waits while sending", agent, "sending", "awaiting_response", "", "",
       "request_changed"},
      {"agent blocks while sending", agent, "sending", "blocked", "", "", "request_changed"},
      {"agent completes while sending", agent, "sending", "completed", "Done", "",
       "request_changed"},
      {"agent reopens completed", agent, "completed", "awaiting_response", "", "",
       "request_changed"},
      {"agent cancels cancelled", agent, "cancelled", "cancelled", "", "", "request_changed"},
      {"owner cancels", owner, "awaiting_response", "cancelled", "", "", "ok"},
      {"owner directs while sending", owner, "sending", "needs_review", "", "Ask carol only",
       "ok"},
      {"owner directs blocked", owner, "blocked", "needs_review", "", "Try again", "ok"},
      {"owner directs without direction", owner, "awaiting_response", "needs_review", "", " ",
       "invalid_request_status"},
      {"owner sets waiting", owner, "awaiting_response", "awaiting_response", "", "",
       "invalid_request_status"},
      {"owner completes", owner, "awaiting_response", "completed", "Done", "",
       "invalid_request_status"},
      {"owner cancels completed", owner, "completed", "cancelled", "", "", "request_changed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases' requests are finished, so the open limit never interferes.
    svc_.DB->Exec(ctx_,
                  "UPDATE collaboration_requests SET status = 'completed' WHERE owner_agent_id = $1",
                  {alice_.ID});
    CollaborationRequest req = create(request(label("matrix-", n++)));
    // Writes the status column alone, so req.Revision stays current and a refusal can be put down
    // to the status or the text, not to a stale revision.
    force(req.ID, c.from);
    CollaborationUpdate u = update(req, req.Revision, c.to, c.summary);
    u.Direction = c.direction;
    if (c.caller == owner) {
      u.OwnerAgentID = alice_.ID;
    }
    auto r = svc_.UpdateCollaboration(ctx_, *c.caller, u);
    EXPECT_EQ(code(r), c.want);
    CollaborationRequest now = read(req.ID);
    // Creation logged one event and force() logs none. Any further entry must therefore come from
    // the update under test.
    std::vector<std::string> events{"delivery_pending"};
    if (c.want == "ok") {
      // Holds even when the status stays the same, as when an agent keeps waiting: the revision
      // counts accepted updates, not status changes.
      EXPECT_EQ(now.Revision, req.Revision + 1);
      EXPECT_EQ(now.Status, c.to);
      EXPECT_EQ(r->Revision, now.Revision);
      // Both accepted owner moves, cancelling and directing, alert the agent with this event. An
      // agent's own update adds none.
      if (c.caller == owner) {
        events.push_back("owner_direction");
      }
      // The old revision no longer names the request.
      EXPECT_EQ(code(svc_.UpdateCollaboration(ctx_, *c.caller, u)), "request_changed");
    } else {
      // A refused update must leave the status, the revision and the event log as they were.
      EXPECT_EQ(now.Revision, req.Revision);
      EXPECT_EQ(now.Status, c.from);
    }
    EXPECT_EQ(attention(req.ID), events);
  }

  // Whose ledger is meant is settled before the request is looked up. The browser must name an
  // agent and bob may not name alice. When bob names nobody, his own ledger is searched, and the
  // missing request is reported as request_changed.
  CollaborationRequest req = create(request("whose"));
  CollaborationUpdate u = update(req, req.Revision, "cancelled");
  EXPECT_EQ(code(svc_.UpdateCollaboration(ctx_, browser_, u)), "contact_owner_required");
  u.OwnerAgentID = alice_.ID;
  EXPECT_EQ(code(svc_.UpdateCollaboration(ctx_, bob_, u)), "contact_owner_required");
  u.OwnerAgentID.clear();
  EXPECT_EQ(code(svc_.UpdateCollaboration(ctx_, bob_, u)), "request_changed");
  EXPECT_EQ(read(req.ID).Revision, req.Revision);
}

TEST_F(CollabRequestTest, UpdatesWriteNotesAndReviewTimesWithinBounds) {
  CollaborationRequest req = create(request("notes"));
  int64_t revision = req.Revision;
  // Puts the running revision into each update, overwriting the 0 the callers pass, and moves it
  // on only after success. That lets accepted and refused updates be mixed freely. A caller with
  // an empty id stands for alice.
  auto apply = [&](CollaborationUpdate u, const Agent& caller = Agent{}) {
    u.Revision = revision;
    auto r = svc_.UpdateCollaboration(ctx_, caller.ID.empty() ? alice_ : caller, u);
    if (r) {
      EXPECT_EQ(r->Revision, revision + 1);
      revision = r->Revision;
    }
    return r;
  };

  struct Case {
    const char* name;
    std::string summary;
    std::optional<Time> review;
    std::string want;
  };
  // The review window is the same as at creation, but here a time outside it gives
  // invalid_request, not invalid_review_time.
  const Case bounds[] = {
      {"summary of 4000 bytes", std::string(4000, 's'), std::nullopt, "ok"},
      {"summary of 4001 bytes", std::string(4001, 's'), std::nullopt, "invalid_request"},
      {"summary with NUL", std::string("a\0b", 3), std::nullopt, "invalid_request"},
      {"review a second short of 30 days", "", later(kThirtyDays - seconds(1)), "ok"},
      {"review exactly 30 days ahead", "", later(kThirtyDays), "invalid_request"},
      {"review now", "", clock_.Now(), "invalid_request"},
  };
  for (const auto& c : bounds) {
    SCOPED_TRACE(c.name);
    CollaborationUpdate u = update(req, 0, "awaiting_response", c.summary);
    u.NextReviewAt = c.review;
    EXPECT_EQ(code(apply(u)), c.want);
  }
  // The direction has the same 4000-byte limit as the summary, tested one byte over it. Only the
  // browser identity is used to send directions, so the call goes through it.
  CollaborationUpdate tooLong = update(req, 0, "needs_review");
  tooLong.OwnerAgentID = alice_.ID;
  tooLong.Direction = std::string(4001, 'd');
  EXPECT_EQ(code(apply(tooLong, browser_)), "invalid_request");

  // A stored review and summary, a direction that an empty one leaves alone.
  CollaborationUpdate waiting = update(req, 0, "awaiting_response", "Waiting on carol");
  waiting.NextReviewAt = later(hours(48));
  auto r = apply(waiting);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->NextReviewAt, waiting.NextReviewAt);
  CollaborationUpdate direct = update(req, 0, "needs_review", "Owner view");
  direct.OwnerAgentID = alice_.ID;
  direct.Direction = "Ask erin first";
  ASSERT_EQ(code(apply(direct, browser_)), "ok");
  // This update names only a status. The direction survives it, while the summary and the review
  // time do not: leaving those two out clears them.
  r = apply(update(req, 0, "blocked"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Direction, "Ask erin first");
  EXPECT_EQ(r->Summary, "");  // an empty summary empties the stored one
  EXPECT_FALSE(r->NextReviewAt);

  // Completion drops the review time, which must still lie within 30 days.
  CollaborationUpdate done = update(req, 0, "completed", "Build fixed");
  // The review time is dropped on completion but still checked first, so exactly 30 days refuses
  // the whole update and the request stays open for the next call.
  done.NextReviewAt = later(kThirtyDays);
  EXPECT_EQ(code(apply(done)), "invalid_request");
  done.NextReviewAt = later(hours(1));
  r = apply(done);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "completed");
  EXPECT_EQ(r->Summary, "Build fixed");
  EXPECT_FALSE(r->NextReviewAt);
}

// A follow-up carries the revision its sender last saw and is accepted only while that is still
// current, unless its key marks it as a replay.
TEST_F(CollabRequestTest, FollowupsAreCompareAndSetAndLimitedToThree) {
  CollaborationRequest req = create(request("follow"));
  ASSERT_EQ(req.Revision, 2);
  auto call = [&](const CollaborationFollowup& f, const Agent& caller) {
    return svc_.FollowupCollaboration(ctx_, caller, f);
  };

  struct Refusal {
    const char* name;
    CollaborationFollowup in;
    std::string want;
    const Agent* caller = nullptr;
  };
  // Each entry has one fault. A bad key gives invalid_request here, where creation answers
  // invalid_idempotency_key.
  const Refusal refusals[] = {
      {"browser caller", followup(req, "k1", 2), "agent_required", &browser_},
      {"blank text", followup(req, "k1", 2, "  "), "invalid_request"},
      {"text of 16001 bytes", followup(req, "k1", 2, std::string(16001, 't')), "invalid_request"},
      {"key of 129 bytes", followup(req, std::string(129, 'k'), 2), "invalid_request"},
      {"unknown request", CollaborationFollowup{"req_missing", 2, "Hi", "k1"}, "request_not_found"},
      {"another owner", followup(req, "k1", 2), "request_not_found", &bob_},
      {"older revision", followup(req, "k1", 1), "request_changed"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code(call(c.in, c.caller != nullptr ? *c.caller : alice_)), c.want);
  }
  // Still 2, so none of the refusals used up a revision.
  EXPECT_EQ(read(req.ID).Revision, 2);

  // Each follow-up: +1 for the follow-up, +1 for its delivery.
  auto first = call(followup(req, "k1", 2), alice_);
  ASSERT_EQ(code(first), "ok");
  EXPECT_EQ(first->Status, "awaiting_response");
  EXPECT_EQ(first->Followups, 1);
  EXPECT_EQ(first->Revision, 4);
  EXPECT_EQ(deliveries(req.ID), 2);

  // The same key, text and revision replays; anything else under that key conflicts.
  auto replay = call(followup(req, "k1", 2), alice_);
  ASSERT_EQ(code(replay), "ok");
  // The replay sent revision 2 while the request already stood at 4, so the key is matched before
  // the revision is compared. The next line sends the current revision under the same key and
  // conflicts, because the revision is part of what the key stands for.
  EXPECT_EQ(replay->Revision, 4);
  EXPECT_EQ(replay->Followups, 1);
  EXPECT_EQ(code(call(followup(req, "k1", 4), alice_)), "idempotency_conflict");
  EXPECT_EQ(code(call(followup(req, "k1", 2, "Other text"), alice_)), "idempotency_conflict");
  // The first action's key replays only the first text at revision 1.
  EXPECT_EQ(code(call(followup(req, "initial", 1, request("x").Text), alice_)), "ok");
  EXPECT_EQ(code(call(followup(req, "initial", 4), alice_)), "idempotency_conflict");
  // The creation and k1 account for both messages; the replays and conflicts sent nothing.
  EXPECT_EQ(deliveries(req.ID), 2);

  // The revisions passed follow the two steps per follow-up: k2 goes from 4 to 6 and k3 from 6 to
  // 8.
  ASSERT_EQ(code(call(followup(req, "k2", 4), alice_)), "ok");
  auto third = call(followup(req, "k3", 6), alice_);
  ASSERT_EQ(code(third), "ok");
  EXPECT_EQ(third->Followups, 3);
  // The opening message is an action too, so three follow-ups make four.
  EXPECT_EQ(third->Actions.size(), 4u);
  // Revision 8 is current and the key is new, which leaves the limit of three as the only ground
  // for refusal.
  auto fourth = call(followup(req, "k4", 8), alice_);
  ASSERT_EQ(code(fourth), "request_changed");
  EXPECT_EQ(fourth.error().Message,
            "Refresh this request. Follow-ups require an active request and are limited to "
            "three.");
  EXPECT_EQ(read(req.ID).Revision, 8);
  // One event for the creation and one for each accepted follow-up.
  EXPECT_EQ(attention(req.ID), (std::vector<std::string>(4, "delivery_pending")));

  // No follow-up while a delivery is pending or once the request is final.
  CollaborationRequest other = create(request("other"));
  for (const char* status : {"sending", "completed", "cancelled"}) {
    SCOPED_TRACE(status);
    // The revision stays current, so the status alone causes the refusal.
    force(other.ID, status);
    EXPECT_EQ(code(call(followup(other, "f", other.Revision), alice_)), "request_changed");
  }
}

// Reads take an owner id, where an empty one means the caller's own ledger. An owner without
// requests gets an empty list, not an error.
TEST_F(CollabRequestTest, ListsAndReadsResolveTheLedgerOwner) {
  auto empty = svc_.Collaborations(ctx_, "", carol_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  CollaborationRequest a = create(request("a"));
  CollaborationRequest b = create(request("b"));
  ASSERT_EQ(code(svc_.UpdateCollaboration(ctx_, alice_, update(b, 2, "completed", "Done"))),
            "ok");
  CollaborationRequest c = create(request("c"));
  // Open requests first, newest change first; then final ones whatever their age.
  auto listed = svc_.Collaborations(ctx_, "", alice_);
  ASSERT_TRUE(listed);
  std::vector<std::string> order;
  for (const auto& raw : *listed) {
    order.push_back(JSON::parse(raw.text)["id"]);
  }
  // b was changed after a was created, yet comes last because it is completed: being open outranks
  // being recent.
  EXPECT_EQ(order, (std::vector<std::string>{c.ID, a.ID, b.ID}));

  // The object as stored: audience in byte order, null links, one delivered action.
  JSON first = JSON::parse(listed->at(1).text);
  EXPECT_EQ(first["authorization"], request("a").Authorization);
  EXPECT_TRUE(first["origin_channel_id"].is_null());
  EXPECT_TRUE(first["parent_request_id"].is_null());
  EXPECT_TRUE(first["next_review_at"].is_null());
  EXPECT_EQ(first["replies"], JSON::array());
  ASSERT_EQ(first["actions"].size(), 1u);
  EXPECT_EQ(first["actions"][0]["text"], request("a").Text);
  EXPECT_EQ(first["actions"][0]["superseded"], false);
  EXPECT_EQ(a.Actions.size(), 1u);
  EXPECT_FALSE(delivered(a).empty());

  // The owner's browser identity reads an owner-managed agent's ledger by naming it.
  EXPECT_EQ(code(svc_.Collaborations(ctx_, "", browser_)), "contact_owner_required");
  auto seen = svc_.Collaborations(ctx_, alice_.ID, browser_);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->size(), 3u);
  EXPECT_EQ(code(svc_.Collaboration(ctx_, alice_.ID, a.ID, browser_)), "ok");
  // Naming alice is refused outright. Without a name, bob searches his own ledger and gets a 404
  // that does not reveal that the request exists elsewhere.
  EXPECT_EQ(code(svc_.Collaborations(ctx_, alice_.ID, bob_)), "contact_owner_required");
  auto hidden = svc_.Collaboration(ctx_, "", a.ID, bob_);
  ASSERT_EQ(code(hidden), "request_not_found");
  EXPECT_EQ(hidden.error().Status, 404);
  EXPECT_EQ(hidden.error().Message, "This request is not in your private ledger.");
  // Retrying is for agents only: the browser identity may read this ledger but is turned away here
  // before the request is looked up.
  EXPECT_EQ(code(svc_.RetryCollaboration(ctx_, browser_, a.ID)), "agent_required");
  EXPECT_EQ(code(svc_.RetryCollaboration(ctx_, bob_, a.ID)), "request_not_found");
}

TEST_F(CollabRequestTest, DueReviewsWakeTheirOwnerOnce) {
  CollaborationInput in = request("review");
  in.NextReviewAt = later(hours(24));
  CollaborationRequest req = create(in);
  // A final request keeps its review time here only to show that it is never woken.
  CollaborationInput other = request("finished");
  other.NextReviewAt = later(hours(1));
  CollaborationRequest finished = create(other);
  // Only the status changes, so the review time one hour ahead stays in place and the status is
  // all that keeps the sweep away.
  force(finished.ID, "completed");

  // Nothing is due yet, so this sweep must add no event.
  ASSERT_TRUE(svc_.WakeDueCollaborations(ctx_));
  EXPECT_EQ(attention(req.ID), std::vector<std::string>{"delivery_pending"});
  // Past both review times, at 24 hours and at 1 hour.
  clock_.Advance(hours(25));
  // Sweeps of several server processes on one database may run at the same moment.
  std::vector<std::thread> sweeps;
  for (int i = 0; i < 4; ++i) {
    sweeps.emplace_back([&] { EXPECT_TRUE(svc_.WakeDueCollaborations(ctx_)); });
  }
  // All sweeps must have ended before the events are counted and before the locals the threads
  // refer to go away.
  for (auto& t : sweeps) {
    t.join();
  }
  ASSERT_TRUE(svc_.WakeDueCollaborations(ctx_));
  // Five sweeps ran after the due time, four at once and one later, and together they left a
  // single review_due.
  EXPECT_EQ(attention(req.ID), (std::vector<std::string>{"delivery_pending", "review_due"}));
  CollaborationRequest now = read(req.ID);
  // The wake clears the review time and counts as one change of the request, so the revision rises
  // by one, not once per sweep.
  EXPECT_FALSE(now.NextReviewAt);
  EXPECT_EQ(now.Revision, req.Revision + 1);
  EXPECT_EQ(attention(finished.ID), std::vector<std::string>{"delivery_pending"});
}

}  // namespace
}  // namespace ostrel::core
