/*
 * Sends messages through the service against a test database and checks the answers, the stored
 * rows and the events that result. Several tests start from one valid input, edit a field and
 * compare the error code, with "ok" standing for an accepted send. Idempotency keys run through
 * them: a repeated key must return the first message or a conflict, whether the retry is
 * sequential, concurrent or made after the room is archived. The last two tests hold the workspace
 * lock while threads send, so that sends pile up behind it, and the final one drives the queue
 * directly with its own bodies.
 */
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "core/common/env.h"
#include "core/messages/message_fixture.h"

namespace ostrel::core {
namespace {

TEST_F(MessageTest, SendStoresDefaultsAndRecordsTheMessageAsItsEvent) {
  Message m = say(alice_, ws_.channel(), "hello there");
  EXPECT_TRUE(m.ID.starts_with("msg_"));
  EXPECT_GT(m.Seq, 0);
  EXPECT_EQ(m.AgentID, alice_.ID);
  EXPECT_EQ(m.AgentName, alice_.Name);
  // Sending without metadata yields an empty object, not null.
  EXPECT_EQ(Encode(m.Metadata), "{}");
  const std::string encoded = Encode(m);
  // One search for adjoining text pins three things at once: empty lists are written as [], a
  // missing reply as null, and the fields stand in this order.
  EXPECT_NE(encoded.find("\"attachments\":[],\"mentions\":[],\"reply_to\":null"),
            std::string::npos)
      << encoded;
  // The search covers the whole encoded message, so the sample text sent above must not contain
  // this word.
  EXPECT_EQ(encoded.find("context"), std::string::npos);

  // The event payload is the returned message; one event per message.
  auto payload = ParseGenericJSON(
      text("SELECT payload::text FROM events WHERE kind = 'message' AND channel_id = $1 "
           "AND agent_id = $2",
           {ws_.channel(), alice_.ID}));
  ASSERT_TRUE(payload);
  // Parsed values are compared because the text PostgreSQL returns may space or order the keys
  // differently from the encoder.
  EXPECT_EQ(*payload, ToGeneric(m));
  EXPECT_EQ(messageEvents(), 1);
}

TEST_F(MessageTest, SendLimitsHoldThroughTheService) {
  // Text and key are both exactly at their limits, so this one send shows that both bounds are
  // inclusive.
  SendInput big = input(ws_.channel(), std::string(kMaxTextBytes, 'a'),
                        std::string(kMaxIdempotencyKeyBytes, 'k'));
  EXPECT_EQ(sendError(alice_, big), "ok");
  // One byte more, with no explicit key this time, which leaves the text as the only thing out of
  // range.
  big = input(ws_.channel(), std::string(kMaxTextBytes + 1, 'a'));
  EXPECT_EQ(sendError(alice_, big), "invalid_message");
  EXPECT_EQ(sendError(alice_, input(ws_.channel(), " \n ")), "empty_message");
  // Metadata strings PostgreSQL cannot hold are refused, not stored or failed on.
  for (const std::string metadata : {R"({"a":"\u0000"})", R"({"a":"\udc00"})"}) {
    // The metadata is part of the key, so the two cases cannot collide and be answered as a retry
    // of each other.
    SendInput in = input(ws_.channel(), "with metadata", "key-" + metadata);
    in.Metadata = RawJSON{metadata};
    EXPECT_EQ(sendError(alice_, in), "invalid_metadata") << metadata;
  }
  // Only the send at the exact limits was accepted; the four refusals left no event.
  EXPECT_EQ(messageEvents(), 1);
}

TEST_F(MessageTest, RetryReplaysOrConflictsByEveryComparedField) {
  std::string other = newChannel(ws_.room(), "other");
  Message target = say(alice_, ws_.channel(), "target");
  Message target2 = say(alice_, ws_.channel(), "target 2");
  SendInput first = input(ws_.channel(), "first", "key-1");
  // Metadata, mentions and reply target are all filled in, so that each case below can change one
  // of them and still differ from a stored value.
  first.Metadata = RawJSON{"{\"a\":1,\"b\":{\"c\":[1,2]}}"};
  first.Mentions = {alice_.ID, bob_.ID};
  first.ReplyTo = target.ID;
  Message stored = send(alice_, first);
  // Read after the two targets and the first send, so every later attempt in the loop must leave
  // this count alone.
  const int64_t events = messageEvents();

  struct Case {
    std::string name;
    std::function<void(SendInput&)> edit;
    std::string want;  // "replay" or an error code
  };
  const std::vector<Case> cases = {
      {"same", [](SendInput&) {}, "replay"},
      {"metadata reordered", [](SendInput& in) {
         // Metadata is compared by value: key order, spacing and 1.0 against 1 make no difference.
         // Mentions, by contrast, are compared in order, as a case below shows.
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
    // A fresh copy keeps the original key, so the edit is the sole difference from the stored
    // request.
    SendInput in = first;
    c.edit(in);
    auto got = svc_.Send(ctx_, alice_, in);
    if (c.want == "replay") {
      // The streamed error is evaluated only when the assertion fails, so it is not read from a
      // successful result.
      ASSERT_TRUE(got) << c.name << ": " << got.error().Code;
      EXPECT_EQ(got->ID, stored.ID) << c.name;
      EXPECT_EQ(got->Seq, stored.Seq) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Code, c.want) << c.name;
      EXPECT_EQ(got.error().Status, 409) << c.name;
    }
  }
  // Must come before Bob's send below, which is accepted and adds an event.
  EXPECT_EQ(messageEvents(), events);
  // The same key is another agent's own.
  EXPECT_EQ(sendError(bob_, input(ws_.channel(), "mine", "key-1")), "ok");
}

TEST_F(MessageTest, MentionsRepliesAndAttachmentsMustBelongToTheChannel) {
  Agent outsider = newAgent(ws_.id());  // same workspace, not in the room
  Agent gone = newAgent(ws_.id());
  // Joining before the revocation means the later refusal is due to the revoked state and not to a
  // missing membership.
  join(ws_.room(), gone);
  revoke(gone.ID);
  Workspace far = makeWorkspace("Elsewhere");
  std::string other = newChannel(ws_.room(), "other");
  Message elsewhere = say(alice_, other, "in the other channel");
  Message here = say(alice_, ws_.channel(), "here");
  // The last argument is false for the uploads the cases call unreleased. The blob in the other
  // channel gets true and is Alice's own, so its channel is the one reason left to refuse it.
  addBlob("blob_mine", ws_.channel(), alice_, false);
  addBlob("blob_bobs", ws_.channel(), bob_, false);
  addBlob("blob_other_channel", other, alice_, true);

  struct Case {
    std::string name;
    std::function<void(SendInput&)> edit;
    std::string want;
  };
  // A list is refused as a whole if one entry is bad: Bob is a valid mention, but naming the
  // outsider after him still fails. The accepted "own unreleased upload" case also sends
  // blob_mine, which is attached again further down.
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
  // Empty text is accepted here because there is an attachment; without one, blank text is refused
  // as empty_message.
  SendInput in = input(ws_.channel(), "");
  in.AttachmentIDs = {"blob_bobs"};
  EXPECT_EQ(sendError(bob_, in), "ok");
  in = input(ws_.channel(), "");
  // Bob's send has made blob_bobs available to Alice, who was refused it in the table above.
  in.AttachmentIDs = {"blob_bobs", "blob_mine", "blob_bobs"};
  Message m = send(alice_, in);
  // The repeated ID is kept, so three IDs give three attachments and not two.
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
  in.Mentions = {bob_.ID};
  // Bob is a valid mention in the shared channel, so the refusal comes from the vault, where only
  // Alice can be mentioned.
  EXPECT_EQ(sendError(alice_, in), "invalid_mention");
  // Nobody else may post there at all.
  EXPECT_EQ(sendError(bob_, input(vault, "hi")), "not_found");
}

TEST_F(MessageTest, ArchivedRoomRefusesAndNothingIsWritten) {
  ASSERT_TRUE(svc_.ArchiveRoom(ctx_, ws_.room(), true, alice_));
  EXPECT_EQ(sendError(bob_, input(ws_.channel(), "hi")), "room_archived");
  // Messages and events are counted separately, since a refusal must leave a row in neither table.
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE workspace_id = $1", {ws_.id()}), 0);
  EXPECT_EQ(messageEvents(), 0);
}

// Whether or not anything is read before the workspace lock (it is only with message
// protection on), a channel out of the sender's sight is not found as a channel, and a retry is
// replayed before the room's state is looked at.
TEST_F(MessageTest, OutOfSightChannelsAndRetriesAnswerAlikeWithProtectionOnAndOff) {
  for (const bool protection : {false, true}) {
    SCOPED_TRACE(protection ? "protection on" : "protection off");
    // The flag is captured by value because svc_ keeps this function after the loop pass ends.
    // Every other variable reads as unset, so these tests do not depend on the process
    // environment.
    svc_.Env = [protection](std::string_view name) -> std::optional<std::string> {
      if (protection && name == kMessageProtectionVariable) {
        return "true";
      }
      return std::nullopt;
    };
    // One channel does not exist and the other is hidden from Bob. Code and message must be the
    // same for both, so the answer does not tell him which it was.
    for (const std::string& channel : {std::string("ch_missing"), vaultChannel(alice_)}) {
      auto m = svc_.Send(ctx_, bob_, input(channel, "hi"));
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().Code, "not_found");
      EXPECT_EQ(m.error().Message, "Channel not found.");
    }
    // The input is kept because sending it again repeats its idempotency key, which is what makes
    // the later send a retry.
    const SendInput in = input(ws_.channel(), "before the archive");
    const Message first = send(bob_, in);
    ASSERT_TRUE(svc_.ArchiveRoom(ctx_, ws_.room(), true, alice_));
    // The room is archived by now, yet the retry succeeds: the stored message is found before the
    // archive check can refuse it.
    auto again = svc_.Send(ctx_, bob_, in);
    ASSERT_TRUE(again) << again.error().Code;
    EXPECT_EQ(again->ID, first.ID);
    EXPECT_EQ(again->Seq, first.Seq);
    EXPECT_EQ(sendError(bob_, input(ws_.channel(), "after")), "room_archived");
    // Reopens the room, or the first send of the second pass would be refused.
    ASSERT_TRUE(svc_.ArchiveRoom(ctx_, ws_.room(), false, alice_));
  }
  // One accepted send per pass; replays and refusals add nothing.
  EXPECT_EQ(messageEvents(), 2);
}

TEST_F(MessageTest, SixteenConcurrentSendsWithOneKeyGiveOneMessageAndOneEvent) {
  constexpr int kSenders = 16;
  SendInput in = input(ws_.channel(), "once", "the-key");
  // Each slot starts as an error, so a slot that was not filled would fail the check after the
  // joins.
  std::vector<Result<Message>> got(kSenders, tl::unexpected(Error{}));
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kSenders; ++i) {
    // The index is copied because the loop goes on changing it. The rest is captured by reference,
    // which holds since all threads are joined before those locals go away.
    threads.emplace_back([&, i] {
      // Threads wait here until all have been created, which makes the sends overlap as much as
      // possible.
      while (!go.load()) {
        std::this_thread::yield();
      }
      got[i] = svc_.Send(Context::Background(), bob_, in);
    });
  }
  go = true;
  for (auto& t : threads) {
    t.join();
  }
  // Slot 0 is checked in the first round, so reading got[0] in later rounds is valid.
  for (const auto& r : got) {
    ASSERT_TRUE(r) << r.error().Code;
    EXPECT_EQ(r->ID, got[0]->ID);
    EXPECT_EQ(r->Seq, got[0]->Seq);
  }
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE agent_id = $1", {bob_.ID}), 1);
  EXPECT_EQ(messageEvents(), 1);
}

// Sends that queue while the workspace is locked share the next transaction: each is still
// checked and answered on its own, a refused one leaves nothing behind, and the accepted ones
// are all stored with their events and counters.
TEST_F(MessageTest, QueuedSendsShareATransactionAndAreAnsweredOneByOne) {
  Agent stranger = newAgent(ws_.id());  // not a member of the room
  constexpr int kSenders = 24;
  // The remainder by 4 picks the case: 1 has a bad mention, 2 a bad reply, 0 and 3 are valid. Of
  // 24 sends, 12 are accepted and 6 fail in each way.
  auto caseOf = [&](int i) {
    SendInput in = input(ws_.channel(), label("m", i));
    if (i % 4 == 1) {
      in.Mentions = {stranger.ID};
    } else if (i % 4 == 2) {
      in.ReplyTo = "msg_missing";
    }
    return in;
  };
  auto expected = [](int i) -> std::string {
    return i % 4 == 1 ? "invalid_mention" : i % 4 == 2 ? "invalid_reply" : "ok";
  };
  std::vector<Result<Message>> got(kSenders, tl::unexpected(Error{}));
  {
    // Holding the lock makes the sends queue behind it.
    Tx holder(*svc_.DB, ctx_);
    // Taken before any thread starts; otherwise early sends could finish without queueing.
    LockWorkspace(ctx_, holder, ws_.id());
    std::vector<std::thread> threads;
    for (int i = 0; i < kSenders; ++i) {
      threads.emplace_back([&, i] { got[i] = svc_.Send(Context::Background(), bob_, caseOf(i)); });
    }
    // Gives the threads time to reach the lock. The checks below hold however many of them share a
    // transaction.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Must come before the joins: the senders wait for this lock, so joining first would deadlock.
    holder.Commit();
    for (auto& t : threads) {
      t.join();
    }
  }
  std::set<int64_t> seqs;
  int accepted = 0;
  for (int i = 0; i < kSenders; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i] ? std::string("ok") : got[i].error().Code, expected(i));
    if (got[i]) {
      ++accepted;
      EXPECT_EQ(got[i]->Text, label("m", i));
      seqs.insert(got[i]->Seq);
    }
  }
  // A set drops repeats, so equal sizes mean no two accepted messages share a sequence number.
  EXPECT_EQ(static_cast<int>(seqs.size()), accepted);
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE agent_id = $1", {bob_.ID}), accepted);
  EXPECT_EQ(messageEvents(), accepted);
  EXPECT_EQ(count("SELECT authored FROM channel_message_counts WHERE agent_id = $1", {bob_.ID}),
            accepted);
  // The queue is empty afterwards: a later send runs at once.
  EXPECT_EQ(sendError(bob_, input(ws_.channel(), "after")), "ok");
}

// The shared transaction on its own: a part that refuses or throws after writing is undone back
// to its savepoint while the others commit; alone, it leaves nothing and the next part runs.
TEST_F(MessageTest, SendQueueUndoesOnlyThePartThatFailed) {
  enum Outcome { kAccept, kRefuse, kThrow };
  auto body = [&](int i, Outcome outcome) {
    return [this, i, outcome](const ContextPtr& ctx, Tx& tx) -> Result<Message> {
      // The row is written before the outcome is decided, so a refusal or an exception has
      // something to undo.
      tx.Exec(ctx,
              "INSERT INTO events (workspace_id, kind, payload)"
              " VALUES ($1, 'queue_probe', jsonb_build_object('i', $2::int))",
              {ws_.id(), i});
      if (outcome == kThrow) {
        // Division by zero makes PostgreSQL abort the transaction, which then accepts no further
        // statements until it is rolled back to a savepoint.
        tx.Exec(ctx, "SELECT 1 / 0", {});
      }
      if (outcome == kRefuse) {
        return Failure(400, "refused", "refused");
      }
      Message m;
      m.Text = label("p", i);
      return m;
    };
  };
  // Turns the three outcomes into one string: the message text, the error code, or "threw" for an
  // exception passed on to the caller.
  auto run = [&](int i, Outcome outcome) -> std::string {
    try {
      auto r = svc_.Sends.Run(*svc_.DB, Context::Background(), ws_.id(), body(i, outcome));
      return r ? r->Text : r.error().Code;
    } catch (const std::exception&) {
      return "threw";
    }
  };
  // Relies on the order of the enumerators: 0 accepts, 1 refuses, 2 throws, then it repeats.
  auto outcomeOf = [](int i) { return static_cast<Outcome>(i % 3); };
  auto want = [&](int i) -> std::string {
    return outcomeOf(i) == kAccept ? label("p", i) : outcomeOf(i) == kRefuse ? "refused" : "threw";
  };
  auto stored = [&] {
    std::set<int64_t> out;
    for (const auto& row : svc_.DB->Exec(
             ctx_, "SELECT (payload->>'i')::int FROM events WHERE workspace_id = $1"
                   " AND kind = 'queue_probe'", {ws_.id()})) {
      out.insert(row[0].as<int64_t>());
    }
    return out;
  };

  // Alone: each outcome in turn, the failed ones leaving nothing.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(run(i, outcomeOf(i)), want(i));
  }
  EXPECT_EQ(stored(), (std::set<int64_t>{0}));

  // Together, queued behind a held lock.
  constexpr int kParts = 12;
  std::vector<std::string> got(kParts);
  {
    Tx holder(*svc_.DB, ctx_);
    LockWorkspace(ctx_, holder, ws_.id());
    std::vector<std::thread> threads;
    // Numbering continues at 3 so that these rows cannot be confused with those of the solo runs;
    // slot i - 3 belongs to one thread alone.
    for (int i = 3; i < 3 + kParts; ++i) {
      threads.emplace_back([&, i] { got[i - 3] = run(i, outcomeOf(i)); });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    holder.Commit();
    for (auto& t : threads) {
      t.join();
    }
  }
  // Starts with the row left by the solo run. Parts 3, 6, 9 and 12 join it, so five rows are
  // expected in the end.
  std::set<int64_t> accepted{0};
  for (int i = 3; i < 3 + kParts; ++i) {
    EXPECT_EQ(got[i - 3], want(i)) << i;
    if (outcomeOf(i) == kAccept) {
      accepted.insert(i);
    }
  }
  EXPECT_EQ(stored(), accepted);
}

}  // namespace
}  // namespace ostrel::core
