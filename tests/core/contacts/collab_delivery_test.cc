/*
 * Checks how a collaboration request's saved actions become messages in its contact room, and how
 * replies, failures and cancellations change the request. An action is saved first and then
 * delivered under its own ID as the idempotency key, so a repeated delivery finds the stored
 * message instead of adding another. A request is "sending" while a delivery is pending,
 * "awaiting_response" once delivered and "needs_review" after a reply. The tests follow Revision
 * closely: a recorded change raises it by one, and a repeat that changes nothing must leave it
 * alone. They also compare the attention events, through which the owner learns of pending and
 * failed deliveries and of replies.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/contacts/collab_fixture.h"

namespace ostrel::core {
namespace {

// Expected both as the message of the returned error and as the DeliveryError stored on the
// request.
constexpr const char* kRoomChanged =
    "The request room's participants or availability changed; no message was sent.";
constexpr const char* kUnconfirmed =
    "Delivery could not be confirmed. Inspect the request and retry the saved message.";

class CollabDeliveryTest : public CollabTest {
 protected:
  // A follow-up whose delivery fails because bob joined the contact room, after which bob
  // leaves again: the request is sending, its follow-up pending.
  CollaborationRequest pendingFollowup(const CollaborationRequest& req, const std::string& key) {
    addMember(*req.RoomID, bob_);
    // The follow-up is saved before its delivery is refused, which is why a pending action
    // remains. Once bob has left, the room matches the request again and a later retry can
    // succeed. The record is read anew because the failed call returns only an error and `req` is
    // by then two revisions old.
    auto failed = svc_.FollowupCollaboration(ctx_, alice_, followup(req, key, req.Revision));
    EXPECT_EQ(code(failed), "contact_room_changed");
    removeMember(*req.RoomID, bob_);
    return read(req.ID);
  }
};

TEST_F(CollabDeliveryTest, EachActionIsDeliveredAsOneMessageOfTheOwner) {
  CollaborationRequest req = create(request("deliver"));
  ASSERT_EQ(req.Actions.size(), 1u);
  const std::string action = actionID(req, 0);
  // Reads the stored message itself, so that sender, channel, text, metadata, mentions and key are
  // checked in the table and not through the service's own reply.
  auto row = svc_.DB->QueryRow(ctx_,
                               "SELECT agent_id, channel_id, text, metadata::text,"
                               " array_to_json(mentions)::text, idempotency_key, reply_to"
                               " FROM messages WHERE id = $1",
                               {delivered(req)});
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)[0].as<std::string>(), alice_.ID);
  EXPECT_EQ((*row)[1].as<std::string>(), *req.ChannelID);
  EXPECT_EQ((*row)[2].as<std::string>(), request("x").Text);
  EXPECT_EQ(JSON::parse((*row)[3].as<std::string>()),
            (JSON{{"collaboration_request_id", req.ID}}));
  EXPECT_EQ(JSON::parse((*row)[4].as<std::string>()), JSON(req.AgentIDs));
  // The action's ID serves as the message's idempotency key. The repeated deliveries below rely on
  // this to find the existing message.
  EXPECT_EQ((*row)[5].as<std::string>(), action);
  EXPECT_TRUE((*row)[6].is_null());
  EXPECT_EQ(req.Status, "awaiting_response");
  // create() returns after the first message has been delivered, and the request then stands at
  // revision 2. Other tests here count on from that number.
  EXPECT_EQ(req.Revision, 2);
  // A successful delivery writes no attention event of its own.
  EXPECT_EQ(attention(req.ID), std::vector<std::string>{"delivery_pending"});

  // Delivering the same action again, by any road, stores nothing more.
  auto again = svc_.deliverCollaboration(ctx_, alice_, req.ID, action);
  ASSERT_EQ(code(again), "ok");
  EXPECT_EQ(again->Revision, 2);
  EXPECT_EQ(code(svc_.RetryCollaboration(ctx_, alice_, req.ID)), "ok");
  EXPECT_EQ(code(svc_.CreateCollaboration(ctx_, alice_, request("deliver"))), "ok");
  // Rebuilds the saved delivery by hand with the same channel, text, metadata, mentions and key.
  // An ordinary Send must then return the message already stored.
  SendInput resend = input(*req.ChannelID, request("x").Text, action);
  resend.Metadata = RawJSON{CanonicalJSON(JSON{{"collaboration_request_id", req.ID}})};
  resend.Mentions = req.AgentIDs;
  EXPECT_EQ(send(alice_, resend).ID, delivered(req));
  EXPECT_EQ(deliveries(req.ID), 1);
  EXPECT_EQ(read(req.ID).Revision, 2);

  // A channel named at creation, inside the resolved contact room, carries the delivery.
  const std::string side = newChannel(*req.RoomID, "side");
  // Naming a channel does not lead to another room: the same contact room is resolved again, and
  // only the channel within it differs.
  CollaborationInput named = request("named");
  named.ChannelID = side;
  CollaborationRequest there = create(named);
  EXPECT_EQ(there.RoomID, req.RoomID);
  EXPECT_EQ(there.ChannelID, side);
  EXPECT_EQ(text("SELECT channel_id FROM messages WHERE id = $1", {delivered(there)}), side);
}

TEST_F(CollabDeliveryTest, OnlyTheSavedDeliveryMayUseAnActionsKey) {
  // Action 0 is the delivered opening message and action 1 the pending follow-up, whose key the
  // cases below try to use.
  CollaborationRequest req = pendingFollowup(create(request("guarded")), "k1");
  ASSERT_EQ(req.Status, "sending");
  const std::string action = actionID(req, 1);
  // Only the text of this input is used, so the revision of 0 has no effect.
  const std::string followText = followup(req, "k1", 0).Text;
  const int64_t revision = req.Revision;

  // `before` brings about the condition under test and `after` takes it back, so each case differs
  // from a valid delivery in one respect and the final send can still succeed.
  struct Case {
    const char* name;
    const Agent* sender;
    std::string channel;
    std::string text;
    std::function<void()> before;
    std::function<void()> after;
  };
  auto setSuperseded = [&](bool v) {
    svc_.DB->Exec(ctx_, "UPDATE collaboration_actions SET superseded = $2 WHERE id = $1",
                  {action, v});
  };
  const Case cases[] = {
      {"another sender", &carol_, *req.ChannelID, followText, [] {}, [] {}},
      {"another channel", &alice_, ws_.channel(), followText, [] {}, [] {}},
      {"another text", &alice_, *req.ChannelID, followText + "!", [] {}, [] {}},
      {"request no longer sending", &alice_, *req.ChannelID, followText,
       [&] { force(req.ID, "blocked"); }, [&] { force(req.ID, "sending"); }},
      {"superseded action", &alice_, *req.ChannelID, followText, [&] { setSuperseded(true); },
       [&] { setSuperseded(false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    auto r = svc_.Send(ctx_, *c.sender, input(c.channel, c.text, action));
    ASSERT_EQ(code(r), "request_changed");
    EXPECT_EQ(r.error().Message, "The saved request is no longer deliverable.");
    c.after();
  }
  // The one delivery is the opening message. The refused sends stored nothing and left the
  // revision as it was.
  EXPECT_EQ(deliveries(req.ID), 1);
  EXPECT_EQ(read(req.ID).Revision, revision);

  // The owner's own send of the saved text under the action's key is that delivery.
  Message msg = send(alice_, input(*req.ChannelID, followText, action));
  CollaborationRequest now = read(req.ID);
  EXPECT_EQ(delivered(now, 1), msg.ID);
  EXPECT_EQ(now.Status, "awaiting_response");
  EXPECT_EQ(now.DeliveryError, "");
  EXPECT_EQ(now.Revision, revision + 1);
}

TEST_F(CollabDeliveryTest, RepliesCorrelateAtAnyDepthBelowADeliveredAction) {
  CollaborationRequest req = create(request("thread"));
  const std::string channel = *req.ChannelID;
  // The revision the request should have now. Updates and follow-ups must pass the current one, so
  // each step that changes the request brings this up to date.
  int64_t revision = req.Revision;
  // A correlated reply leaves the request in needs_review. Setting it back to awaiting_response
  // makes the effect of the next reply visible again. The ASSERT inside leaves only this lambda,
  // not the test.
  auto reopen = [&] {
    auto r = svc_.UpdateCollaboration(ctx_, alice_, update(req, revision, "awaiting_response"));
    ASSERT_TRUE(r);
    revision = r->Revision;
  };
  std::vector<std::string> events{"delivery_pending"};
  std::vector<std::string> replies;
  // Expects one reply to cause exactly one revision, one entry in Replies and one event, then
  // reopens the request. `events` and `replies` hold the full history, so an extra event written
  // by reopen() would show up at the next call.
  auto expectCorrelated = [&](const Message& m) {
    CollaborationRequest now = read(req.ID);
    EXPECT_EQ(now.Status, "needs_review");
    EXPECT_EQ(now.Revision, revision + 1);
    revision = now.Revision;
    replies.push_back(m.ID);
    ASSERT_EQ(now.Replies.size(), replies.size());
    JSON last = JSON::parse(now.Replies.back().text);
    EXPECT_EQ(last["message_id"], m.ID);
    EXPECT_EQ(last["agent_id"], m.AgentID);
    events.push_back("reply_received:" + m.ID);
    EXPECT_EQ(attention(req.ID), events);
    reopen();
  };

  Message m1 = reply(carol_, channel, delivered(req));
  expectCorrelated(m1);
  Message m2 = reply(erin_, channel, m1.ID);
  expectCorrelated(m2);
  // carol answers a message of alice, who had answered m2. The owner's message is not counted as a
  // reply itself, yet the chain through it still leads up to the delivered action.
  Message m3 = reply(carol_, channel, reply(alice_, channel, m2.ID).ID);
  expectCorrelated(m3);
  // A reply to a follow-up's message correlates as well.
  auto follow = svc_.FollowupCollaboration(ctx_, alice_, followup(req, "k1", revision));
  ASSERT_EQ(code(follow), "ok");
  revision = follow->Revision;
  // The follow-up adds its own delivery_pending event, which must be in the expected history
  // before the next comparison.
  events.push_back("delivery_pending");
  expectCorrelated(reply(erin_, channel, delivered(*follow, 1)));

  // Messages that answer no delivered action of the request as one of its audience.
  const std::string side = newChannel(*req.RoomID, "side");
  Message aside = say(carol_, side, "In the side channel");
  // The two join only now, because bob's presence in the room would have made the follow-up above
  // fail with contact_room_changed.
  addMember(*req.RoomID, browser_);
  addMember(*req.RoomID, bob_);
  struct Case {
    const char* name;
    std::function<void()> act;
  };
  // The last case removes the owner from the room and nothing puts her back, so it has to stay at
  // the end.
  const Case ignored[] = {
      {"the owner's own reply", [&] { reply(alice_, channel, delivered(req)); }},
      {"no reply target", [&] { say(carol_, channel, "Unrelated"); }},
      {"an agent outside the audience", [&] { reply(bob_, channel, delivered(req)); }},
      {"a browser identity", [&] { reply(browser_, channel, delivered(req)); }},
      {"another channel", [&] { reply(erin_, side, aside.ID); }},
      {"after the owner left the room",
       [&] {
         removeMember(*req.RoomID, alice_);
         reply(carol_, channel, delivered(req));
       }},
  };
  for (const auto& c : ignored) {
    SCOPED_TRACE(c.name);
    c.act();
    CollaborationRequest now = read(req.ID);
    EXPECT_EQ(now.Status, "awaiting_response");
    // Status, revision, replies and events must all stand still. None of these messages may leave
    // a trace on the request.
    EXPECT_EQ(now.Revision, revision);
    EXPECT_EQ(now.Replies.size(), replies.size());
    EXPECT_EQ(attention(req.ID), events);
  }
}

TEST_F(CollabDeliveryTest, AReplySupersedesAPendingFollowup) {
  CollaborationRequest req = create(request("supersede"));
  const std::string first = delivered(req);
  CollaborationRequest pending = pendingFollowup(req, "k1");
  EXPECT_EQ(pending.Status, "sending");
  EXPECT_EQ(pending.Followups, 1);
  EXPECT_EQ(pending.DeliveryError, kRoomChanged);
  EXPECT_EQ(pending.Revision, 4);  // the follow-up, then the recorded failure

  // carol answers the opening message while the follow-up is still undelivered. The one change to
  // revision 5 both records the reply and marks the follow-up as superseded.
  Message answer = reply(carol_, *req.ChannelID, first);
  CollaborationRequest now = read(req.ID);
  EXPECT_EQ(now.Status, "needs_review");
  EXPECT_EQ(now.Revision, 5);
  EXPECT_EQ(JSON::parse(now.Actions.at(1).text)["superseded"], true);

  // Repeats the earlier call with its key and its old revision 2. It is recognised as the
  // superseded follow-up and refused, instead of starting a new one.
  auto repeated = svc_.FollowupCollaboration(ctx_, alice_, followup(req, "k1", 2));
  ASSERT_EQ(code(repeated), "request_changed");
  EXPECT_EQ(repeated.error().Message,
            "This delivery was superseded by a reply or owner direction.");
  // With the pending action superseded there is nothing left to deliver, so the retry succeeds
  // without a new revision or message.
  auto retried = svc_.RetryCollaboration(ctx_, alice_, req.ID);
  ASSERT_EQ(code(retried), "ok");
  EXPECT_EQ(retried->Revision, 5);
  EXPECT_EQ(deliveries(req.ID), 1);
  // The first delivery_pending belongs to the opening message and the second to the follow-up;
  // then come its failure and the reply.
  EXPECT_EQ(attention(req.ID),
            (std::vector<std::string>{"delivery_pending", "delivery_pending", "delivery_failed",
                                      "reply_received:" + answer.ID}));

  // A cancellation supersedes the pending action too, and nothing is sent afterwards.
  CollaborationRequest other = pendingFollowup(create(request("cancel")), "k1");
  auto cancelled = svc_.UpdateCollaboration(ctx_, alice_, update(other, other.Revision,
                                                                  "cancelled"));
  ASSERT_EQ(code(cancelled), "ok");
  EXPECT_EQ(JSON::parse(cancelled->Actions.at(1).text)["superseded"], true);
  // Even a direct delivery of the cancelled action is refused, so the count below stays at the
  // opening message.
  EXPECT_EQ(code(svc_.deliverCollaboration(ctx_, alice_, other.ID, actionID(other, 1))),
            "request_changed");
  EXPECT_EQ(deliveries(other.ID), 1);
}

TEST_F(CollabDeliveryTest, AFailureIsRecordedOnceAndClearedByTheNextDelivery) {
  CollaborationRequest req = create(request("fail"));
  const std::string room = *req.RoomID;
  struct Case {
    const char* name;
    std::function<void()> change;
    std::function<void()> undo;
  };
  const Case cases[] = {
      {"another member joined", [&] { addMember(room, bob_); },
       [&] { removeMember(room, bob_); }},
      {"a member left", [&] { removeMember(room, erin_); }, [&] { addMember(room, erin_); }},
      {"a member was revoked", [&] { revoke(erin_.ID); },
       [&] {
         // Clears the revocation directly in the table, so that the room's members match the
         // request again for the retry.
         svc_.DB->Exec(ctx_, "UPDATE agents SET revoked_at = NULL WHERE id = $1", {erin_.ID});
       }},
  };
  // Gives each case a new key, so that its follow-up is a new action and not a repeat of the
  // previous one.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CollaborationRequest before = read(req.ID);
    c.change();
    auto failed = svc_.FollowupCollaboration(ctx_, alice_,
                                             followup(before, label("k", n++), before.Revision));
    ASSERT_EQ(code(failed), "contact_room_changed");
    EXPECT_EQ(failed.error().Message, kRoomChanged);
    CollaborationRequest stored = read(req.ID);
    EXPECT_EQ(stored.Status, "sending");
    EXPECT_EQ(stored.DeliveryError, kRoomChanged);
    // One revision is for saving the follow-up and one for recording the failure.
    EXPECT_EQ(stored.Revision, before.Revision + 2);

    // The identical failure again changes nothing and writes no event.
    const auto events = attention(req.ID);
    EXPECT_EQ(events.back(), "delivery_failed");
    // The cause still holds, so the retry fails in the same way. As the stored error would not
    // change, neither revision, update time nor events may move.
    EXPECT_EQ(code(svc_.RetryCollaboration(ctx_, alice_, req.ID)), "contact_room_changed");
    CollaborationRequest same = read(req.ID);
    EXPECT_EQ(same.Revision, stored.Revision);
    EXPECT_EQ(same.UpdatedAt, stored.UpdatedAt);
    EXPECT_EQ(attention(req.ID), events);

    c.undo();
    auto ok = svc_.RetryCollaboration(ctx_, alice_, req.ID);
    ASSERT_EQ(code(ok), "ok");
    EXPECT_EQ(ok->Status, "awaiting_response");
    EXPECT_EQ(ok->DeliveryError, "");
    // Success clears the error and sets the status in a single revision. The event list stays as
    // it was after the failure.
    EXPECT_EQ(ok->Revision, stored.Revision + 1);
    EXPECT_EQ(attention(req.ID), events);
  }
  // The opening message and one follow-up for each of the three cases, 1 + 3 = 4: the failed
  // attempts stored nothing.
  EXPECT_EQ(deliveries(req.ID), 4);
}

TEST_F(CollabDeliveryTest, ACancelledCallersFailureIsStillRecorded) {
  CollaborationRequest req = pendingFollowup(create(request("gone")), "k1");
  ASSERT_EQ(req.DeliveryError, kRoomChanged);

  // Another transaction holds the workspace lock, so the delivering send waits for it; the
  // caller goes away meanwhile.
  std::promise<void> locked;
  // `locked` tells that the holder has the lock, and `release` lets the holder end its
  // transaction. Together they fix the order: lock taken, retry waiting, caller cancelled, lock
  // freed.
  std::promise<void> release;
  std::thread holder([&] {
    Tx tx(*svc_.DB, ctx_);
    LockWorkspace(ctx_, tx, ws_.id());
    locked.set_value();
    release.get_future().wait();
  });
  // The retry must not start before the lock is held, or it could be delivered without waiting.
  locked.get_future().wait();
  auto caller = Context::WithCancel(ctx_);
  std::thread canceller([&] {
    // Polls until some session in this database waits for a lock, the sign that the retry's send
    // is blocked. After 2000 rounds of 5 ms, about 10 seconds, it goes on regardless, so the test
    // cannot hang here.
    for (int i = 0; i < 2000; ++i) {
      if (count("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
                " AND wait_event_type = 'Lock'") > 0) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Cancelling comes before releasing. In the reverse order the send could get the lock and
    // complete before the cancellation arrives.
    caller->Cancel();
    release.set_value();
  });
  // Runs on the test's own thread and blocks until the canceller acts, which is why the other two
  // roles need threads.
  EXPECT_ANY_THROW((void)svc_.RetryCollaboration(caller, alice_, req.ID));
  canceller.join();
  holder.join();

  CollaborationRequest now = read(req.ID);
  EXPECT_EQ(now.Status, "sending");
  // The failure was recorded although the caller's context was already cancelled, so the recording
  // cannot depend on that context. The text differs from the earlier kRoomChanged, so this counts
  // as a new failure, with its own revision and event.
  EXPECT_EQ(now.DeliveryError, kUnconfirmed);
  EXPECT_EQ(now.Revision, req.Revision + 1);
  EXPECT_EQ(attention(req.ID).back(), "delivery_failed");
  EXPECT_EQ(deliveries(req.ID), 1);

  // With a live context the saved follow-up goes out, which makes two messages: the opening one
  // and this.
  auto delivered = svc_.RetryCollaboration(ctx_, alice_, req.ID);
  ASSERT_EQ(code(delivered), "ok");
  EXPECT_EQ(delivered->Status, "awaiting_response");
  EXPECT_EQ(deliveries(req.ID), 2);
}

TEST_F(CollabDeliveryTest, AttentionEventsReachTheOwnerAlone) {
  CollaborationRequest req = create(request("feed"));
  reply(carol_, *req.ChannelID, delivered(req));
  // Reads the viewer's feed from sequence 0 and keeps the reasons of the attention events,
  // skipping other kinds. These events must name no channel.
  auto kinds = [&](const Agent& viewer) {
    std::vector<std::string> out;
    auto feed = svc_.Events(ctx_, 0, viewer);
    EXPECT_TRUE(feed);
    for (const auto& raw : *feed) {
      JSON e = JSON::parse(raw.text);
      if (e["kind"] == "collaboration_attention") {
        out.push_back(e["payload"]["reason"]);
        EXPECT_TRUE(e["channel_id"].is_null());
      }
    }
    return out;
  };
  EXPECT_EQ(kinds(alice_), (std::vector<std::string>{"delivery_pending", "reply_received"}));
  // carol is in the audience and wrote the reply herself, yet the events about it are not shown to
  // her.
  EXPECT_TRUE(kinds(carol_).empty());
  EXPECT_TRUE(kinds(browser_).empty());
}

}  // namespace
}  // namespace ostrel::core
