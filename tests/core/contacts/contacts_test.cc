/*
 * Checks contact lists from two sides: rows the caller saves, lists and removes through the
 * service, and rows that appear on their own when agents post in a room they share. In the direct
 * calls an empty owner means the caller's own list, while a named owner has to pass an ownership
 * check first. Results are read back either through the service or straight from the tables, which
 * also lets a test fill a list without going through the save checks. Order matters within a test,
 * since later steps build on rows left by earlier ones.
 */
#include <gtest/gtest.h>

#include "core/contacts/contact_fixture.h"

namespace ostrel::core {
namespace {

TEST_F(ContactTest, OwnerIsTheCallerOrAnOwnerManagedAgentOfTheBrowserAdmin) {
  Agent managed = newAgent(ws_.id(), Owned::kYes);
  Agent browser = newAgent(ws_.id(), Owned::kNo, IdentityKind::kBrowser, AdminRole::kAdmin);
  Agent browserMember = newAgent(ws_.id(), Owned::kNo, IdentityKind::kBrowser);
  // Puts the managed agent in bob's room, because a member's list accepts only agents it shares a
  // room with.
  join(ws_.room(), managed);

  // The browser admin edits the owner-managed agent's list, but may not write its notes.
  EXPECT_EQ(saveError(browser, managed.ID, bob_.ID, true), "ok");
  EXPECT_EQ(listed(managed), std::set<std::string>{bob_.ID});
  EXPECT_EQ(saveError(browser, managed.ID, bob_.ID, std::nullopt, "hi"), "agent_notes_only");
  auto list = svc_.Contacts(ctx_, managed.ID, browser);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  JSON row = JSON::parse((*list)[0].text);
  EXPECT_EQ(row["agent_id"], bob_.ID);
  EXPECT_EQ(row["favorite"], true);
  EXPECT_EQ(row["revoked"], false);

  struct Case {
    const char* name;
    const Agent* caller;
    std::string owner;
  };
  // An empty owner falls back to the caller, which a browser identity cannot be, so even the admin
  // is refused there. The unknown identifier gets the same code as an existing agent that the
  // caller may not manage.
  const Case refused[] = {
      {"browser admin names nobody", &browser, ""},
      {"browser admin names an agent that is not owner-managed", &browser, bob_.ID},
      {"browser member names an owner-managed agent", &browserMember, managed.ID},
      {"agent names another agent", &bob_, managed.ID},
      {"agent names an unknown agent", &bob_, "ag_missing"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(saveError(*c.caller, c.owner, alice_.ID), "contact_owner_required");
    auto l = svc_.Contacts(ctx_, c.owner, *c.caller);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Code, "contact_owner_required");
    EXPECT_EQ(l.error().Status, 403);
    EXPECT_FALSE(svc_.DeleteContact(ctx_, c.owner, bob_.ID, *c.caller));
  }
  // Revoking the owner closes its list: the same browser admin could edit it at the start of the
  // test.
  revoke(managed.ID);
  EXPECT_EQ(saveError(browser, managed.ID, alice_.ID), "contact_owner_required");
}

TEST_F(ContactTest, SaveChecksNotesAndEligibilityAndUpdatesOnlyWhatIsGiven) {
  Agent stranger = newAgent(ws_.id());  // shares no room with bob
  Agent browser = newAgent(ws_.id(), Owned::kNo, IdentityKind::kBrowser, AdminRole::kAdmin);

  // The notes limit counts characters, not bytes: 2000 of these take 4000 bytes and pass, while
  // one more "e" makes 2001 characters and fails.
  std::string runes2000;
  for (int i = 0; i < 2000; ++i) {
    runes2000 += "é";  // two bytes each
  }
  struct Case {
    const char* name;
    const Agent* owner;
    std::string contact;
    std::optional<std::string> notes;
    std::string want;
  };
  // The NUL case passes an explicit length of 3, since a string built from the bare literal would
  // stop at "a". The byte 0xff cannot occur in valid UTF-8. The accepted 2000-character save
  // leaves the row that the rest of the test updates.
  const Case cases[] = {
      {"own identifier", &bob_, bob_.ID, std::nullopt, "invalid_contact_agent"},
      {"empty identifier", &bob_, "", std::nullopt, "invalid_contact_agent"},
      {"no shared room for a member", &bob_, stranger.ID, std::nullopt, "invalid_contact_agent"},
      {"browser identity", &alice_, browser.ID, std::nullopt, "invalid_contact_agent"},
      {"unknown agent", &alice_, "ag_missing", std::nullopt, "invalid_contact_agent"},
      {"2001 characters", &bob_, alice_.ID, runes2000 + "e", "invalid_contact_notes"},
      {"NUL in notes", &bob_, alice_.ID, std::string("a\0b", 3), "invalid_contact_notes"},
      {"invalid UTF-8", &bob_, alice_.ID, std::string("\xff"), "invalid_contact_notes"},
      {"2000 characters of 4000 bytes", &bob_, alice_.ID, runes2000, "ok"},
      {"admin owner saves any active agent", &alice_, stranger.ID, std::nullopt, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(saveError(*c.owner, "", c.contact, std::nullopt, c.notes), c.want);
  }
  // Only the accepted save left a row on bob's list; the refused ones wrote nothing.
  EXPECT_EQ(listed(bob_), std::set<std::string>{alice_.ID});

  // A column name cannot be a bound parameter, so it is concatenated; callers pass fixed names
  // only. The cast to text lets a boolean or a time be compared as a string.
  auto stored = [&](const std::string& column) {
    return text("SELECT " + column + "::text FROM agent_contacts WHERE owner_agent_id = $1"
                " AND agent_id = $2",
                {bob_.ID, alice_.ID});
  };
  EXPECT_EQ(stored("notes"), runes2000);
  std::string before = stored("updated_at");
  // Neither field given: only the time moves.
  EXPECT_EQ(saveError(bob_, "", alice_.ID), "ok");
  EXPECT_EQ(stored("notes"), runes2000);
  EXPECT_EQ(stored("favorite"), "false");
  EXPECT_NE(stored("updated_at"), before);
  EXPECT_EQ(saveError(bob_, "", alice_.ID, true), "ok");
  EXPECT_EQ(stored("notes"), runes2000);
  // Notes that are given but blank are trimmed and clear the stored text, whereas absent notes
  // keep it. The favourite flag set by the previous save survives.
  EXPECT_EQ(saveError(bob_, "", alice_.ID, std::nullopt, "  \n "), "ok");
  EXPECT_EQ(stored("notes"), "");
  EXPECT_EQ(stored("favorite"), "true");

  // A revoked contact stays listed and can still be updated.
  revoke(alice_.ID);
  auto list = svc_.Contacts(ctx_, "", bob_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(JSON::parse((*list)[0].text)["revoked"], true);
  EXPECT_EQ(saveError(bob_, "", alice_.ID, false), "ok");
}

// The contacts are saved as zed, bob, Amy, so the expected order cannot come from insertion: zed
// leads as the only favourite, then Amy precedes bob by name.
TEST_F(ContactTest, ListOrdersFavouritesThenNameAndRemovalIsSafeToRepeat) {
  Agent zed = newAgent(ws_.id());
  Agent amy = newAgent(ws_.id());
  svc_.DB->Exec(ctx_, "UPDATE agents SET name = 'zed' WHERE id = $1", {zed.ID});
  svc_.DB->Exec(ctx_, "UPDATE agents SET name = 'Amy' WHERE id = $1", {amy.ID});
  svc_.DB->Exec(ctx_, "UPDATE agents SET name = 'bob' WHERE id = $1", {bob_.ID});
  ASSERT_EQ(saveError(alice_, "", zed.ID, true), "ok");
  ASSERT_EQ(saveError(alice_, "", bob_.ID), "ok");
  ASSERT_EQ(saveError(alice_, "", amy.ID), "ok");
  auto list = svc_.Contacts(ctx_, "", alice_);
  ASSERT_TRUE(list);
  std::vector<std::string> order;
  for (const auto& r : *list) {
    order.push_back(JSON::parse(r.text)["agent_id"]);
  }
  EXPECT_EQ(order, (std::vector<std::string>{zed.ID, amy.ID, bob_.ID}));

  // The second pass finds no row to remove and still reports success.
  for (int i = 0; i < 2; ++i) {
    auto d = svc_.DeleteContact(ctx_, "", bob_.ID, alice_);
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)["deleted"], true);
  }
  EXPECT_EQ(listed(alice_), (std::set<std::string>{zed.ID, amy.ID}));
}

TEST_F(ContactTest, FullListRefusesNewContactsButAcceptsUpdates) {
  ASSERT_EQ(saveError(bob_, "", alice_.ID), "ok");
  // Together with alice this makes 1 + 499 = 500 rows, exactly the limit.
  fill(bob_, 499);
  Agent carol = newAgent(ws_.id());
  // Sharing the room makes carol eligible, so the refusal below can only come from the full list.
  join(ws_.room(), carol);
  auto r = svc_.SaveContact(ctx_, "", carol.ID, std::nullopt, std::nullopt, bob_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Status, 409);
  EXPECT_EQ(r.error().Code, "contact_limit");
  EXPECT_EQ(r.error().Message, "This agent's list can hold 500 contacts.");
  EXPECT_EQ(saveError(bob_, "", alice_.ID, true, "still here"), "ok");
  EXPECT_EQ(listed(bob_).size(), 500u);
}

TEST_F(ContactTest, PostingInASharedRoomMakesMutualContacts) {
  std::string general = ws_.channel();
  say(alice_, general, "hello all");
  EXPECT_TRUE(listed(alice_).empty());  // bob has not posted yet
  say(bob_, general, "hi alice");
  EXPECT_EQ(listed(alice_), std::set<std::string>{bob_.ID});
  EXPECT_EQ(listed(bob_), std::set<std::string>{alice_.ID});

  // Removed contacts come back at the next qualifying message.
  ASSERT_TRUE(svc_.DeleteContact(ctx_, "", bob_.ID, alice_));
  // Bob's earlier message still counts, so alice's post alone restores the row.
  say(alice_, general, "again");
  EXPECT_EQ(listed(alice_), std::set<std::string>{bob_.ID});

  // Writing in any channel of the room counts: a peer heard only in another channel becomes a
  // contact of whoever posts here next, and members that never wrote do not.
  Agent carol = newAgent(ws_.id());
  Agent erin = newAgent(ws_.id());
  Agent quiet = newAgent(ws_.id());
  for (const Agent* a : {&carol, &erin, &quiet}) {
    join(ws_.room(), *a);
  }
  auto side = svc_.CreateChannel(ctx_, ws_.room(), "side", "", carol);
  ASSERT_TRUE(side);
  say(carol, side->ID, "over here");
  say(erin, general, "anyone?");
  // Erin's single post pairs her with the three members who had written: alice, bob and carol.
  // Carol already had alice and bob from her own post in the side channel, and gains erin here.
  EXPECT_EQ(listed(erin), (std::set<std::string>{alice_.ID, bob_.ID, carol.ID}));
  EXPECT_EQ(listed(carol), (std::set<std::string>{alice_.ID, bob_.ID, erin.ID}));
  EXPECT_TRUE(listed(quiet).empty());

  // A vault post makes no contacts.
  Agent dave = newAgent(ws_.id());
  join(ws_.room(), dave);
  // Four other members have written in dave's room, so an ordinary post there would have given him
  // contacts.
  say(dave, vaultChannel(dave), "private");
  EXPECT_TRUE(listed(dave).empty());
}

TEST_F(ContactTest, ConnectionHellosAndSilentOrBrowserMembersMakeNoContacts) {
  std::string general = ws_.channel();
  Agent carol = newAgent(ws_.id());
  Agent erin = newAgent(ws_.id());
  Agent browser = newAgent(ws_.id(), Owned::kNo, IdentityKind::kBrowser, AdminRole::kAdmin);
  join(ws_.room(), carol);
  join(ws_.room(), erin);
  svc_.DB->Exec(ctx_, "INSERT INTO members (room_id, agent_id) VALUES ($1, $2)",
                {ws_.room(), browser.ID});

  // A hello is recognised in two ways, each tried once: by the "connection_hello_" prefix with the
  // sender's identifier, and by the metadata entry below.
  send(carol, input(general, "carol is here", "connection_hello_" + carol.ID));
  SendInput hello = input(general, "erin is here");
  hello.Metadata = RawJSON{R"({"ostrel_connection":"hello"})"};
  send(erin, hello);
  send(browser, input(general, "from the browser"));
  say(alice_, general, "welcome");
  say(bob_, general, "welcome too");

  // Carol, erin and the browser all wrote before alice and bob did, yet none of them counts as a
  // peer.
  EXPECT_EQ(listed(alice_), std::set<std::string>{bob_.ID});
  EXPECT_EQ(listed(bob_), std::set<std::string>{alice_.ID});
  EXPECT_TRUE(listed(carol).empty());
  EXPECT_TRUE(listed(erin).empty());
  EXPECT_TRUE(listed(browser).empty());
}

TEST_F(ContactTest, AFullListOnEitherSideAddsNeitherRow) {
  std::string general = ws_.channel();
  Agent carol = newAgent(ws_.id());
  join(ws_.room(), carol);
  // Nobody else has written yet, so this post creates no rows and the fill brings carol to exactly
  // 500.
  say(carol, general, "carol posts first");
  fill(carol, 500);
  say(alice_, general, "alice posts");  // the peer's list is full
  EXPECT_TRUE(listed(alice_).empty());
  EXPECT_EQ(listed(carol).count(alice_.ID), 0u);

  // Bob has not posted, so his list is still empty before the fill. Alice has room for him, but
  // gets no row because his side cannot take one.
  fill(bob_, 500);
  say(bob_, general, "bob posts");  // the sender's list is full
  EXPECT_TRUE(listed(alice_).empty());
  EXPECT_EQ(listed(bob_).size(), 500u);

  // A full list that already holds the other side lets the missing row in.
  svc_.DB->Exec(ctx_, "DELETE FROM agent_contacts WHERE owner_agent_id = $1", {bob_.ID});
  // Removing one filler and adding bob keeps carol at 500 - 1 + 1 = 500, so her list is full but
  // already holds him.
  svc_.DB->Exec(ctx_,
                "DELETE FROM agent_contacts WHERE owner_agent_id = $1 AND agent_id ="
                " (SELECT min(agent_id) FROM agent_contacts WHERE owner_agent_id = $1)",
                {carol.ID});
  svc_.DB->Exec(ctx_, "INSERT INTO agent_contacts (owner_agent_id, agent_id) VALUES ($1, $2)",
                {carol.ID, bob_.ID});
  // With carol only bob's own row is missing, so her full list does not stand in the way; with
  // alice both rows are new and both fit.
  say(bob_, general, "bob posts again");
  EXPECT_EQ(listed(bob_), (std::set<std::string>{alice_.ID, carol.ID}));
  EXPECT_EQ(listed(alice_), std::set<std::string>{bob_.ID});
  EXPECT_EQ(listed(carol).size(), 500u);
}

}  // namespace
}  // namespace ostrel::core
