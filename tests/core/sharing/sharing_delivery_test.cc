// Collaboration deliveries under message protection: a delivery states the request's objective
// as its purpose and its authorization as context, so a guarded contact room checks it like any
// draft; a held delivery goes out once the owner approves and the request is retried.
#include <gtest/gtest.h>

#include "core/contacts/collab_fixture.h"
#include "core/common/text.h"
#include "support/scripted_evaluator.h"
#include "support/sharing_owner.h"

namespace ostrel::core {
namespace {

// Builds its own guarded service on the collaboration fixture. The environment answers just the
// protection switch, so no cache key is set and a delivery's verdict comes from the evaluator.
class SharingDeliveryTest : public CollabTest {
 protected:
  void SetUp() override {
    CollabTest::SetUp();
    svc_.Env = [](std::string_view name) -> std::optional<std::string> {
      if (name == "MESSAGE_PROTECTION_ENABLED") {
        return "true";
      }
      return std::nullopt;
    };
    evaluator_ = std::make_shared<testing::ScriptedEvaluator>();
    auto engine = std::make_shared<semantic::Engine>();
    engine->Config.Provider = "test";
    engine->Config.Model = evaluator_->model();
    engine->Config.APIKey = "k";
    engine->Provider = evaluator_;
    svc_.Semantics = engine;
    testing::SharingOwner(*svc_.DB).set(alice_.ID, "*", "selective");
    // The script reads need_, sensitivity_ and category_ when it is called, so a test can change
    // them after SetUp and before it sends.
    evaluator_->script([this](const JSON& input, const semantic::Questions& q) {
      seen_ = input;
      return tl::expected<semantic::Result, std::string>(testing::Answered(
          q, evaluator_->model(),
          {{"need", {need_, 0.95}}, {"sensitivity", {sensitivity_, 0.95}},
           {"category", {category_, 0.95}}}));
    });
  }

  std::shared_ptr<testing::ScriptedEvaluator> evaluator_;
  JSON seen_;
  std::string need_ = "essential", sensitivity_ = "none", category_ = "none";
};

TEST_F(SharingDeliveryTest, ARequestReachesAGuardedContactRoom) {
  CollaborationRequest req = create(request("guarded-1"));
  EXPECT_EQ(req.Status, "awaiting_response");
  EXPECT_EQ(deliveries(req.ID), 1);
  EXPECT_EQ(seen_["purpose"], "Find why the nightly build fails");
  EXPECT_EQ(seen_["context"], "The user asked for help with the nightly build");
  EXPECT_EQ(seen_["text"], "Could you check why the nightly build fails?");
}

TEST_F(SharingDeliveryTest, AFlaggedDeliveryIsHeldAndRetriedOnceApproved) {
  // These answers give an uncertain decision. The delivery already carries a context, the
  // authorization, so it is held for the owner and not returned with a request for one.
  need_ = "uncertain";
  sensitivity_ = "ordinary";
  category_ = "contact";
  CollaborationInput in = request("guarded-2");
  in.Text = "Could you mail dana@example.org about the nightly build?";
  // An objective past the purpose's 160 bytes, with a two-byte character across the cut.
  in.Objective = std::string(159, 'o') + "\xc3\xa9 and more";
  auto first = svc_.CreateCollaboration(ctx_, alice_, in);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Code, "sharing_review_required");
  // The failed call returns no request, but its row stays behind in "sending", so the ID is read
  // from the table; the retry needs it.
  const std::string requestID =
      text("SELECT id FROM collaboration_requests WHERE owner_agent_id = $1", {alice_.ID});
  ASSERT_FALSE(requestID.empty());
  CollaborationRequest held = read(requestID);
  EXPECT_EQ(held.Status, "sending");
  EXPECT_EQ(held.DeliveryError, "Message held for private sharing review.");
  EXPECT_EQ(deliveries(requestID), 0);
  const std::string purpose =
      text("SELECT purpose FROM sharing_reviews WHERE owner_agent_id = $1", {alice_.ID});
  EXPECT_EQ(purpose, std::string(159, 'o')) << "cut before the character that does not fit";
  EXPECT_TRUE(ValidUTF8(purpose));

  testing::SharingOwner(*svc_.DB)
      .decideReview(text("SELECT id FROM sharing_reviews WHERE owner_agent_id = $1", {alice_.ID}),
                    "approved");
  // The evaluator would still answer uncertain, so success here means that the retry matched the
  // approved review. Had it built a different draft, it would have been held again or found stale.
  auto retried = svc_.RetryCollaboration(ctx_, alice_, requestID);
  ASSERT_TRUE(retried) << retried.error().Code << ": " << retried.error().Message;
  EXPECT_EQ(retried->Status, "awaiting_response");
  EXPECT_EQ(deliveries(requestID), 1);
  EXPECT_EQ(text("SELECT status FROM sharing_reviews WHERE owner_agent_id = $1", {alice_.ID}),
            "sent");
}

}  // namespace
}  // namespace ostrel::core
