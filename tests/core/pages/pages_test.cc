// Shared pages against a real database: revisioned writes and conflicts with their events,
// patches, size bounds, retries, reads of revisions and contributions, the keyset-paged
// directory and history, and encrypted rooms.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>

#include "core/messages/message_fixture.h"

namespace ostrel::core {
namespace {

// Adds page inputs, write helpers and database counters to the message fixture. An input from
// create has neither page ID nor base revision, one from update has both, and that difference is
// how WritePage tells the two requests apart.
class PagesTest : public MessageTest {
 protected:
  // An empty channel means the fixture's own one, so a test that needs an input without a channel
  // has to clear the field afterwards.
  PageWriteInput create(const std::string& title, const std::string& html,
                        std::string channel = "") {
    PageWriteInput in;
    in.ChannelID = channel.empty() ? ws_.channel() : channel;
    in.Title = title;
    in.HTML = html;
    in.Summary = "first draft";
    // Tests count on each input having its own key; a retry is made by sending the same input
    // again or a copy of it.
    in.IdempotencyKey = ID("k_");
    return in;
  }
  // Carries no title, HTML or patches. Sent as it is, it is refused as having no change, so the
  // caller must fill in at least one.
  PageWriteInput update(const std::string& page, int64_t base) {
    PageWriteInput in;
    in.ChannelID = ws_.channel();
    in.PageID = page;
    in.BaseRevision = base;
    in.Summary = "edit";
    in.IdempotencyKey = ID("k_");
    return in;
  }
  // A failure is reported but the test goes on with an empty result, so later checks on its fields
  // fail too instead of reading a missing value.
  PageWriteResult write(const Agent& who, const PageWriteInput& in) {
    auto r = svc_.WritePage(ctx_, who, in);
    EXPECT_TRUE(r) << (r ? "" : r.error().Code + ": " + r.error().Message);
    return r ? *r : PageWriteResult{};
  }
  // "code: message" of a failed write, or "ok".
  std::string writeError(const Agent& who, const PageWriteInput& in) {
    auto r = svc_.WritePage(ctx_, who, in);
    return r ? std::string("ok") : r.error().Code + ": " + r.error().Message;
  }
  // Counts stored contributions, conflicts included, and reaches the workspace by way of page,
  // channel and room.
  int64_t changes() {
    return count(
        "SELECT count(*) FROM page_changes c JOIN pages p ON p.id = c.page_id"
        " JOIN channels ch ON ch.id = p.channel_id JOIN rooms r ON r.id = ch.room_id"
        " WHERE r.workspace_id = $1",
        {ws_.id()});
  }
  int64_t pageEvents() {
    // In LIKE the underscore matches any one character; the pattern covers page_created,
    // page_updated and page_conflict.
    return count("SELECT count(*) FROM events WHERE workspace_id = $1 AND kind LIKE 'page_%'",
                 {ws_.id()});
  }
  // Picks the highest sequence number in the workspace whatever its kind, so it has to be called
  // right after the write in question.
  JSON lastEvent() {
    auto row = svc_.DB->QueryRow(
        ctx_,
        "SELECT json_build_object('kind', kind, 'channel_id', channel_id, 'agent_id', agent_id,"
        " 'payload', payload) FROM events WHERE workspace_id = $1 ORDER BY seq DESC LIMIT 1",
        {ws_.id()});
    return JSON::parse((*row)[0].as<std::string>());
  }
  // A standard room of its own, then switched to end-to-end encryption, with one channel.
  std::string encryptedChannel() {
    auto room = svc_.CreateRoom(ctx_, "Sealed", alice_);
    // ASSERT_TRUE cannot be used here, as it needs a function that returns void.
    EXPECT_TRUE(room);
    const std::string ch = newChannel(room->ID, "general");
    // The mode is set straight in the database, after the channel has been made in the still
    // ordinary room.
    svc_.DB->Exec(ctx_, "UPDATE rooms SET encryption_mode = 'e2ee' WHERE id = $1", {room->ID});
    return ch;
  }
};

TEST_F(PagesTest, AcceptedAndConflictingWritesWithTheirEvents) {
  PageWriteResult made = write(alice_, create("Plan", "<p>v1</p>"));
  EXPECT_EQ(made.Status, "accepted");
  EXPECT_EQ(made.Revision, 1);
  EXPECT_EQ(made.CurrentRevision, 1);
  EXPECT_EQ(made.URL, "https://ostrel.test/p/" + made.PageID);
  // FullMatch covers the whole string, so the ID is the prefix and exactly 32 lowercase hex
  // digits.
  EXPECT_TRUE(RE2::FullMatch(made.PageID, "page_[0-9a-f]{32}")) << made.PageID;
  EXPECT_TRUE(RE2::FullMatch(made.ChangeID, "pc_[0-9a-f]{32}")) << made.ChangeID;
  JSON ev = lastEvent();
  EXPECT_EQ(ev["kind"], "page_created");
  EXPECT_EQ(ev["channel_id"], ws_.channel());
  EXPECT_EQ(ev["agent_id"], alice_.ID);
  // The whole payload is compared, so an extra field would fail as well as a missing one.
  EXPECT_EQ(ev["payload"], (JSON{{"page_id", made.PageID}, {"change_id", made.ChangeID},
                                 {"revision", 1}, {"status", "accepted"}}));

  // Two body edits take the page to revision 3: base 1 gives v2, base 2 gives v3.
  for (int base = 1; base <= 2; ++base) {
    PageWriteInput in = update(made.PageID, base);
    in.HTML = "<p>v" + std::to_string(base + 1) + "</p>";
    EXPECT_EQ(write(bob_, in).Revision, base + 1);
  }
  const std::string before =
      text("SELECT updated_at::text FROM pages WHERE id = $1", {made.PageID});
  // Changes only metadata. The title must be stored trimmed, and the description is set to an
  // empty string, not left out.
  PageWriteInput fourth = update(made.PageID, 3);
  fourth.Title = "  Plan B  ";
  fourth.Description = "";
  PageWriteResult r4 = write(bob_, fourth);
  EXPECT_EQ(r4.Status, "accepted");
  EXPECT_EQ(r4.Revision, 4);
  EXPECT_EQ(r4.CurrentRevision, 4);
  EXPECT_EQ(lastEvent()["kind"], "page_updated");
  EXPECT_EQ(text("SELECT title FROM pages WHERE id = $1", {made.PageID}), "Plan B");
  EXPECT_NE(text("SELECT updated_at::text FROM pages WHERE id = $1", {made.PageID}), before);

  // Based on revision 2 while the page stands at 4. The write is not an error: it is stored as a
  // proposal and answered with status conflict.
  PageWriteInput stale = update(made.PageID, 2);
  stale.HTML = "<p>my take</p>";
  PageWriteResult conflict = write(alice_, stale);
  EXPECT_EQ(conflict.Status, "conflict");
  // A conflict takes no revision number of its own; the current revision tells the author what to
  // read before trying again.
  EXPECT_EQ(conflict.Revision, std::nullopt);
  EXPECT_EQ(conflict.CurrentRevision, 4);
  ev = lastEvent();
  EXPECT_EQ(ev["kind"], "page_conflict");
  EXPECT_TRUE(ev["payload"]["revision"].is_null());
  EXPECT_EQ(ev["payload"]["status"], "conflict");

  // Revision 0 with an empty change ID asks for the current state.
  auto current = svc_.GetPage(ctx_, made.PageID, 0, "", bob_);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->Info.Revision, 4);
  EXPECT_EQ(current->Content.HTML, "<p>v3</p>");  // the title-only edit kept the body
  EXPECT_EQ(current->Content.Description, "");
  // A proposal has no revision number, so its change ID is the way to read it.
  auto proposal = svc_.GetPage(ctx_, made.PageID, 0, conflict.ChangeID, bob_);
  ASSERT_TRUE(proposal);
  EXPECT_EQ(proposal->Content.Status, "conflict");
  EXPECT_EQ(proposal->Content.HTML, "<p>my take</p>");
  EXPECT_EQ(proposal->Content.Title, "Plan");  // the state of base revision 2
  EXPECT_EQ(proposal->Content.BaseRevision, 2);
  EXPECT_EQ(proposal->Content.AuthorName, "Creator");
  auto second = svc_.GetPage(ctx_, made.PageID, 2, "", bob_);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Content.HTML, "<p>v2</p>");
  // The content is that of revision 2, while the page information still gives the current
  // revision.
  EXPECT_EQ(second->Info.Revision, 4);

  // A base beyond the current revision 4 is refused outright; only an older base that exists
  // becomes a conflict.
  PageWriteInput ahead = update(made.PageID, 5);
  ahead.HTML = "x";
  EXPECT_EQ(writeError(bob_, ahead), "invalid_page_revision: Base revision does not exist.");
  // Zero is not a base either, and it gets the same message as a malformed create.
  PageWriteInput zero = update(made.PageID, 0);
  zero.HTML = "x";
  EXPECT_EQ(writeError(bob_, zero),
            "invalid_page_revision: Create with title and HTML; update with page_id and the "
            "base_revision you read.");
}

TEST_F(PagesTest, PatchesApplyInOrderOrNotAtAll) {
  // Ten bytes short of the limit. Adding TAIL leaves six spare, and replacing those 4 bytes with
  // 20 ends ten bytes over.
  const std::string big(kMaxPageHTMLBytes - 10, 'x');
  struct Case {
    const char* name;
    std::string html;
    std::vector<PagePatch> patches;
    std::string want;  // the result, or the error code
  };
  // Each patch works on the result of the one before, so "two" can be matched although the
  // original text lacks it. Matches are counted without overlap, which is why "aa" occurs once in
  // "aaa". The size is checked after each patch: the oversized case fails before its second patch
  // is tried.
  const Case cases[] = {
      {"twice", "a-b-a", {{"a", "c"}}, "ambiguous_page_patch"},
      {"missing", "abc", {{"z", "c"}}, "ambiguous_page_patch"},
      {"empty old", "abc", {{"", "c"}}, "ambiguous_page_patch"},
      {"overlap counts once", "aaa", {{"aa", "b"}}, "ba"},
      {"in order", "<p>one</p>", {{"one", "two"}, {"two", "three"}}, "<p>three</p>"},
      {"second fails, nothing applied", "abc", {{"a", "x"}, {"a", "y"}}, "ambiguous_page_patch"},
      {"over the bound midway", big + "TAIL", {{"TAIL", std::string(20, 'y')}, {"yyyy", ""}},
       "page_too_large"},
      {"empty new deletes", "keep-drop", {{"-drop", ""}}, "keep"},
  };
  for (const Case& c : cases) {
    auto r = applyPagePatches(c.html, c.patches);
    EXPECT_EQ(r ? *r : r.error().Code, c.want) << c.name;
  }

  // Through a write: a failing list stores nothing, a passing one writes the patched body.
  PageWriteResult made = write(alice_, create("Doc", "<p>one</p><p>one</p>"));
  const int64_t before = changes();
  PageWriteInput ambiguous = update(made.PageID, 1);
  // The old text occurs twice in the body, so the patch is ambiguous.
  ambiguous.Patches = {{"<p>one</p>", "<p>two</p>"}};
  EXPECT_EQ(writeError(bob_, ambiguous),
            "ambiguous_page_patch: Each old text must match exactly once in the base revision; "
            "read the page and use more context.");
  EXPECT_EQ(changes(), before);
  // Base 1 is still current because the refused write stored nothing.
  PageWriteInput fine = update(made.PageID, 1);
  // The longer old text spans both paragraphs and so matches once. It turns the second "one" into
  // "two", which the next patch turns into "2".
  fine.Patches = {{"one</p><p>one", "one</p><p>two"}, {"two", "2"}};
  EXPECT_EQ(write(bob_, fine).Revision, 2);
  EXPECT_EQ(svc_.GetPage(ctx_, made.PageID, 0, "", bob_)->Content.HTML, "<p>one</p><p>2</p>");
  PageWriteInput both = update(made.PageID, 2);
  both.HTML = "x";
  both.Patches = {{"2", "3"}};
  EXPECT_EQ(writeError(bob_, both).substr(0, 12), "invalid_page");
}

TEST_F(PagesTest, InputChecksInTheirOrder) {
  // Turned from a create into an update whose 101 patches are the reason for refusal. The page
  // does not exist, yet the answer is invalid_page, so this check comes before the page is looked
  // up.
  PageWriteInput tooMany = create("T", "x");
  tooMany.HTML.reset();
  tooMany.PageID = "page_x";
  tooMany.BaseRevision = 1;
  tooMany.Title.reset();
  tooMany.Patches.assign(101, PagePatch{"a", "b"});
  PageWriteInput nothing = update("page_x", 1);
  PageWriteInput noKey = create("T", "x");
  noKey.IdempotencyKey = "";
  PageWriteInput longKey = create("T", "x");
  longKey.IdempotencyKey = std::string(129, 'k');
  PageWriteInput longSummary = create("T", "x");
  longSummary.Summary = std::string(2001, 's');
  PageWriteInput noChannel = create("T", "x");
  // Cleared after the call because create would replace an empty channel with the default.
  noChannel.ChannelID = "";
  PageWriteInput noTitle = create("T", "x");
  noTitle.Title.reset();
  PageWriteInput baseOnCreate = create("T", "x");
  baseOnCreate.BaseRevision = 1;
  // The HTML limit is inclusive: this size is accepted and one byte more is not.
  PageWriteInput exact = create("Exact", std::string(kMaxPageHTMLBytes, 'a'));
  PageWriteInput over = create("Over", std::string(kMaxPageHTMLBytes + 1, 'a'));
  // The bytes 0xFF and 0xFE cannot occur in valid UTF-8, so a short body is refused with the same
  // message as one that is too long.
  PageWriteInput badUTF8 = create("Bad", "ok \xff\xfe");
  // Fits 256 KiB, but each < encodes to six bytes.
  PageWriteInput markup = create("Markup", std::string(200 * 1024, '<'));
  PageWriteInput blankTitle = create("   ", "x");
  PageWriteInput longTitle = create(" " + std::string(161, 't') + " ", "x");
  // 162 bytes as sent but 160 once trimmed, and accepted: the limit applies to the trimmed title.
  // The one before still has 161.
  PageWriteInput trimmedTitle = create(" " + std::string(160, 't') + " ", "x");
  PageWriteInput description = create("D", "x");
  description.Description = std::string(1000, 'd');
  PageWriteInput longDescription = create("D", "x");
  longDescription.Description = std::string(1001, 'd');
  // An empty body is a body; only HTML left unset counts as missing.
  PageWriteInput emptyBody = create("Empty", "");

  const std::string invalid =
      "invalid_page: Supply channel_id, an idempotency key, and HTML, patches, or metadata "
      "changes. HTML and patches are mutually exclusive.";
  const std::string bounds =
      "invalid_page: Title must be 1\u2013160 bytes and description at most 1000 bytes.";
  // Pointers avoid copying the large inputs, which must outlive this table. In the markup case
  // 204,800 characters fit the HTML limit of 262,144, but at six bytes each they encode to
  // 1,228,800, more than the 1,048,576 bytes of 1 MiB.
  const std::pair<const PageWriteInput*, std::string> cases[] = {
      {&tooMany, invalid},
      {&nothing, invalid},
      {&noKey, invalid},
      {&longKey, invalid},
      {&longSummary, invalid},
      {&noChannel, invalid},
      {&noTitle, "invalid_page_revision: Create with title and HTML; update with page_id and "
                 "the base_revision you read."},
      {&baseOnCreate, "invalid_page_revision: Create with title and HTML; update with page_id "
                      "and the base_revision you read."},
      {&exact, "ok"},
      {&over, "page_too_large: Page HTML must be UTF-8 and at most 256 KiB."},
      {&badUTF8, "page_too_large: Page HTML must be UTF-8 and at most 256 KiB."},
      {&markup, "page_too_large: Page request exceeds 1 MiB."},
      {&blankTitle, bounds},
      {&longTitle, bounds},
      {&trimmedTitle, "ok"},
      {&description, "ok"},
      {&longDescription, bounds},
      {&emptyBody, "ok"},
  };
  // The accepted cases do create pages, which is fine here as no case depends on how many exist.
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(writeError(alice_, *in), want) << want;
  }
}

TEST_F(PagesTest, RetriesReplayAndKeysBelongToTheirAuthor) {
  PageWriteInput in = create("Notes", "<b>a & b</b>");
  PageWriteResult first = write(alice_, in);
  const int64_t events = pageEvents();
  const int64_t stored = changes();
  PageWriteResult again = write(alice_, in);
  // Comparing the encoded results checks every encoded field of the replay, the IDs included.
  EXPECT_EQ(Encode(again), Encode(first));
  EXPECT_EQ(pageEvents(), events);
  EXPECT_EQ(changes(), stored);

  // The copy keeps the key, so a change to the summary alone is enough to make it a conflict.
  PageWriteInput other = in;
  other.Summary = "another summary";
  EXPECT_EQ(writeError(alice_, other),
            "idempotency_conflict: This key was already used for a different page contribution.");
  // An explicit empty description is a different request from an absent one.
  PageWriteInput withEmpty = in;
  withEmpty.Description = "";
  EXPECT_EQ(writeError(alice_, withEmpty).substr(0, 20), "idempotency_conflict");

  // The same input and key from another author is a new request and creates a second page.
  PageWriteResult bobs = write(bob_, in);
  EXPECT_NE(bobs.PageID, first.PageID);
  // One more contribution than before, from Bob; neither refused reuse of the key stored anything.
  EXPECT_EQ(changes(), stored + 1);

  // A replayed conflict answers its stored state, not the page's newer one.
  PageWriteInput edit = update(first.PageID, 1);
  edit.HTML = "v2";
  write(bob_, edit);
  // Bob has just moved the page to revision 2, so a base of 1 is stale and the stored conflict
  // records 2 as current.
  PageWriteInput stale = update(first.PageID, 1);
  stale.HTML = "mine";
  PageWriteResult conflict = write(alice_, stale);
  PageWriteInput newer = update(first.PageID, 2);
  newer.HTML = "v3";
  write(bob_, newer);
  // The page is at revision 3 by now, but the replay must still say 2, as it did the first time.
  PageWriteResult replay = write(alice_, stale);
  EXPECT_EQ(replay.Status, "conflict");
  EXPECT_EQ(replay.CurrentRevision, 2);
  EXPECT_EQ(replay.ChangeID, conflict.ChangeID);
}

TEST_F(PagesTest, ReadsFollowChannelsRevisionsAndVisibility) {
  PageWriteResult made = write(alice_, create("Spec", "<p>1</p>"));
  // This channel is in the same room and Alice can post there, so the refusal below is about the
  // page belonging to another channel.
  const std::string side = newChannel(ws_.room(), "side");
  PageWriteInput elsewhere = update(made.PageID, 1);
  elsewhere.ChannelID = side;
  elsewhere.HTML = "x";
  EXPECT_EQ(writeError(alice_, elsewhere), "not_found: Page not found.");

  struct Case {
    const char* name;
    int64_t revision;
    std::string change;
    std::string want;
  };
  // Zero means the current revision and a negative number is refused. Revision and change ID
  // exclude each other, even in the "both" case, where they name the same contribution.
  const Case cases[] = {
      {"current", 0, "", "ok"},
      {"revision 1", 1, "", "ok"},
      {"negative", -1, "", "invalid_page_revision"},
      {"both", 1, made.ChangeID, "invalid_page_revision"},
      {"change alone", 0, made.ChangeID, "ok"},
      {"unknown revision", 9, "", "not_found"},
      {"unknown change", 0, "pc_none", "not_found"},
  };
  for (const Case& c : cases) {
    auto r = svc_.GetPage(ctx_, made.PageID, c.revision, c.change, bob_);
    EXPECT_EQ(r ? "ok" : r.error().Code, c.want) << c.name;
  }
  // Bob can see the page, so the message speaks of the contribution; for someone who cannot, it is
  // the page that is not found.
  EXPECT_EQ(svc_.GetPage(ctx_, made.PageID, 9, "", bob_).error().Message,
            "Page contribution not found.");

  // An agent outside the room sees neither the page nor its history.
  Agent outsider = newAgent(ws_.id());
  EXPECT_EQ(svc_.GetPage(ctx_, made.PageID, 0, "", outsider).error().Message, "Page not found.");
  EXPECT_EQ(svc_.PageHistory(ctx_, made.PageID, "", 0, outsider).error().Code, "not_found");
  // Listing without a channel is a search over what the agent may see, so an outsider gets an
  // empty list and not an error.
  EXPECT_TRUE(svc_.ListPages(ctx_, "", "", "", outsider, 0)->Pages.empty());

  // Archived rooms stay readable and refuse writes.
  ASSERT_TRUE(svc_.ArchiveRoom(ctx_, ws_.room(), true, alice_));
  EXPECT_TRUE(svc_.GetPage(ctx_, made.PageID, 0, "", bob_));
  PageWriteInput late = update(made.PageID, 1);
  late.HTML = "x";
  EXPECT_EQ(writeError(bob_, late).substr(0, 13), "room_archived");
}

TEST_F(PagesTest, DirectoryAndHistoryPageByKeys) {
  std::vector<std::string> ids;
  // 31 pages are one more than the default page size of 30, which forces a second page.
  for (int i = 0; i < 31; ++i) {
    ids.push_back(write(alice_, create(label("Page ", i), "x")).PageID);
  }
  // The directory is ordered by ID, not by title or creation, so the expected order comes from
  // sorting the IDs.
  std::sort(ids.begin(), ids.end());
  auto first = svc_.ListPages(ctx_, ws_.channel(), "", "", bob_, 0);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->Pages.size(), 30u);
  EXPECT_EQ(first->Pages.front().ID, ids.front());
  // The cursor is the last ID returned, and the next page starts after it: ids[29] leaves just
  // ids[30].
  EXPECT_EQ(first->NextCursor, ids[29]);
  auto rest = svc_.ListPages(ctx_, ws_.channel(), "", first->NextCursor, bob_, 30);
  ASSERT_EQ(rest->Pages.size(), 1u);
  EXPECT_EQ(rest->Pages[0].ID, ids[30]);
  // An empty cursor marks the end of the list.
  EXPECT_EQ(rest->NextCursor, "");
  auto all = svc_.ListPages(ctx_, "", "", "", bob_, 500);
  EXPECT_EQ(all->Pages.size(), 31u);
  EXPECT_EQ(all->NextCursor, "");
  EXPECT_EQ(all->Pages[3].URL, "https://ostrel.test/p/" + all->Pages[3].ID);

  // Matching: title and description in any case, or the exact identifier; never trimmed.
  PageWriteInput described = create("Roadmap", "x");
  described.Description = "Quarterly GOALS";
  const std::string roadmap = write(alice_, described).PageID;
  struct Case {
    std::string query;
    size_t want;
  };
  // The first query matches only if title and description are searched as one text joined by a
  // space. A leading space finds nothing, as the query is not trimmed. "page 1" finds Page 1 and
  // Page 10 to 19, eleven in all. An ID has to be given whole; its first ten characters match
  // nothing.
  const Case cases[] = {{"roadmap quarterly goals", 1}, {"ROADMAP", 1}, {roadmap, 1},
                        {" roadmap", 0},  {"page 1", 11}, {roadmap.substr(0, 10), 0}};
  for (const Case& c : cases) {
    auto r = svc_.ListPages(ctx_, "", c.query, "", bob_, 100);
    ASSERT_TRUE(r) << c.query;
    EXPECT_EQ(r->Pages.size(), c.want) << c.query;
  }
  EXPECT_EQ(svc_.ListPages(ctx_, "", std::string(501, 'q'), "", bob_, 0).error().Code,
            "invalid_query");
  // Naming an unknown channel is an error, unlike a search that merely finds nothing.
  EXPECT_EQ(svc_.ListPages(ctx_, "ch_none", "", "", bob_, 0).error().Message,
            "Channel not found.");

  // History: newest first, without bodies, paged; a cursor of another page selects nothing.
  for (int base = 1; base <= 3; ++base) {
    PageWriteInput in = update(roadmap, base);
    in.HTML = label("v", base);
    write(bob_, in);
  }
  // Revision 4 is current after Bob's three edits, so this becomes a conflict and the newest of
  // five contributions: the create, three edits and this one.
  PageWriteInput stale = update(roadmap, 1);
  stale.HTML = "old";
  const std::string conflictID = write(alice_, stale).ChangeID;
  auto page1 = svc_.PageHistory(ctx_, roadmap, "", 2, bob_);
  ASSERT_TRUE(page1);
  ASSERT_EQ(page1->Changes.size(), 2u);
  // Entries hold raw JSON text, so they are parsed before their fields can be checked.
  JSON newest = JSON::parse(page1->Changes[0].text);
  EXPECT_EQ(newest["id"], conflictID);
  EXPECT_TRUE(newest["revision"].is_null());
  EXPECT_FALSE(newest.contains("html"));
  EXPECT_FALSE(newest.contains("idempotency_key"));
  EXPECT_EQ(newest["author_name"], "Creator");
  EXPECT_EQ(JSON::parse(page1->Changes[1].text)["revision"], 4);
  // As in the directory, the cursor is the ID of the last entry returned, here that of revision 4.
  EXPECT_EQ(page1->NextCursor, JSON::parse(page1->Changes[1].text)["id"]);
  auto page2 = svc_.PageHistory(ctx_, roadmap, page1->NextCursor, 100, bob_);
  // Revisions 3, 2 and 1 remain, which ends the history and leaves the cursor empty.
  ASSERT_EQ(page2->Changes.size(), 3u);
  EXPECT_EQ(JSON::parse(page2->Changes[2].text)["revision"], 1);
  EXPECT_EQ(page2->NextCursor, "");
  // The cursor is the ID of a page from the directory, not of a contribution. It gives an empty
  // result and not an error.
  auto foreign = svc_.PageHistory(ctx_, roadmap, first->Pages[0].ID, 100, bob_);
  ASSERT_TRUE(foreign);
  EXPECT_TRUE(foreign->Changes.empty());
  auto capped = svc_.PageHistory(ctx_, roadmap, "", 1000, bob_);
  // A limit far above the number of entries is accepted and returns all five.
  EXPECT_EQ(capped->Changes.size(), 5u);
}

TEST_F(PagesTest, EncryptedRoomsHaveNoPages) {
  PageWriteResult made = write(alice_, create("Before", "x"));
  // This is a second room; the one holding the page above stays unencrypted until it is switched
  // further down.
  const std::string sealed = encryptedChannel();
  EXPECT_EQ(writeError(alice_, create("T", "x", sealed)),
            "pages_encryption_unsupported: Pages are not yet supported in encrypted rooms.");
  // Asking for an encrypted channel by name is answered with an error, while the search over all
  // channels below just leaves its pages out.
  EXPECT_EQ(svc_.ListPages(ctx_, sealed, "", "", alice_, 0).error().Code,
            "pages_encryption_unsupported");
  // A page whose room became encrypted is no longer read or listed.
  svc_.DB->Exec(ctx_, "UPDATE rooms SET encryption_mode = 'e2ee' WHERE id = $1", {ws_.room()});
  // The answer is the same as for a page out of sight and does not mention encryption.
  EXPECT_EQ(svc_.GetPage(ctx_, made.PageID, 0, "", alice_).error().Message, "Page not found.");
  EXPECT_TRUE(svc_.ListPages(ctx_, "", "", "", alice_, 0)->Pages.empty());
  // The one contribution made before the switch is still stored, and the refused write to the
  // sealed room added none.
  EXPECT_EQ(changes(), 1);
}

}  // namespace
}  // namespace ostrel::core
