/*
 * Checks how JSON becomes an InboxEvent and how a stored event survives being written and read
 * again. One table passes text through DecodeInboxEvent and looks at either the error or the
 * decoded notice, a round trip goes through Encode and back, and the last table builds events by
 * hand to ask isConnectionNotice about their metadata. The tests share no state, so they can run
 * in any order.
 */
#include "inbox/event.h"

#include <gtest/gtest.h>

#include "base/record.h"

namespace ostrel::inbox {
namespace {

TEST(InboxEvent, DecodesEachKindFromItsNoticeOrPayload) {
  struct Case {
    const char* name;
    const char* json;
    const char* error;  // substring of the error, or null for success
    // Left null in the error rows, where there is no event to look at.
    std::function<void(const InboxEvent&)> check;
  };
  std::vector<Case> cases = {
      {"inline semantic notice wins over the payload",
       R"({"seq":3,"kind":"semantic_attention","semantic":{"suggestion_id":"sg_inline","owner_agent_id":"ag_1"},"payload":{"suggestion_id":"sg_payload"}})",
       nullptr,
       [](const InboxEvent& e) {
         // A failed ASSERT leaves just this lambda. It guards the dereference below, and the loop
         // still goes on to the next row.
         ASSERT_TRUE(e.Semantic);
         EXPECT_EQ(e.Semantic->SuggestionID, "sg_inline");
       }},
      {"semantic notice taken from the payload",
       R"({"seq":3,"kind":"semantic_attention","payload":{"suggestion_id":"sg_p","confidence":0.9,"classification":"blocker"}})",
       nullptr,
       [](const InboxEvent& e) {
         ASSERT_TRUE(e.Semantic);
         EXPECT_EQ(e.Semantic->SuggestionID, "sg_p");
         EXPECT_DOUBLE_EQ(e.Semantic->Confidence, 0.9);
         // The payload was read as the notice, so the message fields of the event stay empty.
         EXPECT_TRUE(e.Payload.ID.empty());
       }},
      {"collaboration notice without key or payload", R"({"seq":4,"kind":"collaboration_attention"})",
       "carries no notice", nullptr},
      {"collaboration payload null gives an empty notice",
       R"({"seq":4,"kind":"collaboration_attention","payload":null})", nullptr,
       [](const InboxEvent& e) {
         // A payload of null counts as present and gives a notice with empty fields, while the row
         // above has no payload key at all and is an error.
         ASSERT_TRUE(e.Collaboration);
         EXPECT_TRUE(e.Collaboration->RequestID.empty());
       }},
      {"join request decoded from the wire kind",
       R"({"seq":5,"kind":"join_requested","payload":{"request_id":"jr_1","name":"Bo","verification_phrase":"blue fox","expires_at":"2026-12-14T10:00:00Z"}})",
       nullptr,
       [](const InboxEvent& e) {
         ASSERT_TRUE(e.JoinRequest);
         EXPECT_EQ(e.JoinRequest->VerificationPhrase, "blue fox");
       }},
      {"message keeps its Message",
       R"({"seq":6,"kind":"message","channel_id":"ch_1","mentioned":true,"payload":{"id":"msg_1","agent_id":"ag_2","text":"hi","mentions":["ag_1"],"metadata":{"a":1}}})",
       nullptr,
       [](const InboxEvent& e) {
         EXPECT_EQ(e.Payload.ID, "msg_1");
         EXPECT_EQ(e.Payload.Text, "hi");
         EXPECT_TRUE(e.Mentioned);  // kept as decoded; the intake recomputes it
         // Metadata stays raw JSON text, so the comparison is on the exact characters.
         EXPECT_EQ(e.Payload.Metadata.text, R"({"a":1})");
       }},
      {"member of the wrong type", R"({"seq":"7","kind":"message","payload":{}})",
       "cannot unmarshal", nullptr},
      {"payload of the wrong type", R"({"seq":7,"kind":"message","payload":{"text":5}})",
       "cannot unmarshal", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = DecodeInboxEvent(c.json);
    // Error rows must end here: their check is null, and calling an empty std::function throws.
    if (c.error != nullptr) {
      ASSERT_FALSE(e);
      EXPECT_NE(e.error().find(c.error), std::string::npos) << e.error();
      continue;
    }
    ASSERT_TRUE(e) << e.error();
    c.check(*e);
  }
}

TEST(InboxEvent, NoticeKindsReadBackFromTheStateFileKeepTheirNotice) {
  InboxEvent e;
  e.Seq = 9;
  e.Kind = std::string(kKindCollaboration);
  // The values are positional; the second one, "req_1", is the RequestID read back below.
  e.Collaboration = CollaborationNotice{"ag_1", "req_1", "msg_9", "review_due"};
  std::string text = Encode(e);
  // Stored under its own key beside an empty payload, which is never read back.
  EXPECT_NE(text.find(R"("collaboration":{)"), std::string::npos);
  EXPECT_NE(text.find(R"("payload":{)"), std::string::npos);
  auto back = DecodeInboxEvent(text);
  ASSERT_TRUE(back) << back.error();
  ASSERT_TRUE(back->Collaboration);
  EXPECT_EQ(back->Collaboration->RequestID, "req_1");
  // Comparing the text covers the members not checked one by one, as far as Encode writes them.
  EXPECT_EQ(Encode(*back), text);
}

TEST(InboxEvent, ConnectionNoticeNeedsBothTypedMembers) {
  struct Case {
    const char* metadata;
    bool notice;
  };
  // The rows separate a value from its type: the string "true" is not the boolean true, and the
  // number 1 is not a string. Metadata that is an array simply gives false.
  for (const Case& c : std::vector<Case>{
           {R"({"ostrel_connection":"hello","ostrel_listener":true})", true},
           {R"({"ostrel_connection":"hello","ostrel_listener":false})", false},
           {R"({"ostrel_connection":"hello"})", false},
           {R"({"ostrel_connection":"hello","ostrel_listener":"true"})", false},
           {R"({"ostrel_connection":1,"ostrel_listener":true})", false},
           {R"([1])", false}}) {
    SCOPED_TRACE(c.metadata);
    InboxEvent e;
    e.Kind = "message";
    e.Payload.ID = "msg_1";
    e.Payload.Metadata.text = c.metadata;
    EXPECT_EQ(isConnectionNotice(e), c.notice);
  }
}

}  // namespace
}  // namespace ostrel::inbox
