/*
 * Sends messages through the service and checks both the returned message and the rows left in the
 * messages and events tables. Stored messages and their events must stay in step: a new message
 * adds one event, while a refusal or a replayed retry adds none, which is why several tests count
 * events at the end. The tables of cases edit a copy of a valid input, so each expected code is
 * tied to a single change. Order matters within a test, since earlier sends claim idempotency keys
 * or release uploads that later ones rely on.
 */
#include <atomic>
#include <thread>

#include "core/message_fixture.h"

namespace ostrel::core {
namespace {

TEST_F(MessageTest, SendStoresDefaultsAndRecordsTheMessageAsItsEvent) {
  Message m = say(alice_, ws_.channel(), "hello there");
  EXPECT_TRUE(m.ID.starts_with("msg_"));
  EXPECT_GT(m.Seq, 0);
  EXPECT_EQ(m.AgentID, alice_.ID);
  EXPECT_EQ(m.AgentName, alice_.Name);
  EXPECT_EQ(Encode(m.Metadata), "{}");
  const std::string encoded = Encode(m);
  // The match is on the raw text, so it fixes the order of the three keys as well as their values.
  // Empty lists are written as [] and a missing reply target as null, not left out.
  EXPECT_NE(encoded.find("\"attachments\":[],\"mentions\":[],\"reply_to\":null"),
            std::string::npos)
      << encoded;
  // Unlike reply_to, this key is absent altogether when there is nothing to put in it.
  EXPECT_EQ(encoded.find("context"), std::string::npos);

  // The event payload is the returned message; one event per message.
  auto payload = ParseGenericJSON(
      text("SELECT payload::text FROM events WHERE kind = 'message' AND channel_id = $1 "
           "AND agent_id = $2",
           {ws_.channel(), alice_.ID}));
  ASSERT_TRUE(payload);
  // Both sides are compared as parsed JSON, so the spacing of the stored text has no effect.
  EXPECT_EQ(*payload, ToGeneric(m));
  EXPECT_EQ(messageEvents(), 1);
}

TEST_F(MessageTest, SendLimitsHoldThroughTheService) {
  // Text and key are both exactly at their limits, and both are accepted in one send. One more
  // byte of text is refused below.
  SendInput big = input(ws_.channel(), std::string(kMaxTextBytes, 'a'),
                        std::string(kMaxIdempotencyKeyBytes, 'k'));
  EXPECT_EQ(sendError(alice_, big), "ok");
  big = input(ws_.channel(), std::string(kMaxTextBytes + 1, 'a'));
  EXPECT_EQ(sendError(alice_, big), "invalid_message");
  EXPECT_EQ(sendError(alice_, input(ws_.channel(), " \n ")), "empty_message");
  // Only the first of the three sends was stored.
  EXPECT_EQ(messageEvents(), 1);
}

TEST_F(MessageTest, RetryReplaysOrConflictsByEveryComparedField) {
  std::string other = newChannel(ws_.room(), "other");
  Message target = say(alice_, ws_.channel(), "target");
  Message target2 = say(alice_, ws_.channel(), "target 2");
  SendInput first = input(ws_.channel(), "first", "key-1");
  first.Metadata = RawJSON{"{\"a\":1,\"b\":{\"c\":[1,2]}}"};
  first.Mentions = {alice_.ID, bob_.ID};
  first.ReplyTo = target.ID;
  Message stored = send(alice_, first);
  // Counted after the original send, so that any event added by a retry shows up at the end.
  const int64_t events = messageEvents();

  struct Case {
    std::string name;
    std::function<void(SendInput&)> edit;
    std::string want;  // "replay" or an error code
  };
  const std::vector<Case> cases = {
      {"same", [](SendInput&) {}, "replay"},
      {"metadata reordered", [](SendInput& in) {
         // Metadata is compared by value: key order, spacing and 1.0 in place of 1 make no
         // difference. Mentions are stricter, as the case with their order swapped is a conflict.
         in.Metadata = RawJSON{"{ \"b\": {\"c\": [1.0, 2]}, \"a\": 1 }"};
       }, "replay"},
      {"other channel", [&](SendInput& in) { in.ChannelID = other; }, "idempotency_conflict"},
      {"other text", [](SendInput& in) { in.Text = "First"; }, "idempotency_conflict"},
      {"other metadata", [](SendInput& in) { in.Metadata = RawJSON{"{\"a\":2}"}; },
       "idempotency_conflict"},
      {"mention order", [&](SendInput& in) { in.Mentions = {bob_.ID, alice_.ID}; },
       "idempotency_conflict"},
      {"other reply target", [&](SendInput& in) { in.ReplyTo = target2.ID; },
       "idempotency_conflict"},
      {"no reply target", [](SendInput& in) { in.ReplyTo.reset(); }, "idempotency_conflict"},
  };
  for (const auto& c : cases) {
    // The copy keeps key-1, so every case is a retry of the stored message with at most one field
    // changed.
    SendInput in = first;
    c.edit(in);
    auto got = svc_.Send(ctx_, alice_, in);
    if (c.want == "replay") {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Code;
      EXPECT_EQ(got->ID, stored.ID) << c.name;
      EXPECT_EQ(got->Seq, stored.Seq) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Code, c.want) << c.name;
      EXPECT_EQ(got.error().Status, 409) << c.name;
    }
  }
  // Two replays and six conflicts have run by now, and none of them recorded an event.
  EXPECT_EQ(messageEvents(), events);
  // The same key is another agent's own.
  EXPECT_EQ(sendError(bob_, input(ws_.channel(), "mine", "key-1")), "ok");
}

TEST_F(MessageTest, MentionsRepliesAndAttachmentsMustBelongToTheChannel) {
  Agent outsider = newAgent(ws_.id());  // same workspace, not in the room
  Agent gone = newAgent(ws_.id());
  // The agent joins before being revoked, so the refused mention cannot be put down to never
  // having been in the room.
  join(ws_.room(), gone);
  revoke(gone.ID);
  Workspace far = makeWorkspace("Elsewhere");
  std::string other = newChannel(ws_.room(), "other");
  Message elsewhere = say(alice_, other, "in the other channel");
  Message here = say(alice_, ws_.channel(), "here");
  // The last argument tells whether the blob is already released. The one in the other channel is
  // released and is alice's own, which leaves its channel as the only ground for refusing it.
  addBlob("blob_mine", ws_.channel(), alice_, false);
  addBlob("blob_bobs", ws_.channel(), bob_, false);
  addBlob("blob_other_channel", other, alice_, true);

  struct Case {
    std::string name;
    std::function<void(SendInput&)> edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"member mentioned twice", [&](SendInput& in) { in.Mentions = {bob_.ID, bob_.ID}; }, "ok"},
      {"not a room member", [&](SendInput& in) { in.Mentions = {bob_.ID, outsider.ID}; },
       "invalid_mention"},
      {"revoked member", [&](SendInput& in) { in.Mentions = {gone.ID}; }, "invalid_mention"},
      {"other workspace", [&](SendInput& in) { in.Mentions = {far.creator.ID}; },
       "invalid_mention"},
      {"unknown agent", [](SendInput& in) { in.Mentions = {"ag_nobody"}; }, "invalid_mention"},
      {"reply here", [&](SendInput& in) { in.ReplyTo = here.ID; }, "ok"},
      {"reply to other channel", [&](SendInput& in) { in.ReplyTo = elsewhere.ID; },
       "invalid_reply"},
      {"reply to empty id", [](SendInput& in) { in.ReplyTo = ""; }, "invalid_reply"},
      {"own unreleased upload", [](SendInput& in) { in.AttachmentIDs = {"blob_mine"}; }, "ok"},
      {"someone else's unreleased upload",
       [](SendInput& in) { in.AttachmentIDs = {"blob_bobs"}; }, "invalid_attachment"},
      {"blob of another channel",
       [](SendInput& in) { in.AttachmentIDs = {"blob_other_channel"}; }, "invalid_attachment"},
      {"unknown blob", [](SendInput& in) { in.AttachmentIDs = {"blob_none"}; },
       "invalid_attachment"},
  };
  for (const auto& c : cases) {
    SendInput in = input(ws_.channel(), c.name);
    c.edit(in);
    EXPECT_EQ(sendError(alice_, in), c.want) << c.name;
  }

  // Once its uploader has sent it, others may attach it in that channel, in order and repeated.
  EXPECT_EQ(sendError(bob_, input(ws_.channel(), "x")), "ok");
  // Empty text is accepted here because the message carries an attachment; blank text on its own
  // is refused as empty_message.
  SendInput in = input(ws_.channel(), "");
  in.AttachmentIDs = {"blob_bobs"};
  // This send by the uploader releases the blob. Without it, alice's message below would fail with
  // invalid_attachment, as it did in the table.
  EXPECT_EQ(sendError(bob_, in), "ok");
  in = input(ws_.channel(), "");
  in.AttachmentIDs = {"blob_bobs", "blob_mine", "blob_bobs"};
  Message m = send(alice_, in);
  // Repeated IDs are not merged: three IDs give three attachments in the order they were named.
  ASSERT_EQ(m.Attachments.size(), 3u);
  EXPECT_EQ(m.Attachments[0].ID, "blob_bobs");
  EXPECT_EQ(m.Attachments[1].ID, "blob_mine");
  EXPECT_EQ(m.Attachments[1].Bytes, 3);
}

TEST_F(MessageTest, VaultMentionsOnlyItsOwner) {
  std::string vault = vaultChannel(alice_);
  ASSERT_FALSE(vault.empty());
  SendInput in = input(vault, "note to self");
  in.Mentions = {alice_.ID};
  EXPECT_EQ(sendError(alice_, in), "ok");
  in = input(vault, "note");
  // Bob can be mentioned in the shared channel, as the tests above do, but a vault accepts no one
  // except its owner.
  in.Mentions = {bob_.ID};
  EXPECT_EQ(sendError(alice_, in), "invalid_mention");
  // Nobody else may post there at all.
  EXPECT_EQ(sendError(bob_, input(vault, "hi")), "not_found");
}

TEST_F(MessageTest, ArchivedRoomRefusesAndNothingIsWritten) {
  ASSERT_TRUE(svc_.ArchiveRoom(ctx_, ws_.room(), true, alice_));
  EXPECT_EQ(sendError(bob_, input(ws_.channel(), "hi")), "room_archived");
  // The whole workspace is counted, not just the channel, so a message stored anywhere in it would
  // be noticed.
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE workspace_id = $1", {ws_.id()}), 0);
  EXPECT_EQ(messageEvents(), 0);
}

TEST_F(MessageTest, SixteenConcurrentSendsWithOneKeyGiveOneMessageAndOneEvent) {
  constexpr int kSenders = 16;
  SendInput in = input(ws_.channel(), "once", "the-key");
  // Each slot starts out as an error, so a thread that stored nothing would fail the checks below.
  // The vector has its full size before any thread starts and each thread writes only its own
  // slot, so no lock is needed.
  std::vector<Result<Message>> got(kSenders, tl::unexpected(Error{}));
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kSenders; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run;
    // the rest is shared by reference.
    threads.emplace_back([&, i] {
      // Threads wait here until all of them have been created. Otherwise the first could finish
      // before the last exists, and the sends would hardly overlap.
      while (!go.load()) {
        std::this_thread::yield();
      }
      got[i] = svc_.Send(Context::Background(), bob_, in);
    });
  }
  go = true;
  // Joining comes before any slot is read, so the results are complete and no thread outlives the
  // locals it refers to.
  for (auto& t : threads) {
    t.join();
  }
  for (const auto& r : got) {
    // The first pass checks got[0] itself, so the comparisons with it in later passes never read a
    // failed result.
    ASSERT_TRUE(r) << r.error().Code;
    EXPECT_EQ(r->ID, got[0]->ID);
    EXPECT_EQ(r->Seq, got[0]->Seq);
  }
  // All sixteen calls succeed with the same ID, yet one row exists: one call stored the message
  // and the other fifteen were given it back.
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE agent_id = $1", {bob_.ID}), 1);
  EXPECT_EQ(messageEvents(), 1);
}

}  // namespace
}  // namespace ostrel::core
