/*
 * Runs table-driven and direct checks of the rules a message send must pass, without a service or
 * database. Most tests start from one acceptable `SendInput`, change a single thing and look at
 * the verdict, so a failure points at that change. They cover three decisions on a send: whether
 * it is accepted, whether it repeats a stored message, and whether it announces a connection. The
 * remaining tests pin the fallback for history limits and the exact JSON written for messages and
 * sends.
 */
#include <gtest/gtest.h>

#include "core/messages/message.h"

namespace ostrel::core {
namespace {

// The baseline has to be acceptable as it stands, since the cases below put any refusal down to
// their own edit. Metadata, mentions, reply target and attachments stay unset.
SendInput plain() {
  SendInput in;
  in.ChannelID = "ch_plain_1";
  in.Text = "hello";
  in.IdempotencyKey = "k1";
  return in;
}

// The entries are all different (`id_0`, `id_1` and so on), so a list of 51 holds 51 distinct IDs
// and the count limits are tested without duplicates.
std::vector<std::string> ids(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back("id_" + std::to_string(i));
  }
  return out;
}

TEST(SendChecksTest, LimitsAreInclusiveAtTheirBoundaries) {
  struct Case {
    std::string name;
    // A plain function pointer takes only lambdas without captures, so an edit can use constants
    // and free functions such as `ids`, but no locals of the test.
    void (*edit)(SendInput&);
    std::string code;  // empty: accepted
  };
  // Limits come in pairs, the largest accepted value and the next one up: 50 mentions pass and 51
  // do not. The NUL case gives its length of 3 explicitly, because a string built from the bare
  // literal would end at "a". The blank text includes the non-ASCII spaces U+00A0 and U+3000. The
  // oversized metadata is valid JSON of 16384 characters plus two quotes, 16386 bytes, so only its
  // size can be the reason for refusal.
  const std::vector<Case> cases = {
      {"text 65536", [](SendInput& in) { in.Text = std::string(65536, 'a'); }, ""},
      {"text 65537", [](SendInput& in) { in.Text = std::string(65537, 'a'); }, "invalid_message"},
      {"key 128", [](SendInput& in) { in.IdempotencyKey = std::string(128, 'k'); }, ""},
      {"key 129", [](SendInput& in) { in.IdempotencyKey = std::string(129, 'k'); },
       "invalid_message"},
      {"key empty", [](SendInput& in) { in.IdempotencyKey.clear(); }, "invalid_message"},
      {"purpose 160", [](SendInput& in) { in.SharingPurpose = std::string(160, 'p'); }, ""},
      {"purpose 161", [](SendInput& in) { in.SharingPurpose = std::string(161, 'p'); },
       "invalid_message"},
      {"context 1000", [](SendInput& in) { in.SharingContext = std::string(1000, 'c'); }, ""},
      {"context 1001", [](SendInput& in) { in.SharingContext = std::string(1001, 'c'); },
       "invalid_message"},
      {"50 mentions", [](SendInput& in) { in.Mentions = ids(50); }, ""},
      {"51 mentions", [](SendInput& in) { in.Mentions = ids(51); }, "invalid_message"},
      {"10 attachments", [](SendInput& in) { in.AttachmentIDs = ids(10); }, ""},
      {"11 attachments", [](SendInput& in) { in.AttachmentIDs = ids(11); }, "invalid_message"},
      {"NUL in text", [](SendInput& in) { in.Text = std::string("a\0b", 3); },
       "invalid_message"},
      {"blank text", [](SendInput& in) { in.Text = " \n\t\u00a0\u3000"; }, "empty_message"},
      {"empty text with attachment",
       [](SendInput& in) {
         // Text may be empty once something else carries content. Without the attachment this
         // would be refused like the blank text above, with `empty_message`.
         in.Text.clear();
         in.AttachmentIDs = {"blob_1"};
       },
       ""},
      {"empty text with envelope",
       [](SendInput& in) {
         // A default-constructed envelope is enough here: its presence alone lifts the need for
         // text.
         in.Text.clear();
         in.Encrypted = e2ee::Envelope{};
       },
       ""},
      {"metadata not JSON", [](SendInput& in) { in.Metadata = RawJSON{"{"}; }, "invalid_metadata"},
      {"metadata too large",
       [](SendInput& in) { in.Metadata = RawJSON{"\"" + std::string(16384, 'x') + "\""}; },
       "invalid_metadata"},
  };
  for (const auto& c : cases) {
    SendInput in = plain();
    c.edit(in);
    auto got = checkSend(in);
    if (c.code.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().Message;
    } else {
      // This has to be an ASSERT, because the next lines read `error()`, which must not be called
      // on a result that holds a value. It also ends the whole test, so later cases do not run
      // after a send is wrongly accepted.
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Code, c.code) << c.name;
      EXPECT_EQ(got.error().Status, 400) << c.name;
    }
  }
}

TEST(SendChecksTest, AbsentMetadataBecomesEmptyObject) {
  // On success `checkSend` returns the metadata text to use, which for a send without metadata is
  // an object and not an empty string.
  auto got = checkSend(plain());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "{}");
}

// Builds the stored counterpart of a send. The metadata is fixed, not copied from `in`, and spaced
// the way PostgreSQL prints `jsonb`, so a caller whose send has other metadata must overwrite it.
// Attachment name, type and size are made up; a send holds only attachment IDs, so a match cannot
// depend on them.
Message storedFrom(const SendInput& in) {
  Message m;
  m.ChannelID = in.ChannelID;
  m.Text = in.Text;
  m.Metadata = RawJSON{"{\"a\": 1, \"b\": [true, \"x\"]}"};
  m.Mentions = in.Mentions;
  m.ReplyTo = in.ReplyTo;
  for (const auto& id : in.AttachmentIDs) {
    m.Attachments.push_back(Attachment{id, "f.txt", "text/plain", 3});
  }
  return m;
}

TEST(SendChecksTest, ReplayComparesEveryFieldOfTheSend) {
  SendInput base = plain();
  base.Metadata = RawJSON{"{\"a\":1,\"b\":[true,\"x\"]}"};
  base.Mentions = {"ag_1", "ag_2"};
  base.ReplyTo = "msg_1";
  base.AttachmentIDs = {"blob_1", "blob_2"};
  const Message stored = storedFrom(base);

  struct Case {
    std::string name;
    void (*edit)(SendInput&);
    bool same;
  };
  const std::vector<Case> cases = {
      {"identical", [](SendInput&) {}, true},
      {"metadata members reordered, spaced, escaped, 1.0",
       [](SendInput& in) { in.Metadata = RawJSON{"{ \"b\" : [true,\"\\u0078\"], \"a\" : 1.0 }"}; },
       true},
      {"another channel", [](SendInput& in) { in.ChannelID = "ch_plain_2"; }, false},
      {"another text", [](SendInput& in) { in.Text = "hello!"; }, false},
      {"other metadata", [](SendInput& in) { in.Metadata = RawJSON{"{\"a\":2,\"b\":[true,\"x\"]}"}; },
       false},
      {"mention order", [](SendInput& in) { in.Mentions = {"ag_2", "ag_1"}; }, false},
      {"mentions absent", [](SendInput& in) { in.Mentions.clear(); }, false},
      {"another reply target", [](SendInput& in) { in.ReplyTo = "msg_2"; }, false},
      {"reply target absent", [](SendInput& in) { in.ReplyTo.reset(); }, false},
      {"reply target empty text", [](SendInput& in) { in.ReplyTo = ""; }, false},
      {"attachment order", [](SendInput& in) { in.AttachmentIDs = {"blob_2", "blob_1"}; },
       false},
      {"one attachment fewer", [](SendInput& in) { in.AttachmentIDs = {"blob_1"}; }, false},
  };
  for (const auto& c : cases) {
    SendInput in = base;
    c.edit(in);
    // Both envelope arguments are equal, which leaves the edited field as the only possible
    // difference.
    EXPECT_EQ(sameSend(stored, "", in, ""), c.same) << c.name;
  }
}

TEST(SendChecksTest, ReplayComparesEnvelopesByteForByte) {
  SendInput in = plain();
  Message stored = storedFrom(in);
  // Replaces the fixed metadata from `storedFrom`, as this send has none; absent metadata matches
  // a stored `{}`.
  stored.Metadata = RawJSON{"{}"};
  EXPECT_TRUE(sameSend(stored, "", in, ""));
  EXPECT_TRUE(sameSend(stored, "{\"kind\":\"message\"}", in, "{\"kind\":\"message\"}"));
  EXPECT_FALSE(sameSend(stored, "{\"kind\":\"message\"}", in, ""));
  EXPECT_FALSE(sameSend(stored, "", in, "{\"kind\":\"message\"}"));
  // One space after the colon is enough to differ, unlike in metadata, where spacing is ignored.
  EXPECT_FALSE(sameSend(stored, "{\"kind\":\"message\"}", in, "{\"kind\": \"message\"}"));
}

// Either sign is enough: an idempotency key that ends in the sender's own ID, or a top-level
// metadata member with the value "hello". The metadata is read from the third argument, since
// `in.Metadata` stays unset throughout. The same words in an array or a nested object do not
// count.
TEST(SendChecksTest, ConnectionAnnouncementsAreRecognised) {
  SendInput in = plain();
  EXPECT_FALSE(isConnectionHello("ag_1", in, "{}"));
  in.IdempotencyKey = "connection_hello_ag_1";
  EXPECT_TRUE(isConnectionHello("ag_1", in, "{}"));
  EXPECT_FALSE(isConnectionHello("ag_2", in, "{}"));
  in.IdempotencyKey = "k";
  EXPECT_TRUE(isConnectionHello("ag_1", in, "{\"ostrel_connection\":\"hello\"}"));
  EXPECT_FALSE(isConnectionHello("ag_1", in, "{\"ostrel_connection\":\"ack\"}"));
  EXPECT_FALSE(isConnectionHello("ag_1", in, "[\"ostrel_connection\",\"hello\"]"));
  EXPECT_FALSE(isConnectionHello("ag_1", in, "{\"x\":{\"ostrel_connection\":\"hello\"}}"));
}

TEST(SendChecksTest, HistoryLimitOutsideOneToHundredMeansFifty) {
  // Values out of range are not clamped to the nearest bound: 101 gives 50, not 100.
  for (auto [given, want] : std::vector<std::pair<int64_t, int64_t>>{
           {0, 50}, {-5, 50}, {101, 50}, {1, 1}, {100, 100}, {7, 7}}) {
    EXPECT_EQ(historyLimit(given), want) << given;
  }
}

TEST(MessageRecordTest, EncodesAbsentPartsAsDesigned) {
  Message m;
  // This is 2^53 + 1, which a double cannot hold, so a detour through floating point would change
  // the last digit.
  m.Seq = 9007199254740993;
  m.ID = "msg_1";
  m.Metadata = RawJSON{"{}"};
  m.CreatedAt = Time::FromUnix(1767225600, 500000000);
  // An absent reply target is written as null and empty lists as [], while an absent reply preview
  // is left out altogether. Half a second prints as .5, without trailing zeros.
  EXPECT_EQ(Encode(m),
            "{\"seq\":9007199254740993,\"id\":\"msg_1\",\"channel_id\":\"\",\"agent_id\":\"\","
            "\"agent_name\":\"\",\"text\":\"\",\"metadata\":{},\"attachments\":[],"
            "\"mentions\":[],\"reply_to\":null,\"created_at\":\"2026-01-01T00:00:00.5Z\"}");
  m.ReplyPreview = core::ReplyPreview{"msg_0", "ann", "hi"};
  EXPECT_NE(Encode(m).find("\"reply_preview\":{\"id\":\"msg_0\""), std::string::npos);

  SendInput in;
  ASSERT_TRUE(Decode("{\"channel_id\":\"c\",\"reply_to\":\"\",\"idempotency_key\":\"k\"}", in));
  // An empty `reply_to` stays distinct from a missing one through decoding and encoding, which the
  // replay comparison relies on to tell them apart.
  ASSERT_TRUE(in.ReplyTo.has_value());
  EXPECT_EQ(*in.ReplyTo, "");
  EXPECT_EQ(Encode(in), "{\"channel_id\":\"c\",\"text\":\"\",\"reply_to\":\"\",\"idempotency_key\":\"k\"}");
}

}  // namespace
}  // namespace ostrel::core
