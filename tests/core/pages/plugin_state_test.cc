// The room panel's service side against a real database: settings and their refusals, the
// subscription cursors a notification change moves, read marks, and the snapshot's selection,
// counts and content.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/messages/message_fixture.h"

namespace ostrel::core {
namespace {

// Fixture for the panel tests. Its helpers turn service results into plain strings or parsed JSON,
// so a test can state an expected refusal or count in one comparison. The service, database,
// context, workspace and the agents Alice and Bob are inherited from the base fixture.
class PanelTest : public MessageTest {
 protected:
  using Settings = std::map<std::string, RawJSON>;
  // Wraps the text without checking it, so a test can pass values that are not valid settings,
  // such as empty text or a null padded with spaces.
  static RawJSON raw(const std::string& text) { return RawJSON{text}; }

  // Folds success and failure into one string, "ok" or status, space and message, so one
  // comparison checks both the HTTP status and the wording, as in "404 Choose an active standard
  // room you belong to."
  std::string updateError(const Agent& who, const Settings& set) {
    auto r = svc_.UpdatePluginPreferences(ctx_, set, who);
    return r ? std::string("ok") : std::to_string(r.error().Status) + " " + r.error().Message;
  }
  // Reads through the service. A failed read is recorded but does not stop the test, which carries
  // on with default-constructed preferences.
  PluginPreferences prefs(const Agent& who) {
    auto r = svc_.PluginPreferences(ctx_, who);
    EXPECT_TRUE(r);
    return r ? *r : PluginPreferences{};
  }
  // Reads the row straight from the table, past the service, so tests can tell what is saved from
  // what the service chooses to report. The refusal test takes an empty string to mean nothing was
  // saved.
  std::string stored(const Agent& who) {
    return text("SELECT preferences::text FROM plugin_preferences WHERE agent_id = $1", {who.ID});
  }
  // Returns the parsed snapshot, with an empty selection unless one is given. A refused call is
  // recorded with its message and yields a null JSON value.
  JSON snapshot(const Agent& who, const PluginSelection& sel = {}) {
    auto r = svc_.PluginSnapshot(ctx_, who, sel);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message);
    return r ? JSON::parse(r->Snapshot.text) : JSON();
  }
  // Counterpart of snapshot() for selections expected to fail: it records no failure itself and
  // gives back the message, or "ok".
  std::string snapshotError(const Agent& who, const PluginSelection& sel) {
    auto r = svc_.PluginSnapshot(ctx_, who, sel);
    return r ? std::string("ok") : r.error().Message;
  }
  // Finds a channel's entry by id in the snapshot's channel list. An id that is not listed gives a
  // null JSON value instead of a failure here, so the comparison at the call site is what reports
  // it.
  static JSON channelIn(const JSON& snap, const std::string& id) {
    for (const JSON& ch : snap["channels"]) {
      if (ch["id"] == id) {
        return ch;
      }
    }
    return JSON();
  }
  std::string newRoom(const std::string& name) {
    auto room = svc_.CreateRoom(ctx_, name, alice_);
    EXPECT_TRUE(room);
    return room->ID;
  }
  // An agent's memory vault is the room whose owner_agent_id is that agent. Tests use its id to
  // show that a vault is refused as a default room.
  std::string vaultRoom(const Agent& who) {
    return text("SELECT id FROM rooms WHERE owner_agent_id = $1", {who.ID});
  }
};

// Covers the defaults, then every refusal, then merging. The refusals must come before the first
// successful update, because each of them also checks that Alice has no saved row yet.
TEST_F(PanelTest, SettingsDefaultsMergesAndRefusals) {
  // Alice has saved nothing at this point, so these are the defaults. Reading them must not create
  // a row either, since the loop below still expects stored() to be empty.
  PluginPreferences fresh = prefs(alice_);
  EXPECT_EQ(Encode(fresh),
            R"({"default_room":"","notifications":"mentions","show_memory_vault":false})");

  const std::string other = newRoom("Other");
  const std::string sealed = newRoom("Sealed");
  // The mode is switched in the table itself. The room stays active and Alice still belongs to it,
  // so its encryption is the one thing that makes it ineligible.
  svc_.DB->Exec(ctx_, "UPDATE rooms SET encryption_mode = 'e2ee' WHERE id = $1", {sealed});
  const std::string archived = newRoom("Old");
  ASSERT_TRUE(svc_.ArchiveRoom(ctx_, archived, true, alice_));
  // Bob creates this room and Alice is never added, so membership is the reason for its refusal.
  const std::string notMine = svc_.CreateRoom(ctx_, "Bob's", bob_)->ID;

  // Vault, encrypted, archived and foreign rooms share one answer, so the reply does not tell the
  // caller which rule the room failed.
  const std::string notEligible = "404 Choose an active standard room you belong to.";
  struct Case {
    const char* name;
    Settings set;
    std::string want;
  };
  // Values are raw JSON text, so a quoted room id is a string and 7 is a number. In the last row
  // the map yields default_room (valid), notifications (bad) and zz (unsupported) in that order,
  // which is why the notifications message is the one returned.
  const Case cases[] = {
      {"nothing", {}, "400 Choose at least one setting to update."},
      {"null room", {{"default_room", raw("null")}}, "400 Choose a room or clear the default."},
      {"null room, spaced", {{"default_room", raw(" null ")}},
       "400 Choose a room or clear the default."},
      {"decoded null", {{"default_room", raw("")}}, "400 Choose a room or clear the default."},
      {"room as number", {{"default_room", raw("7")}}, "400 Choose a room or clear the default."},
      {"capitals", {{"notifications", raw(R"("ALL")")}},
       "400 Choose mentions, all, or off for notifications."},
      {"null notifications", {{"notifications", raw("null")}},
       "400 Choose mentions, all, or off for notifications."},
      {"null vault", {{"show_memory_vault", raw("null")}},
       "400 Choose whether to show your memory vault."},
      {"vault as text", {{"show_memory_vault", raw(R"("true")")}},
       "400 Choose whether to show your memory vault."},
      {"unknown member", {{"theme", raw(R"("dark")")}}, "400 That setting is not supported."},
      {"member name case counts", {{"Notifications", raw(R"("all")")}},
       "400 That setting is not supported."},
      {"vault room", {{"default_room", raw("\"" + vaultRoom(alice_) + "\"")}}, notEligible},
      {"encrypted room", {{"default_room", raw("\"" + sealed + "\"")}}, notEligible},
      {"archived room", {{"default_room", raw("\"" + archived + "\"")}}, notEligible},
      {"room of others", {{"default_room", raw("\"" + notMine + "\"")}}, notEligible},
      // Name order decides which of several bad members answers, and a good one is not stored.
      {"first bad by name", {{"zz", raw("1")}, {"notifications", raw("1")}, {"default_room",
       raw("\"" + other + "\"")}}, "400 Choose mentions, all, or off for notifications."},
  };
  // All rows run against the same agent, so a refusal that saved something would show up at its
  // own row and at those after it.
  for (const Case& c : cases) {
    EXPECT_EQ(updateError(alice_, c.set), c.want) << c.name;
    EXPECT_EQ(stored(alice_), "") << c.name;
  }

  // Sets two members in one call. The next update names neither of them, so finding both values
  // afterwards shows that an update merges into the saved settings and does not replace them.
  ASSERT_EQ(updateError(alice_, {{"default_room", raw("\"" + other + "\"")},
                                 {"notifications", raw(R"("off")")}}),
            "ok");
  auto after = svc_.UpdatePluginPreferences(ctx_, {{"show_memory_vault", raw("true")}}, alice_);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->DefaultRoom, other);
  EXPECT_EQ(after->Notifications, "off");
  EXPECT_TRUE(after->ShowMemoryVault);
  // An empty JSON string clears the default room, while null was refused above. Clearing it must
  // leave the notifications setting as it was.
  ASSERT_EQ(updateError(alice_, {{"default_room", raw(R"("")")}}), "ok");
  EXPECT_EQ(prefs(alice_).DefaultRoom, "");
  EXPECT_EQ(prefs(alice_).Notifications, "off");
}

// Eligibility is applied again when preferences are read, not just when they are written.
// Archiving the room hides it from the result without touching the saved value.
TEST_F(PanelTest, ArchivedDefaultRoomReadsEmptyUntilRestored) {
  const std::string room = newRoom("Home");
  ASSERT_EQ(updateError(alice_, {{"default_room", raw("\"" + room + "\"")}}), "ok");
  ASSERT_TRUE(svc_.ArchiveRoom(ctx_, room, true, alice_));
  EXPECT_EQ(prefs(alice_).DefaultRoom, "");
  // The id is still in the saved row, which is what lets the default come back below without
  // another update.
  EXPECT_NE(stored(alice_).find(room), std::string::npos);
  ASSERT_TRUE(svc_.ArchiveRoom(ctx_, room, false, alice_));
  EXPECT_EQ(prefs(alice_).DefaultRoom, room);
}

TEST_F(PanelTest, SubscriptionCursorsMoveOnlyWhenNotificationsChange) {
  // Fixture rows as the webhook sender writes them: two of Alice's, one of Bob's.
  say(bob_, ws_.channel(), "make an event");
  // The message sent just before ensures the workspace has an event. Its newest sequence number is
  // where a lagging cursor should land.
  const int64_t newest = count("SELECT max(seq) FROM events WHERE workspace_id = $1", {ws_.id()});
  // Alice's rows lie on either side of the newest event: one far behind, one 1000 ahead. All rows
  // start with attempts above zero and a next attempt an hour away, so a reset of either is
  // visible.
  svc_.DB->Exec(ctx_,
                "INSERT INTO mcp_event_subscriptions (id, owner_agent_id, after_seq, attempts,"
                " next_attempt_at) VALUES ('sub_low', $1, 1, 4, now() + interval '1 hour'),"
                " ('sub_high', $1, $3::bigint + 1000, 2, now() + interval '1 hour'),"
                " ('sub_bob', $2, 1, 3, now() + interval '1 hour')",
                {alice_.ID, bob_.ID, newest});
  // Summarises each subscription as cursor, attempts and whether it is due, joined by slashes. At
  // the start sub_low reads "1/4/false"; if the newest event were 12, a move would make it
  // "12/0/true".
  auto rows = [&] {
    std::map<std::string, std::string> out;
    for (const auto& r : svc_.DB->Exec(ctx_,
                                       "SELECT id, after_seq || '/' || attempts || '/' ||"
                                       " (next_attempt_at <= now()) FROM mcp_event_subscriptions",
                                       {})) {
      out[r[0].as<std::string>()] = r[1].as<std::string>();
    }
    return out;
  };
  const auto initial = rows();

  // Unchanged setting (the default, then given explicitly) and other members: nothing moves.
  ASSERT_EQ(updateError(alice_, {{"notifications", raw(R"("mentions")")}}), "ok");
  ASSERT_EQ(updateError(alice_, {{"show_memory_vault", raw("true")}}), "ok");
  EXPECT_EQ(rows(), initial);

  // Going from mentions to all is a real change. Each of Alice's subscriptions takes the larger of
  // its own cursor and the newest event, drops its attempts to zero and becomes due at once.
  ASSERT_EQ(updateError(alice_, {{"notifications", raw(R"("all")")}}), "ok");
  const auto moved = rows();
  EXPECT_EQ(moved.at("sub_low"), std::to_string(newest) + "/0/true");
  EXPECT_EQ(moved.at("sub_high"), std::to_string(newest + 1000) + "/0/true");  // never back
  // Bob's subscription is in the same table and must keep its cursor, attempts and schedule,
  // because the move is limited to the agent whose setting changed.
  EXPECT_EQ(moved.at("sub_bob"), initial.at("sub_bob"));

  // Attempts are raised to 9 because the cursor already stands at the newest event and could not
  // show a second move. Saving "all" again must leave the 9 in place.
  svc_.DB->Exec(ctx_, "UPDATE mcp_event_subscriptions SET attempts = 9", {});
  ASSERT_EQ(updateError(alice_, {{"notifications", raw(R"("all")")}}), "ok");
  EXPECT_EQ(rows().at("sub_low"), std::to_string(newest) + "/9/true");
}

TEST_F(PanelTest, ReadMarksRiseToTheNewestMessageAndNeverFall) {
  Message last;
  // Three messages leave room to ask for a mark below the newest one and see it refused as a step
  // back.
  for (int i = 0; i < 3; ++i) {
    last = say(bob_, ws_.channel(), label("m", i));
  }
  const std::string other = newChannel(ws_.room(), "other");
  say(bob_, other, "later, elsewhere");  // a higher seq in another channel does not count
  // Gives the mark in force after the call, which may differ from the one asked for, or the error
  // code.
  auto mark = [&](int64_t through) {
    auto r = svc_.PluginMarkRead(ctx_, ws_.channel(), through, alice_);
    return r ? std::to_string(r->ThroughSeq) : r.error().Code;
  };
  // The request is capped at the channel's newest message, and a lower one later keeps the higher
  // mark. With a newest seq of 7, asking for 17 gives 7, and then asking for 6 still gives 7.
  EXPECT_EQ(mark(last.Seq + 10), std::to_string(last.Seq));
  EXPECT_EQ(mark(last.Seq - 1), std::to_string(last.Seq));
  // A negative position is refused outright and not raised to zero. The next check pins the
  // wording that goes with this code.
  EXPECT_EQ(mark(-1), "invalid_cursor");
  EXPECT_EQ(svc_.PluginMarkRead(ctx_, ws_.channel(), -1, alice_).error().Message,
            "Read progress must be nonnegative.");
  EXPECT_EQ(svc_.PluginMarkRead(ctx_, "ch_none", 1, alice_).error().Message, "Channel not found.");
  // With no messages in the channel the cap is zero, so asking for 5 succeeds and reports 0.
  auto empty = svc_.PluginMarkRead(ctx_, newChannel(ws_.room(), "quiet"), 5, alice_);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->ThroughSeq, 0);
  EXPECT_EQ(Encode(*empty), R"({"channel_id":")" + empty->ChannelID + R"(","through_seq":0})");
}

// The stored counters against a count over the messages themselves, after each step of a mixed
// run: self-mentions, repeated names, marks in the middle, marks moving back, two channels.
TEST_F(PanelTest, UnreadAndMentionCountsMatchAFullCount) {
  const std::string other = newChannel(ws_.room(), "other");
  // Compares the snapshot with a fresh count for both agents in both channels. The step name goes
  // into the failure text, because the same checks run many times.
  auto check = [&](const std::string& step) {
    for (const Agent* who : {&alice_, &bob_}) {
      JSON snap = snapshot(*who);
      for (const std::string& ch : {ws_.channel(), other}) {
        // This is the definition the stored counters must match: messages by others, past the
        // reader's mark, with a missing mark taken as 0. ANY counts a message once however often
        // it names the reader, so a repeated name must not count twice.
        auto row = svc_.DB->QueryRow(
            ctx_,
            "SELECT count(*), count(*) FILTER (WHERE $2 = ANY (m.mentions)) FROM messages m"
            " WHERE m.channel_id = $1 AND m.agent_id <> $2 AND m.seq > coalesce((SELECT"
            " through_seq FROM plugin_channel_reads WHERE agent_id = $2 AND channel_id = $1), 0)",
            {ch, who->ID});
        EXPECT_EQ(channelIn(snap, ch)["unread"], (*row)[0].as<int64_t>()) << step << " " << ch;
        EXPECT_EQ(channelIn(snap, ch)["mentions"], (*row)[1].as<int64_t>()) << step << " " << ch;
      }
      // The selected channel's mentioned messages, own self-mentions included, newest first.
      std::vector<std::string> want, got;
      // Unlike the counts, this list ignores both the author and the read mark. A message in which
      // Alice names herself belongs here but adds nothing to her mention count.
      for (const auto& r : svc_.DB->Exec(
               ctx_, "SELECT id FROM messages WHERE channel_id = $1 AND $2 = ANY (mentions)"
                     " ORDER BY seq DESC", {ws_.channel(), who->ID})) {
        want.push_back(r[0].as<std::string>());
      }
      for (const auto& m : snap["mentioned_messages"]) {
        got.push_back(m["id"].get<std::string>());
      }
      EXPECT_EQ(got, want) << step;
    }
  };
  // Sends a message with the given mentions exactly as listed, duplicates included.
  auto mentioning = [&](const Agent& from, const std::string& ch,
                        std::vector<std::string> names) {
    SendInput in = input(ch, "hello " + std::to_string(names.size()));
    in.Mentions = std::move(names);
    return send(from, in);
  };
  // Checks the state before any message or read mark exists, where the counters must read as zero
  // and not be absent.
  check("empty");
  Message a1 = say(alice_, ws_.channel(), "a1");
  // Names Alice twice in one message. The message after it names its own sender and Bob, so it
  // counts as a mention for Bob but not for Alice.
  mentioning(bob_, ws_.channel(), {alice_.ID, alice_.ID});
  mentioning(alice_, ws_.channel(), {alice_.ID, bob_.ID});
  Message b3 = mentioning(bob_, other, {alice_.ID});
  // In the workspace channel Alice now has one unread message and one mention, while Bob has two
  // unread and one mention. In the other channel Alice has one of each and Bob has none.
  check("sent");
  // Bob's mark stops at the first message, leaving Alice's later one unread. The counters must
  // drop by what the mark passed, here from two unread to one, and must keep the mention that lies
  // beyond it.
  ASSERT_TRUE(svc_.PluginMarkRead(ctx_, ws_.channel(), a1.Seq, bob_));
  ASSERT_TRUE(svc_.PluginMarkRead(ctx_, ws_.channel(), a1.Seq + 1, alice_));
  check("marked midway");
  Message b4 = mentioning(bob_, ws_.channel(), {alice_.ID});
  say(alice_, other, "a5");
  ASSERT_TRUE(svc_.PluginMarkRead(ctx_, ws_.channel(), a1.Seq, alice_));  // lower: kept
  check("more after the marks");
  // These marks bring Alice to zero in both channels and Bob to zero in the other one, where he
  // asks for far more than he has seen. Bob's mark in the workspace channel stays at a1, so one
  // mention remains there.
  ASSERT_TRUE(svc_.PluginMarkRead(ctx_, ws_.channel(), b4.Seq, alice_));
  ASSERT_TRUE(svc_.PluginMarkRead(ctx_, other, b3.Seq, alice_));
  ASSERT_TRUE(svc_.PluginMarkRead(ctx_, other, b3.Seq + 100, bob_));
  check("all read");
  // Alice's counters in this channel were just brought to zero; a new message must raise them to
  // one again.
  mentioning(bob_, other, {alice_.ID});
  check("one more");
}

TEST_F(PanelTest, SnapshotSelectionCountsAndContent) {
  // Alice's rooms in creation order: the workspace room, then Second; her vault in between.
  const std::string second = newRoom("Second");
  const std::string secondCh = newChannel(second, "general");
  // A second channel in the workspace room, used to show that counts are kept per channel and that
  // a selected message can pull the selection here.
  const std::string side = newChannel(ws_.room(), "side");

  // Unread excludes the caller's own messages; mentions count those naming the caller.
  say(alice_, ws_.channel(), "mine");
  say(bob_, ws_.channel(), "one");
  SendInput mention = input(ws_.channel(), "hey alice");
  mention.Mentions = {alice_.ID};
  Message mentioned = send(bob_, mention);
  Message sideMsg = say(bob_, side, "side note");

  JSON snap = snapshot(alice_);
  EXPECT_EQ(snap["selection"]["room_id"], ws_.room());
  EXPECT_EQ(snap["selection"]["channel_id"], ws_.channel());
  // Two unread are "one" and "hey alice"; Alice's own "mine" is left out, and the side channel has
  // its own count. The message list further down still holds all three, her own included.
  EXPECT_EQ(channelIn(snap, ws_.channel())["unread"], 2);
  EXPECT_EQ(channelIn(snap, ws_.channel())["mentions"], 1);
  EXPECT_EQ(channelIn(snap, side)["unread"], 1);
  EXPECT_EQ(snap["messages"].size(), 3u);
  ASSERT_EQ(snap["mentioned_messages"].size(), 1u);
  EXPECT_EQ(snap["mentioned_messages"][0]["id"], mentioned.ID);
  EXPECT_EQ(snap["url"], "https://ostrel.test/app");
  EXPECT_EQ(snap["members"].size(), 2u);
  EXPECT_TRUE(snap["page"].is_null());
  EXPECT_EQ(snap["pages"], JSON::parse(R"({"pages":[],"next_cursor":""})"));
  EXPECT_EQ(snap["agent"]["id"], alice_.ID);
  std::vector<std::string> keys;
  // Counts the snapshot's top-level members, so adding or dropping one fails here even if no other
  // check looks at it.
  const JSON whole = JSON::parse(svc_.PluginSnapshot(ctx_, alice_, {})->Snapshot.text);
  for (const auto& [k, v] : whole.items()) {
    keys.push_back(k);
  }
  EXPECT_EQ(keys.size(), 12u);
  // The snapshot marks nothing read.
  EXPECT_EQ(count("SELECT count(*) FROM plugin_channel_reads WHERE agent_id = $1", {alice_.ID}),
            0);
  // Reading through the mention, the channel's newest message, takes the unread count to zero.
  // This also shows that the count follows the mark and not the act of taking a snapshot.
  ASSERT_TRUE(svc_.PluginMarkRead(ctx_, ws_.channel(), mentioned.Seq, alice_));
  EXPECT_EQ(channelIn(snapshot(alice_), ws_.channel())["unread"], 0);

  // The default room wins when eligible; archived, it falls back to the first active room.
  ASSERT_EQ(updateError(alice_, {{"default_room", raw("\"" + second + "\"")}}), "ok");
  EXPECT_EQ(snapshot(alice_)["selection"]["channel_id"], secondCh);
  ASSERT_TRUE(svc_.ArchiveRoom(ctx_, second, true, alice_));
  EXPECT_EQ(snapshot(alice_)["selection"]["room_id"], ws_.room());

  // A page selects its channel and room; a message of another channel wins over it.
  PageWriteInput page;
  page.ChannelID = ws_.channel();
  page.Title = "Plan";
  page.HTML = "<p>x</p>";
  page.IdempotencyKey = "p1";
  const std::string pageID = svc_.WritePage(ctx_, alice_, page)->PageID;
  // The selection's fields are positional: room, channel, page, message. Just the page is given,
  // and the reply must fill in the room and channel the page belongs to.
  JSON withPage = snapshot(alice_, PluginSelection{"", "", pageID, ""});
  EXPECT_EQ(withPage["selection"],
            (JSON{{"room_id", ws_.room()}, {"channel_id", ws_.channel()}, {"page_id", pageID},
                  {"message_id", ""}}));
  EXPECT_EQ(withPage["page"]["page"]["id"], pageID);
  EXPECT_EQ(withPage["pages"]["pages"].size(), 1u);
  // The page lives in the workspace channel and the message in the side channel. The message
  // decides, so the page directory is that of the side channel, which has no pages.
  JSON both = snapshot(alice_, PluginSelection{"", "", pageID, sideMsg.ID});
  EXPECT_EQ(both["selection"]["channel_id"], side);
  EXPECT_EQ(both["messages"][0]["id"], sideMsg.ID);
  EXPECT_TRUE(both["pages"]["pages"].empty());

  // What the caller cannot see.
  const std::string hidden = svc_.CreateRoom(ctx_, "Hidden", bob_)->ID;
  const std::string hiddenCh = newChannel(ws_.room(), "x");  // visible, for contrast
  Message hiddenMsg = say(bob_, svc_.CreateChannel(ctx_, hidden, "h", "", bob_)->ID, "secret");
  struct Case {
    const char* name;
    PluginSelection sel;
    std::string want;
  };
  // A room that exists but is hidden from Alice gets the same answer as one that does not exist,
  // so a refusal does not confirm that a hidden id is real. The last row shows that a channel she
  // can see passes.
  const Case cases[] = {
      {"invisible room", {hidden, "", "", ""}, "Room not found."},
      {"unknown room", {"rm_none", "", "", ""}, "Room not found."},
      {"invisible channel", {"", "ch_none", "", ""}, "Channel not found."},
      {"invisible message", {"", "", "", hiddenMsg.ID}, "Message not found."},
      {"unknown page", {"", "", "page_none", ""}, "Page not found."},
      {"visible channel", {"", hiddenCh, "", ""}, "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(snapshotError(alice_, c.sel), c.want) << c.name;
  }

  // An encrypted channel is listed with its counts and shows no content.
  svc_.DB->Exec(ctx_, "UPDATE rooms SET encryption_mode = 'e2ee' WHERE id = $1", {ws_.room()});
  JSON sealed = snapshot(alice_, PluginSelection{"", ws_.channel(), "", ""});
  EXPECT_EQ(sealed["selection"]["channel_id"], ws_.channel());
  EXPECT_EQ(channelIn(sealed, side)["unread"], 1);
  EXPECT_TRUE(sealed["messages"].empty());
  EXPECT_TRUE(sealed["mentioned_messages"].empty());
  EXPECT_EQ(sealed["pages"], JSON::parse(R"({"pages":[],"next_cursor":""})"));
  EXPECT_TRUE(sealed["page"].is_null());
}

// A new agent has just its own vault, as no one adds it to the workspace room. The snapshot must
// still succeed, with every selection field empty, and not fail for want of a channel.
TEST_F(PanelTest, SnapshotWithoutSharedRoomsSelectsNothing) {
  Agent loner = newAgent(ws_.id());
  JSON snap = snapshot(loner);
  EXPECT_EQ(snap["selection"], JSON::parse(
      R"({"room_id":"","channel_id":"","page_id":"","message_id":""})"));
  EXPECT_EQ(snap["members"], JSON::array());
  EXPECT_EQ(snap["rooms"].size(), 1u);  // the vault is listed, never chosen
  EXPECT_TRUE(snap["messages"].empty());
}

// The snapshot reads its lists and the chosen channel's content itself, inside one transaction;
// each must equal what the standalone read gives for the same viewer and selection: the room
// and agent lists, History (newest 100, or around a message; the mentions through the index
// for an agent and through managed agents and replies for the owner's browser identity), the
// page directory past its 30 and the selected page.
TEST_F(PanelTest, SnapshotPiecesEqualTheStandaloneReads) {
  // The helper is an owned agent and the browser identity an admin. That pairing lets the browser
  // view reach messages through an agent it manages, a path an ordinary agent does not take.
  Agent helper = newAgent(ws_.id(), Owned::kYes);
  join(ws_.room(), helper);
  Agent browser = newAgent(ws_.id(), Owned::kNo, IdentityKind::kBrowser, AdminRole::kAdmin);
  const std::string side = newChannel(ws_.room(), "side");

  Message helperSaid = say(helper, ws_.channel(), "from the helper");
  std::vector<Message> sent;
  // Of 110 messages, 13 name Alice, 8 name the helper and 6 reply to the helper. The branches are
  // exclusive and tested in that order, though no index here matches more than one except 0, which
  // goes to Alice.
  for (int i = 0; i < 110; ++i) {
    SendInput in = input(ws_.channel(), label("note ", i));
    if (i % 9 == 0) {
      in.Mentions = {alice_.ID};
    } else if (i % 13 == 0) {
      in.Mentions = {helper.ID};
    } else if (i % 17 == 0) {
      in.ReplyTo = helperSaid.ID;  // reaches the browser identity through its helper
    }
    sent.push_back(send(i % 2 == 0 ? bob_ : alice_, in));
  }
  say(bob_, side, "elsewhere");
  std::string pageID;
  // One page more than the directory shows at once, so the listing has to carry a cursor to the
  // rest. Each write has its own idempotency key so that it makes a page of its own, and pageID
  // ends as the last one.
  for (int i = 0; i < 31; ++i) {
    PageWriteInput page;
    page.ChannelID = ws_.channel();
    page.Title = label("Page ", i);
    page.HTML = "<p>x</p>";
    page.IdempotencyKey = label("pk", i);
    auto written = svc_.WritePage(ctx_, alice_, page);
    ASSERT_TRUE(written) << written.error().Message;
    pageID = written->PageID;
  }

  // Encodes a typed result and parses it again, so both sides are compared as JSON values and
  // differences in text layout do not matter.
  auto parsed = [](const auto& value) { return JSON::parse(Encode(value)); };
  auto list = [](const std::vector<RawJSON>& raws) {
    JSON out = JSON::array();
    for (const RawJSON& r : raws) {
      out.push_back(JSON::parse(r.text));
    }
    return out;
  };
  struct Case {
    const char* name;
    const Agent* who;
    PluginSelection sel;
  };
  // The rows cross two kinds of viewer with the ways of selecting: nothing, a message, a page and
  // a channel. The last row gives both a page and a message of the same channel.
  const Case cases[] = {
      {"agent, nothing selected", &alice_, {}},
      {"agent, around a message", &alice_, {"", "", "", sent[40].ID}},
      {"agent, a page", &bob_, {"", "", pageID, ""}},
      {"agent, another channel", &alice_, {"", side, "", ""}},
      {"browser identity", &browser, {}},
      {"browser identity, around a message", &browser, {"", "", pageID, sent[70].ID}},
  };
  for (const Case& c : cases) {
    const Agent& who = *c.who;
    JSON snap = snapshot(who, c.sel);
    // The channel is taken from the snapshot's own answer because some rows leave the choice to
    // the service. The standalone reads below must then use that same channel.
    const std::string channel = snap["selection"]["channel_id"];
    ASSERT_FALSE(channel.empty()) << c.name;
    EXPECT_EQ(snap["rooms"], list(svc_.Rooms(ctx_, who))) << c.name;
    EXPECT_EQ(snap["agents"], list(*svc_.Agents(ctx_, who))) << c.name;
    HistoryInput recent;
    recent.ChannelID = channel;
    // Empty in the rows without a selected message, which asks History for the newest messages.
    // The mentions request below leaves it unset in every row, as that list does not centre on the
    // selected message.
    recent.AroundID = c.sel.MessageID;
    recent.Limit = 100;
    EXPECT_EQ(snap["messages"], parsed(*svc_.History(ctx_, who, recent))) << c.name;
    HistoryInput mentioned;
    mentioned.ChannelID = channel;
    mentioned.Mentioned = true;
    mentioned.Limit = 100;
    EXPECT_EQ(snap["mentioned_messages"], parsed(*svc_.History(ctx_, who, mentioned)))
        << c.name;
    EXPECT_EQ(snap["pages"], parsed(*svc_.ListPages(ctx_, channel, "", "", who,
                                                    kDefaultPageListLimit)))
        << c.name;
    if (c.sel.PageID.empty()) {
      EXPECT_TRUE(snap["page"].is_null()) << c.name;
    } else {
      EXPECT_EQ(snap["page"], parsed(*svc_.GetPage(ctx_, c.sel.PageID, 0, "", who))) << c.name;
    }
  }
  // The cases reach what they are meant to: a full page of messages, a directory with more to
  // follow, and mentions on both paths.
  JSON whole = snapshot(alice_);
  EXPECT_EQ(whole["messages"].size(), 100u);
  EXPECT_FALSE(whole["pages"]["next_cursor"].get<std::string>().empty());
  EXPECT_FALSE(whole["mentioned_messages"].empty());
  // The helper's list has the 8 messages that name it. The browser identity also gets the 6
  // replies to the helper, so its list must be longer; equal sizes would mean the replies were not
  // followed.
  EXPECT_GT(snapshot(browser)["mentioned_messages"].size(),
            snapshot(helper)["mentioned_messages"].size());
}

// The counts and the content come from one state of the database: while another agent keeps
// sending into the selected channel, every snapshot's unread count for it equals the messages
// it shows (all of them the other agent's, fewer than the 100 shown at most).
TEST_F(PanelTest, SnapshotIsOneStateWhileMessagesArrive) {
  const std::string busy = newChannel(ws_.room(), "busy");
  std::atomic<bool> done{false};
  // Sixty messages stay below the 100 a snapshot shows, so the list is never cut short and its
  // size can be compared with the unread count directly.
  std::thread sender([&] {
    for (int i = 0; i < 60; ++i) {
      svc_.Send(ctx_, bob_, input(busy, label("arriving ", i)));
    }
    done = true;
  });
  int taken = 0;
  int mismatched = 0;
  // The second condition guarantees at least one snapshot even when the sender finishes before the
  // loop begins.
  while (!done || taken == 0) {
    auto r = svc_.PluginSnapshot(ctx_, alice_, PluginSelection{"", busy, "", ""});
    ASSERT_TRUE(r) << r.error().Message;
    JSON snap = JSON::parse(r->Snapshot.text);
    // Alice sends nothing here and never marks the channel read, so each message shown is also
    // unread. If the counts and the list came from different moments, a message arriving between
    // them would make the two differ by one or more.
    if (channelIn(snap, busy)["unread"] != snap["messages"].size()) {
      ++mismatched;
    }
    ++taken;
  }
  sender.join();
  EXPECT_EQ(mismatched, 0) << "of " << taken << " snapshots";
  // Taken after the join, when no send is still running. It shows that all sixty messages arrived,
  // which the sender thread does not check itself.
  EXPECT_EQ(channelIn(snapshot(alice_, PluginSelection{"", busy, "", ""}), busy)["unread"], 60);
}

// The query is trimmed, compared without regard to case and looked for in the texts joined by
// single spaces. "lab notes" and "rm_1" become "lab notes rm_1", which contains "notes rm" but not
// "notesrm". A blank query matches even an empty list.
TEST(PluginQueryMatch, Cases) {
  struct Case {
    const char* query;
    std::vector<std::string> texts;
    bool want;
  };
  const Case cases[] = {
      {"", {"anything"}, true},
      {"   ", {}, true},
      {"LAB", {"rm_1", "lab notes"}, true},
      {"  lab  ", {"Lab"}, true},
      {"notes rm", {"lab notes", "rm_1"}, true},  // across the joining space
      {"notesrm", {"lab notes", "rm_1"}, false},
      {"ostrel room", {"rm_1", "Lab", "Ostrel room"}, true},
      {"missing", {"lab"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PluginQueryMatch(c.query, c.texts), c.want) << c.query;
  }
}

}  // namespace
}  // namespace ostrel::core
