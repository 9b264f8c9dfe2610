// Filing events: the cursor, the accept filter, classification notices, the change broadcast and
// join reviews.
#include <thread>

#include "inbox_fixture.h"

namespace ostrel::inbox::testing {
namespace {

// Sets the metadata as raw text without parsing it, so rows can also carry JSON that is not an
// object.
InboxEvent withMetadata(InboxEvent e, std::string metadata) {
  e.Payload.Metadata.text = std::move(metadata);
  return e;
}

TEST_F(InboxTest, IngestMovesTheCursorAndFilesOnlyAcceptedEvents) {
  auto in = mustOpen();
  // The fallback of value_or is the opposite of what is expected, here and below, so a failed
  // ingest breaks the check instead of passing for an answer.
  EXPECT_TRUE(in->ingest(true, Message(5)).value_or(false));
  // The write time is kept beside the bytes because a save of identical content would leave the
  // bytes equal.
  auto mtime = fs::last_write_time(statePath());
  std::string bytes = ReadAll(statePath());

  // At the cursor: nothing changes, nothing is saved.
  EXPECT_FALSE(in->ingest(true, Message(5)).value_or(true));
  EXPECT_EQ(ReadAll(statePath()), bytes);
  EXPECT_EQ(fs::last_write_time(statePath()), mtime);

  // Not delivered: the cursor moves and is saved, nothing is filed.
  EXPECT_FALSE(in->ingest(false, Message(6)).value_or(true));
  // The cursor and the list part ways here: After goes from 5 to 6 while the size stays at 1.
  EXPECT_EQ(in->snapshot()->After, 6);
  EXPECT_EQ(in->snapshot()->size(), 1u);
  EXPECT_NE(ReadAll(statePath()).find(R"("after":6)"), std::string::npos);

  // A kind the inbox does not act on only moves the cursor.
  InboxEvent archived;
  archived.Seq = 7;
  archived.Kind = "room_archived";
  EXPECT_FALSE(in->ingest(true, archived).value_or(true));
  EXPECT_EQ(in->snapshot()->After, 7);
  EXPECT_EQ(in->snapshot()->size(), 1u);

  // The server's mentioned flag is replaced by the inbox's own reading.
  InboxEvent claimed = Message(8);
  claimed.Mentioned = true;
  ASSERT_TRUE(in->ingest(true, claimed).value_or(false));
  // Message(8) mentions nobody, so the claimed true turns into false; the next event names kAgent
  // in its mentions and turns from false into true.
  EXPECT_FALSE(request(*in, 8).Event.Mentioned);
  InboxEvent mention = Message(9);
  mention.Payload.Mentions = {kAgent};
  ASSERT_TRUE(in->ingest(true, mention).value_or(false));
  EXPECT_TRUE(request(*in, 9).Event.Mentioned);
  // Snapshot positions follow rank and not arrival: seq 9 stands before 5 and 8. Look a request up
  // by seq with find, not by position.
  EXPECT_EQ(in->snapshot()->at(0).Event.Seq, 9) << "mentions rank first";
}

// Offers one event to a new inbox per row, opened with the row's peer policy and admin flag. The
// answer of ingest tells whether the event passed the filter.
TEST_F(InboxTest, AcceptFilter) {
  const std::string kHello = R"({"ostrel_connection":"hello","ostrel_listener":true})";
  InboxEvent semanticOwn;
  semanticOwn.Kind = "semantic_attention";
  semanticOwn.Semantic = SemanticNotice{};
  semanticOwn.Semantic->OwnerAgentID = kAgent;
  semanticOwn.Semantic->SuggestionID = "sg_1";
  InboxEvent semanticOther = semanticOwn;
  semanticOther.Semantic->OwnerAgentID = "ag_x";
  // Still owned by kAgent, so the missing suggestion is the one reason left to refuse it.
  InboxEvent semanticNoID = semanticOwn;
  semanticNoID.Semantic->SuggestionID.clear();
  InboxEvent collab;
  collab.Kind = "collaboration_attention";
  collab.Collaboration = CollaborationNotice{kAgent, "rq_1", "msg_77", "reply"};
  InboxEvent join;
  join.Kind = "join_requested";
  join.JoinRequest = JoinNotice{"jr_1", "Bo", "blue fox", {}};
  // Message(0) would carry the identifier "msg_0", so it has to be cleared by hand.
  InboxEvent noID = Message(0);
  noID.Payload.ID.clear();

  struct Case {
    const char* name;
    InboxEvent event;
    Peers peers;
    bool admin;
    bool accepted;
  };
  // Some rows are telling in pairs. The agent's own message is refused even where strangers are
  // accepted, so trust is not the reason, yet its own connection notice passes although kAgent is
  // not among the trusted senders. An ostrel_listener key of false refuses a message just as true
  // does, unless the full connection notice is there.
  std::vector<Case> cases = {
      {"trusted sender", Message(0), Peers::kTrustedOnly, false, true},
      {"untrusted sender in a standalone inbox", Message(0, "ag_stranger"), Peers::kTrustedOnly,
       false, false},
      {"any peer in a plugin inbox", Message(0, "ag_stranger"), Peers::kWorkspace, false, true},
      {"own message", Message(0, kAgent), Peers::kWorkspace, false, false},
      {"own connection notice", withMetadata(Message(0, kAgent), kHello), Peers::kTrustedOnly,
       false, true},
      {"trusted peer's connection notice", withMetadata(Message(0), kHello), Peers::kTrustedOnly,
       false, true},
      {"listener reply", withMetadata(Message(0), R"({"ostrel_listener":true})"),
       Peers::kWorkspace, false, false},
      {"listener key false", withMetadata(Message(0), R"({"ostrel_listener":false})"),
       Peers::kWorkspace, false, false},
      {"metadata that is no object", withMetadata(Message(0), R"([1,2])"), Peers::kWorkspace,
       false, true},
      {"message without identifier", noID, Peers::kWorkspace, false, false},
      {"own semantic notice", semanticOwn, Peers::kTrustedOnly, false, true},
      {"another agent's semantic notice", semanticOther, Peers::kTrustedOnly, false, false},
      {"semantic notice without suggestion", semanticNoID, Peers::kTrustedOnly, false, false},
      {"own collaboration notice", collab, Peers::kTrustedOnly, false, true},
      {"join request for an admin", join, Peers::kTrustedOnly, true, true},
      {"join request for a member", join, Peers::kTrustedOnly, false, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = mustOpen(c.peers, {kPeer}, c.admin);
    ASSERT_TRUE(in);
    // A new inbox starts with its cursor at 0, so an event with the table's seq of 0 would be
    // passed over as already seen, whatever the filter says.
    c.event.Seq = 1;
    EXPECT_EQ(in->ingest(true, c.event).value_or(false), c.accepted);
    in->close();
    // The next row opens the same path. A state file left here would hold a cursor of 1 and make
    // that row's event look old.
    fs::remove_all(dir_);
  }
}

TEST_F(InboxTest, MessageNamedByACollaborationNoticeIsDropped) {
  InboxEvent collab;
  collab.Seq = 1;
  collab.Kind = "collaboration_attention";
  // The third value names the message the notice is about: "msg_2" is the identifier Message(2)
  // builds. Message(3) is the control that must still be filed.
  collab.Collaboration = CollaborationNotice{kAgent, "rq_1", "msg_2", "reply"};
  {
    SCOPED_TRACE("one event at a time");
    auto in = mustOpen();
    ASSERT_TRUE(in->ingest(true, collab).value_or(false));
    EXPECT_FALSE(in->ingest(true, Message(2)).value_or(true));
    EXPECT_TRUE(in->ingest(true, Message(3)).value_or(false));
  }
  // Running the fixture's steps by hand moves to a new folder, so the second block starts at
  // cursor 0 and not at 3.
  TearDown();
  SetUp();
  {
    SCOPED_TRACE("one read filed with one save: the notice counts before it is saved");
    auto in = mustOpen();
    std::vector<Inbox::Intake> read;
    // The order matters: the notice has to come before the message it names.
    for (const InboxEvent& e : {collab, Message(2), Message(3)}) {
      read.push_back(Inbox::Intake{true, e});
    }
    // Two are filed, the notice and Message(3). The dropped message is missing from the count, yet
    // the cursor passes it and ends at 3.
    EXPECT_EQ(in->ingestAll(std::move(read)).value_or(0), 2u);
    EXPECT_FALSE(in->snapshot()->find(2));
    EXPECT_EQ(in->snapshot()->After, 3);
  }
}

TEST_F(InboxTest, AttentionNoticeAnnotatesEarlierWork) {
  auto in = mustOpen();
  ASSERT_TRUE(in->ingest(true, Message(1)));
  InboxEvent again = Message(2);
  again.Payload.ID = "msg_1";  // the same message seen twice (kept apart by seq)
  ASSERT_TRUE(in->ingest(true, again));
  ASSERT_TRUE(in->ingest(true, Message(3)));
  InboxEvent attention;
  attention.Seq = 4;
  attention.Kind = "semantic_attention";
  attention.Semantic = SemanticNotice{};
  attention.Semantic->OwnerAgentID = kAgent;
  attention.Semantic->SuggestionID = "sg_1";
  attention.Semantic->Kind = "attention";
  // Ties the notice to seq 1 and 2, which share this identifier; seq 3 carries "msg_3" and must
  // stay without a classification.
  attention.Semantic->MessageID = "msg_1";
  attention.Semantic->Classification = "blocker";
  attention.Semantic->Confidence = 0.9;
  // False here does not mean that nothing was stored: request 4 exists, but it is completed from
  // the start, so there is no work in it.
  EXPECT_FALSE(in->ingest(true, attention).value_or(true)) << "not filed as new work";
  EXPECT_EQ(request(*in, 4).Status, kCompleted);
  EXPECT_EQ(request(*in, 4).Summary,
            "Classification attached to existing work; no separate action.");
  EXPECT_TRUE(request(*in, 1).Event.Semantic);
  EXPECT_TRUE(request(*in, 2).Event.Semantic);
  EXPECT_FALSE(request(*in, 3).Event.Semantic);
  EXPECT_EQ(in->snapshot()->at(0).Event.Seq, 1) << "the classification raised its priority";
}

TEST_F(InboxTest, ChangeBroadcastWakesWaitersOnSaveCloseAndCancellation) {
  auto in = mustOpen();
  std::shared_ptr<UpdateSignal> signal;
  {
    std::lock_guard lock(in->mutex());
    // Fetched under the mutex and before the saver starts. A save that finishes before the wait
    // begins is then still noticed, because it fires the signal already held.
    signal = in->updatesLocked();
  }
  std::thread saver([&] { (void)in->ingest(true, Message(1)); });
  EXPECT_TRUE(signal->wait(Context::Background()));
  // Waits until ingest has returned, so the signal fetched next is the one installed by that save.
  saver.join();

  std::shared_ptr<UpdateSignal> next;
  {
    std::lock_guard lock(in->mutex());
    next = in->updatesLocked();
  }
  EXPECT_NE(next, signal) << "each save installs a fresh signal";
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] { ctx->Cancel(); });
  // False means the context ended and not the inbox changed. The result is the same whether the
  // cancel comes before or during the wait.
  EXPECT_FALSE(next->wait(ctx));
  canceller.join();
  // A timeout also gives false and does not use the signal up: the same one is woken by the close
  // below.
  EXPECT_FALSE(next->wait(Context::WithTimeout(Context::Background(),
                                               std::chrono::milliseconds(20))));

  std::thread closer([&] { in->close(); });
  // A close wakes waiters with true, just as a save does, so a waiter has to ask closedLocked to
  // tell the two apart.
  EXPECT_TRUE(next->wait(Context::Background()));
  closer.join();
  std::lock_guard lock(in->mutex());
  EXPECT_TRUE(in->closedLocked());
}

TEST_F(InboxTest, JoinReviewOnlyForCreators) {
  InboxEvent join;
  join.Seq = 1;
  join.Kind = "join_requested";
  join.JoinRequest = JoinNotice{"jr_1", "Bo", "blue fox", {}};
  {
    auto admin = mustOpen(Peers::kTrustedOnly, {kPeer}, true);
    ASSERT_TRUE(admin->ingest(true, join).value_or(false));
    ASSERT_TRUE(admin->ingest(true, Message(2)).value_or(false));
    EXPECT_TRUE(admin->isJoinReview(1));
    EXPECT_FALSE(admin->isJoinReview(2));
    // An unknown seq is answered with false and is no error.
    EXPECT_FALSE(admin->isJoinReview(99));
  }
  // The first inbox is gone by the end of its block, and this one reads the same state file.
  // Request 1 is still stored, but the answer depends on the admin flag given at opening.
  auto member = mustOpen(Peers::kTrustedOnly, {kPeer}, false);
  EXPECT_FALSE(member->isJoinReview(1)) << "filed while an admin, reopened as a member";
}

// A join request decided elsewhere is no longer work: a creator's first inbox reads the whole
// past of the workspace, where requests and their decisions come together, and a live inbox
// hears of a decision made in the browser or on another device.
TEST_F(InboxTest, AJoinRequestDecidedElsewhereIsNoLongerWork) {
  auto join = [](int64_t seq, const std::string& id) {
    InboxEvent e;
    e.Seq = seq;
    e.Kind = "join_requested";
    e.JoinRequest = JoinNotice{id, "Bo", "blue fox", {}};
    return Inbox::Intake{true, e};
  };
  // As the feed writes it.
  auto decided = [](int64_t seq, const std::string& id) {
    // Goes through the decoder instead of filling in fields, so the test also covers how the
    // request identifier gets from the payload into the event.
    auto e = DecodeInboxEvent(R"({"seq":)" + std::to_string(seq) +
                              R"(,"kind":"join_decided","channel_id":"","payload":{"request_id":")" +
                              id + R"(","status":"approved","decided_by":"ag_other"}})");
    EXPECT_TRUE(e) << e.error();
    // After a failed decode an empty event stands in, so the test reports the error instead of
    // reading a missing value.
    return Inbox::Intake{true, e.value_or(InboxEvent{})};
  };
  auto in = mustOpen(Peers::kTrustedOnly, {kPeer}, true);
  std::vector<Inbox::Intake> live;
  live.push_back(join(1, "jr_live"));
  live.push_back(join(2, "jr_shown"));
  live.push_back(join(3, "jr_open"));
  ASSERT_EQ(in->ingestAll(std::move(live)).value_or(0), 3u);
  // Completes seq 2, so the later decision on jr_shown finds no open work and must leave the
  // status as it is.
  ASSERT_TRUE(in->ack(2, {})) << "shown to the owner and acknowledged";

  // One read with the different cases: open work, acknowledged work, a request never seen, and a
  // request whose decision follows in the same read. That last one, jr_past, is filed at seq 7 and
  // cancelled by seq 8.
  std::vector<Inbox::Intake> later;
  later.push_back(decided(4, "jr_live"));
  later.push_back(decided(5, "jr_shown"));
  later.push_back(decided(6, "jr_never_filed"));
  later.push_back(join(7, "jr_past"));
  later.push_back(decided(8, "jr_past"));
  // The false flag keeps the decision from being applied, so jr_open stays ready, but the cursor
  // still moves on to 9.
  later.push_back(Inbox::Intake{false, decided(9, "jr_open").event});  // not to be delivered
  EXPECT_EQ(in->ingestAll(std::move(later)).value_or(99), 1u) << "only jr_past was filed";

  struct Row {
    int64_t seq;
    std::string_view status;
  };
  for (const Row& row : {Row{1, kCancelled}, Row{2, kCompleted}, Row{3, kReady},
                         Row{7, kCancelled}}) {
    SCOPED_TRACE(row.seq);
    // A copy, because the reference from request() points into a snapshot that the next call
    // replaces.
    const InboxRequest r = request(*in, row.seq);
    EXPECT_EQ(r.Status, row.status);
    if (row.status == kCancelled) {
      EXPECT_EQ(r.Summary, "Join request already decided; nothing to review.");
    }
  }
  EXPECT_EQ(in->snapshot()->size(), 4u) << "decisions are never filed";
  EXPECT_EQ(in->snapshot()->After, 9);
  InboxState st = *in->snapshot();
  ASSERT_NE(st.runnable(), nullptr);
  // Of the four requests two are cancelled and one is completed, which leaves seq 3 to run.
  EXPECT_EQ(st.runnable()->Event.Seq, 3);
}

TEST_F(InboxTest, NextCancelsWorkOfSendersNoLongerTrusted) {
  {
    auto in = mustOpen(Peers::kTrustedOnly, {kPeer, "ag_two"});
    ASSERT_TRUE(in->ingest(true, Message(1, "ag_two")).value_or(false));
    ASSERT_TRUE(in->ingest(true, Message(2, kPeer)).value_or(false));
  }
  // Opens the same state with "ag_two" no longer trusted. Its message was accepted earlier and is
  // still waiting as seq 1, ahead of the one from kPeer.
  auto in = mustOpen(Peers::kTrustedOnly, {kPeer});
  {
    std::lock_guard lock(in->mutex());
    in->setBackgroundLocked(true);  // no direct feed read
  }
  auto next = in->next(Context::Background());
  ASSERT_TRUE(next) << next.error();
  // The line above rules out an error; this one rules out a successful answer without an event.
  ASSERT_TRUE(*next);
  EXPECT_EQ((*next)->Seq, 2);
  // Asking for the next event is what cancels seq 1: it is skipped and closed on the way to seq 2.
  EXPECT_EQ(request(*in, 1).Status, kCancelled);
  EXPECT_EQ(in->snapshot()->Revision, 0) << "not a controller-visible change";
}

}  // namespace
}  // namespace ostrel::inbox::testing
