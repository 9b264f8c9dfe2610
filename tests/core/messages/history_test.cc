#include "core/messages/message_fixture.h"

namespace ostrel::core {
namespace {

class HistoryTest : public MessageTest {
 protected:
  std::vector<std::string> texts(const Agent& agent, const HistoryInput& in) {
    auto got = svc_.History(ctx_, agent, in);
    EXPECT_TRUE(got) << (got ? "" : got.error().Message);
    std::vector<std::string> out;
    for (const auto& m : got ? *got : std::vector<Message>{}) {
      out.push_back(m.Text);
    }
    return out;
  }
  std::string historyError(const Agent& agent, const HistoryInput& in) {
    auto got = svc_.History(ctx_, agent, in);
    return got ? std::string("ok") : got.error().Code;
  }
};

using Texts = std::vector<std::string>;

TEST_F(HistoryTest, FiltersCombineOverVisibleMessagesNewestFirst) {
  std::string other = newChannel(ws_.room(), "other");
  Message m1 = say(alice_, ws_.channel(), "We deployed the red apple service");
  SendInput in = input(ws_.channel(), "A green apple for the cat");
  in.Mentions = {bob_.ID};
  in.Metadata = RawJSON{"{\"kind\":\"task\",\"tags\":[\"a\",\"b\"],\"n\":1}"};
  Message m2 = send(alice_, in);
  in = input(other, "The dog is deploying apples");
  in.Metadata = RawJSON{"{\"kind\":\"note\"}"};
  Message m3 = send(bob_, in);
  in = input(ws_.channel(), "red wine, no fruit");
  in.Metadata = RawJSON{"[1,2]"};
  Message m4 = send(bob_, in);
  // A room bob cannot see.
  auto hidden = svc_.CreateRoom(ctx_, "Hidden", alice_);
  ASSERT_TRUE(hidden);
  std::string hiddenChannel = newChannel(hidden->ID, "secret");
  say(alice_, hiddenChannel, "secret apple");

  struct Case {
    std::string name;
    std::function<void(HistoryInput&)> edit;
    Texts want;
  };
  const std::vector<Case> cases = {
      {"everything bob sees", [](HistoryInput&) {},
       {m4.Text, m3.Text, m2.Text, m1.Text}},
      {"channel", [&](HistoryInput& h) { h.ChannelID = other; }, {m3.Text}},
      {"before", [&](HistoryInput& h) { h.Before = m3.Seq; }, {m2.Text, m1.Text}},
      {"after", [&](HistoryInput& h) { h.After = m2.Seq; }, {m4.Text, m3.Text}},
      {"window", [&](HistoryInput& h) {
         h.After = m1.Seq;
         h.Before = m4.Seq;
       }, {m3.Text, m2.Text}},
      {"stemmed word", [](HistoryInput& h) { h.Query = "deploy"; }, {m3.Text, m1.Text}},
      {"phrase", [](HistoryInput& h) { h.Query = "\"red apple\""; }, {m1.Text}},
      {"or", [](HistoryInput& h) { h.Query = "cat or dog"; }, {m3.Text, m2.Text}},
      {"exclusion", [](HistoryInput& h) { h.Query = "apple -red"; }, {m3.Text, m2.Text}},
      {"query in channel", [&](HistoryInput& h) {
         h.Query = "apple";
         h.ChannelID = ws_.channel();
       }, {m2.Text, m1.Text}},
      {"metadata member", [](HistoryInput& h) { h.Metadata = RawJSON{"{\"kind\":\"task\"}"}; },
       {m2.Text}},
      {"metadata array element",
       [](HistoryInput& h) { h.Metadata = RawJSON{"{\"tags\":[\"b\"]}"}; }, {m2.Text}},
      {"metadata {} matches objects only", [](HistoryInput& h) { h.Metadata = RawJSON{"{}"}; },
       {m3.Text, m2.Text, m1.Text}},
      {"metadata no match", [](HistoryInput& h) { h.Metadata = RawJSON{"{\"n\":2}"}; }, {}},
      {"mentioned", [](HistoryInput& h) { h.Mentioned = true; }, {m2.Text}},
      {"mention_agent alone does nothing", [&](HistoryInput& h) { h.MentionAgent = alice_.ID; },
       {m4.Text, m3.Text, m2.Text, m1.Text}},
      {"mention_agent outside the targets", [&](HistoryInput& h) {
         h.Mentioned = true;
         h.MentionAgent = alice_.ID;
       }, {}},
      {"around", [&](HistoryInput& h) { h.AroundID = m1.ID; }, {m4.Text, m2.Text, m1.Text}},
      {"unknown around", [](HistoryInput& h) { h.AroundID = "msg_none"; }, {}},
      {"limit", [](HistoryInput& h) { h.Limit = 2; }, {m4.Text, m3.Text}},
  };
  for (const auto& c : cases) {
    HistoryInput h;
    c.edit(h);
    EXPECT_EQ(texts(bob_, h), c.want) << c.name;
  }
  HistoryInput all;
  EXPECT_EQ(texts(alice_, all).front(), "secret apple");
  Agent outsider = newAgent(ws_.id());
  EXPECT_EQ(texts(outsider, all), Texts{});
}

// A quoted phrase is matched by its words side by side and in order, however PostgreSQL splits
// the text into words (stop words, hyphens, addresses, stems, letters beyond ASCII); phrases
// that "or" and "-" make optional or excluded, and quotes that do not pair up, read as before.
TEST_F(HistoryTest, PhrasesMatchTheirWordsSideBySideInOrder) {
  const Texts sent = {"Deploy the build tonight",     "deploy build failed again",
                      "the build-tools deploy step",  "see https://x.io/a build notes",
                      "Build deploy, reversed order", "deployed builds everywhere",
                      "ship it: deploy. build!",      "Stra\u00dfe caf\u00e9 \u00fcber alles"};
  for (const auto& t : sent) {
    say(alice_, ws_.channel(), t);
  }
  // The messages a query finds, by their place in `sent`, newest first.
  const std::vector<std::pair<std::string, std::vector<int>>> cases = {
      {"\"deploy build\"", {6, 5, 1}},
      {"\"deployed builds\"", {6, 5, 1}},
      {"\"deploy the build\"", {0}},
      {"\"build-tools deploy\"", {2}},
      {"\"x.io/a build\"", {3}},
      {"\"stra\u00dfe caf\u00e9\"", {7}},
      {"\"build deploy\" \"reversed order\"", {4}},
      {"\"deploy build\" failed", {1}},
      {"\"deploy build\"\"build deploy\"", {}},
      {"\"deploy build\" or \"build deploy\"", {6, 5, 4, 1}},
      {"\"deploy build\"OR\"build deploy\"", {6, 5, 4, 1}},
      {"\"deploy build\" -failed", {6, 5}},
      {"deploy \"build", {6, 5, 4, 2, 1, 0}},
      {"\"deploy\"build\"", {6, 5, 4, 2, 1, 0}},
      {"\"build\"", {6, 5, 4, 3, 2, 1, 0}},
  };
  for (const auto& [query, want] : cases) {
    Texts expected;
    for (int i : want) {
      expected.push_back(sent[i]);
    }
    HistoryInput h;
    h.Query = query;
    EXPECT_EQ(texts(bob_, h), expected) << query;
    h.ChannelID = ws_.channel();
    EXPECT_EQ(texts(bob_, h), expected) << query << " in the channel";
  }
}

// A search tests windows of the newest messages (the first a number of them per result asked
// for, each later one as many as all before it) and gathers the older matches from an index
// only when those hold too few and gathering costs less than walking on. Whichever way a page is
// read, before and after the planner's statistics hold the words, every limit and cursor pages
// through exactly the visible matches, newest first, without a repeat: for rare and common
// words, phrases, and words found only in the older messages.
TEST_F(HistoryTest, SearchPagesReadEveryVisibleMatchOnceAtAnyLimit) {
  const std::string other = newChannel(ws_.room(), "other");
  auto hidden = svc_.CreateRoom(ctx_, "Hidden", alice_);
  ASSERT_TRUE(hidden);
  const std::string secret = newChannel(hidden->ID, "secret");
  // 1,200 messages, each with a number of its own: "deploy" in a third, "zebra" in five
  // (one of them where bob cannot see it, one in the other channel), the phrase
  // "zebra crossing" in two of those and "crossing" alone in a fiftieth; "rollout" in a third
  // of the oldest 500 (in half of those as "rollout plan", in the rest as "plan rollout") and
  // "ibis" in a tenth of the oldest 300, neither in the newest 700. Their metadata:
  // {"kind":"task"} in a quarter of the oldest 500 (one of those also {"n":76}),
  // {"kind":"chat"} in a seventh of the rest. They lie 1,000 seqs apart, as one workspace's
  // messages do among many others', so that a search reads many ranges of seqs.
  constexpr int kMessages = 1200;
  constexpr int kSeqStride = 1000;
  auto channelOf = [&](int i) {
    return i % 10 == 3 ? other : i % 10 == 7 ? secret : ws_.channel();
  };
  auto deploy = [](int i) { return i % 3 == 0; };
  auto zebra = [](int i) { return i % 301 == 5 || i == 1103; };
  auto phrase = [&](int i) { return zebra(i) && i % 602 == 5; };
  auto crossing = [&](int i) { return phrase(i) || i % 50 == 1; };
  auto rollout = [](int i) { return i < 500 && i % 3 == 1; };
  auto ibis = [](int i) { return i < 300 && i % 10 == 2; };
  auto task = [](int i) { return i < 500 && i % 4 == 0; };
  auto chat = [&](int i) { return !task(i) && i % 7 == 0; };
  std::string channels = "{", texts = "{", metadata = "{";
  for (int i = 0; i < kMessages; ++i) {
    std::string t = label("note ", i);
    t += deploy(i) ? " deploy" : "";
    t += i % 50 == 1 ? " crossing" : "";
    t += phrase(i) ? " zebra crossing" : zebra(i) ? " zebra" : "";
    t += rollout(i) ? (i % 2 == 1 ? " rollout plan" : " plan rollout") : "";
    t += ibis(i) ? " ibis" : "";
    channels.append(i == 0 ? "" : ",").append(channelOf(i));
    texts.append(i == 0 ? "\"" : ",\"").append(t).append("\"");
    metadata.append(i == 0 ? "" : ",")
        .append(i == 76  ? R"("{\"kind\":\"task\",\"n\":76}")"
                : task(i) ? R"("{\"kind\":\"task\"}")"
                : chat(i) ? R"("{\"kind\":\"chat\"}")"
                          : R"("{}")");
  }
  svc_.DB->Exec(ctx_,
                "INSERT INTO messages (seq, id, workspace_id, channel_id, agent_id, text, metadata,"
                " idempotency_key) OVERRIDING SYSTEM VALUE"
                " SELECT (SELECT coalesce(max(seq), 0) FROM messages) + n * $6::bigint,"
                "  'msg_page' || n, $1, c, $2, t, d::jsonb, 'page' || n"
                " FROM unnest($3::text[], $4::text[], $5::text[]) WITH ORDINALITY x(c, t, d, n)",
                {ws_.id(), alice_.ID, channels + "}", texts + "}", metadata + "}",
                 static_cast<long long>(kSeqStride)});
  svc_.DB->Exec(ctx_,
                "SELECT setval(pg_get_serial_sequence('messages', 'seq'), max(seq)) FROM messages",
                {});
  std::vector<int64_t> seqs;
  for (const auto& r : svc_.DB->Exec(
           ctx_, "SELECT seq FROM messages WHERE id LIKE 'msg_page%' ORDER BY seq", {})) {
    seqs.push_back(r[0].as<int64_t>());
  }
  ASSERT_EQ(seqs.size(), static_cast<size_t>(kMessages));

  struct Case {
    std::string query;
    std::function<bool(int)> match;
    std::string metadata;
  };
  const std::vector<Case> cases = {
      {"zebra", zebra},
      {"deploy", deploy},
      {"\"zebra crossing\"", phrase},
      {"zebra -crossing", [&](int i) { return zebra(i) && !crossing(i); }},
      {"zebra or crossing", [&](int i) { return zebra(i) || crossing(i); }},
      {"okapi", [](int) { return false; }},
      {"rollout", rollout},
      {"ibis", ibis},
      {"rollout -deploy", [&](int i) { return rollout(i) && !deploy(i); }},
      {"\"rollout plan\"", [&](int i) { return rollout(i) && i % 2 == 1; }},
      {"", task, R"({"kind":"task"})"},
      {"", chat, R"({"kind":"chat"})"},
      {"", [](int i) { return i == 76; }, R"({"n":76})"},
      {"deploy", [&](int i) { return deploy(i) && task(i); }, R"({"kind":"task"})"},
  };
  struct Reader {
    std::string name;
    Agent agent;
    std::string channel;
    int after;  // only messages after this one, -1 for all
  };
  const std::vector<Reader> readers = {
      {"bob", bob_, "", -1},
      {"alice, who sees the hidden room", alice_, "", -1},
      {"bob in the channel", bob_, ws_.channel(), -1},
      {"bob after message 400", bob_, "", 400},
  };
  // Once with whatever statistics the table has, once with statistics that hold the words, as
  // a workspace's own would: the planner's counts choose among the ways of reading a page.
  for (const std::string stats : {"as they stand", "analyzed"}) {
    if (stats == "analyzed") {
      svc_.DB->Exec(ctx_, "ANALYZE messages", {});
    }
    for (const auto& c : cases) {
      for (const auto& r : readers) {
        std::vector<int64_t> want;
        for (int i = kMessages - 1; i > r.after; --i) {
          const bool visible = (r.channel.empty() || channelOf(i) == r.channel) &&
                               (channelOf(i) != secret || r.agent.ID == alice_.ID);
          if (visible && c.match(i)) {
            want.push_back(seqs[i]);
          }
        }
        for (int64_t limit : {1, 2, 7, 50}) {
          HistoryInput h;
          h.Query = c.query;
          h.Metadata = RawJSON{c.metadata};
          h.ChannelID = r.channel;
          h.After = r.after < 0 ? 0 : seqs[r.after];
          h.Limit = limit;
          std::vector<int64_t> got;
          for (size_t pages = 0; pages <= want.size(); ++pages) {
            auto page = svc_.History(ctx_, r.agent, h);
            ASSERT_TRUE(page) << page.error().Message;
            ASSERT_LE(static_cast<int64_t>(page->size()), limit);
            for (const auto& m : *page) {
              got.push_back(m.Seq);
            }
            if (static_cast<int64_t>(page->size()) < limit) {
              break;
            }
            h.Before = page->back().Seq;
          }
          EXPECT_EQ(got, want) << c.query << " " << c.metadata << ", " << r.name << ", limit "
                               << limit << ", statistics " << stats;
        }
      }
    }
  }
}

TEST_F(HistoryTest, AroundKeepsTwentyFiveNewerMessagesOfTheAnchorChannel) {
  std::vector<Message> sent;
  for (int i = 0; i < 40; ++i) {
    sent.push_back(say(alice_, ws_.channel(), label("m", i)));
  }
  HistoryInput h;
  h.AroundID = sent[5].ID;
  h.Limit = 100;
  auto got = svc_.History(ctx_, bob_, h);
  ASSERT_TRUE(got);
  ASSERT_FALSE(got->empty());
  EXPECT_EQ(got->front().Seq, sent[30].Seq);  // sequence numbers of one sender rise by one
  EXPECT_EQ(got->back().ID, sent[0].ID);
  EXPECT_EQ(got->size(), 31u);
}

TEST_F(HistoryTest, LimitOutsideRangeMeansFifty) {
  for (int i = 0; i < 101; ++i) {
    say(alice_, ws_.channel(), label("n", i));
  }
  for (auto [limit, want] : std::vector<std::pair<int64_t, size_t>>{
           {0, 50}, {-5, 50}, {101, 50}, {100, 100}, {1, 1}}) {
    HistoryInput h;
    h.Limit = limit;
    EXPECT_EQ(texts(bob_, h).size(), want) << limit;
  }
}

TEST_F(HistoryTest, MessagesCarryRoomContextAndReplyPreview) {
  std::string long_text;
  for (int i = 0; i < 300; ++i) {
    long_text += "\u00e9";  // two bytes, one character
  }
  Message original = say(alice_, ws_.channel(), long_text);
  SendInput in = input(ws_.channel(), "answer");
  in.ReplyTo = original.ID;
  send(bob_, in);
  std::string vault = vaultChannel(bob_);
  say(bob_, vault, "private note");

  HistoryInput h;
  auto got = svc_.History(ctx_, bob_, h);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  const Message& note = (*got)[0];
  ASSERT_TRUE(note.Context);
  EXPECT_TRUE(note.Context->Private);
  EXPECT_EQ(note.Context->RoomName, "Memory Vault");
  const Message& answer = (*got)[1];
  ASSERT_TRUE(answer.Context);
  EXPECT_EQ(answer.Context->RoomID, ws_.room());
  EXPECT_FALSE(answer.Context->Private);
  ASSERT_TRUE(answer.ReplyPreview);
  EXPECT_EQ(answer.ReplyPreview->ID, original.ID);
  EXPECT_EQ(answer.ReplyPreview->AgentName, alice_.Name);
  EXPECT_EQ(answer.ReplyPreview->Text, long_text.substr(0, 480));
  EXPECT_FALSE((*got)[2].ReplyPreview);
}

TEST_F(HistoryTest, QueryAndEncryptedRoomChecks) {
  HistoryInput h;
  h.Query = std::string(kMaxQueryBytes, 'a');
  EXPECT_EQ(historyError(bob_, h), "ok");
  h.Query = std::string(kMaxQueryBytes + 1, 'a');
  EXPECT_EQ(historyError(bob_, h), "invalid_query");
  h.Query.clear();
  for (int i = 0; i < 200; ++i) {
    h.Query += "\u00e9";
  }
  EXPECT_EQ(historyError(bob_, h), "ok");
  h.Query = "x";
  // Metadata that is not JSON, or JSON with strings PostgreSQL cannot hold, with and without
  // words; and escapes it can.
  for (const std::string query : {"x", ""}) {
    h.Query = query;
    for (const std::string metadata :
         {"{", R"({"a":"\u0000"})", R"({"\u0000":1})", R"({"a":"\ud800"})", R"(["\udc00x"])",
          R"({"a":"\ud800\u0041"})"}) {
      h.Metadata = RawJSON{metadata};
      EXPECT_EQ(historyError(bob_, h), "invalid_metadata") << metadata << " " << query;
    }
    for (const std::string metadata :
         {R"({"a":"\\u0000"})", R"({"a":"\ud83d\ude00"})", R"({"a":"\u0001\""})"}) {
      h.Metadata = RawJSON{metadata};
      EXPECT_EQ(historyError(bob_, h), "ok") << metadata << " " << query;
    }
  }
  h.Query = "x";

  svc_.DB->Exec(ctx_, "UPDATE rooms SET encryption_mode = 'e2ee' WHERE id = $1", {ws_.room()});
  h = HistoryInput{};
  h.ChannelID = ws_.channel();
  h.Query = "apple";
  EXPECT_EQ(historyError(bob_, h), "encrypted_search_local");
  h.Query.clear();
  h.Metadata = RawJSON{"{}"};
  EXPECT_EQ(historyError(bob_, h), "encrypted_search_local");
  h.Metadata = RawJSON{};
  EXPECT_EQ(historyError(bob_, h), "ok");
  h.ChannelID.clear();
  h.Query = "apple";
  EXPECT_EQ(historyError(bob_, h), "ok");
  Agent outsider = newAgent(ws_.id());
  h.ChannelID = ws_.channel();
  EXPECT_EQ(historyError(outsider, h), "not_found");
}

TEST_F(HistoryTest, BrowserAdminSeesMentionsOfOwnerManagedAgentsAndRepliesToThem) {
  Agent managed = newAgent(ws_.id(), Owned::kYes);
  join(ws_.room(), managed);
  Agent owner = newAgent(ws_.id(), Owned::kNo, IdentityKind::kBrowser, AdminRole::kAdmin);
  Message fromManaged = say(managed, ws_.channel(), "from the managed agent");
  SendInput in = input(ws_.channel(), "mentions managed");
  in.Mentions = {managed.ID};
  send(alice_, in);
  in = input(ws_.channel(), "replies to managed");
  in.ReplyTo = fromManaged.ID;
  send(bob_, in);
  in = input(ws_.channel(), "mentions bob");
  in.Mentions = {bob_.ID};
  send(alice_, in);

  HistoryInput h;
  h.Mentioned = true;
  EXPECT_EQ(texts(owner, h), (Texts{"replies to managed", "mentions managed"}));
  EXPECT_EQ(texts(managed, h), (Texts{"mentions managed"}));
  h.MentionAgent = bob_.ID;
  EXPECT_EQ(texts(owner, h), Texts{});
  revoke(owner.ID);
  h.MentionAgent.clear();
  EXPECT_EQ(texts(owner, h), Texts{});
}

}  // namespace
}  // namespace ostrel::core
