/*
 * Follows whole sends through message protection, from the switch and the settings that decide
 * whether a room is guarded to the draft being sent, returned for more context, held for the owner
 * or refused. Most tests set alice's rule through owner_, script the classifier's answers, send
 * with failure() and check the error's code and its advice on retrying. A held draft is then
 * decided on the owner's side and sent again under the same idempotency key. The last fixture
 * calls prepareSharing and enforceSharing separately, or stalls a real send on the workspace lock,
 * to change settings or membership between the guard's reading and the final commit.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/messages/send_hooks.h"
#include "core/sharing/sharing_fixture.h"

namespace ostrel::core {
namespace {

// The two retry texts differ in the key: a returned draft left nothing behind and needs a new key,
// while a held one is found again by its old key.
const char* kRetryContext =
    "Resend the draft with sharing_purpose and sharing_context, using a new idempotency_key. "
    "The message has not been sent or queued for owner review.";
const char* kRetryReview =
    "Wait for the owner to review this message, then retry with the same idempotency key.";

// The same credential goes out under each spelling that must not count, and is then refused once
// the exact word is set. Alice has a rule throughout, so the switch alone makes the difference.
TEST_F(SharingTest, OnlyTheExactWordTrueSwitchesTheGuardOn) {
  owner_->set(alice_.ID, "*", "private");
  const std::string secret = "key sk-abcdefghij0123456789abcd";
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>("TRUE"),
        std::optional<std::string>("True"), std::optional<std::string>(" true"),
        std::optional<std::string>("true "), std::optional<std::string>("1"),
        std::optional<std::string>("")}) {
    setEnv("MESSAGE_PROTECTION_ENABLED", value);
    EXPECT_EQ(failure(alice_, input(ws_.channel(), secret)).Code, "ok")
        << "value '" << value.value_or("<unset>") << "'";
  }
  EXPECT_EQ(evaluator_->calls(), 0);
  setEnv("MESSAGE_PROTECTION_ENABLED", "true");
  // This draft states no purpose either, yet the answer is about the credential: that scan comes
  // before the request for context.
  Error e = failure(alice_, input(ws_.channel(), secret));
  EXPECT_EQ(e.Status, 403);
  EXPECT_EQ(e.Code, "credential_blocked");
  EXPECT_EQ(e.Message, "Remove credentials before sharing.");
  EXPECT_EQ(e.Next.at("prompt"),
            "Remove credentials, recovery codes, or authentication secrets from the entire "
            "outgoing draft. Do not copy them into sharing_purpose or sharing_context.");
  EXPECT_EQ(e.Next.at("retry"),
            "Resend a safe draft with a new idempotency_key after removing the secret.");
}

TEST_F(SharingTest, WhichRoomsAreGuarded) {
  const std::string other = svc_.CreateRoom(ctx_, "Other", alice_)->ID;
  const std::string otherChannel = newChannel(other, "general");
  const std::string vault = vaultChannel(alice_);
  // A cheap probe for the guard: "ok" means the room is unguarded, and sharing_context_required
  // means the guard ran and stopped at the missing purpose.
  auto blank = [&](const std::string& channel) {
    SendInput in = input(channel, "hello there");
    return failure(alice_, in).Code;  // no purpose: a guarded room asks for one
  };
  // No setting at all: nothing is guarded.
  EXPECT_EQ(blank(ws_.channel()), "ok");
  EXPECT_EQ(blank(otherChannel), "ok");
  // A default guards every shared room, never the vault.
  owner_->set(alice_.ID, "*", "selective");
  EXPECT_EQ(blank(ws_.channel()), "sharing_context_required");
  EXPECT_EQ(blank(otherChannel), "sharing_context_required");
  EXPECT_EQ(blank(vault), "ok");
  // A room's own row overrides the default for that room only; without a default only it is
  // guarded.
  owner_->clear(alice_.ID, "*");
  // The default is cleared first, so this row stands alone and the first room, having no row of
  // its own, becomes unguarded again.
  owner_->set(alice_.ID, other, "private");
  EXPECT_EQ(blank(ws_.channel()), "ok");
  EXPECT_EQ(blank(otherChannel), "sharing_context_required");
  // Another agent's setting does not guard this one.
  owner_->set(bob_.ID, "*", "private");
  // Bob's default guards bob in the same room where alice's next send passes.
  EXPECT_EQ(failure(bob_, input(ws_.channel(), "hi")).Code, "sharing_context_required");
  EXPECT_EQ(blank(ws_.channel()), "ok");
}

TEST_F(SharingTest, SettingReadsTheRoomRowTheDefaultOrNothing) {
  const std::string other = svc_.CreateRoom(ctx_, "Other", alice_)->ID;
  auto get = [&](const std::string& room) { return svc_.SharingSetting(ctx_, alice_, "", room); };

  // With no row the answer is still a full setting: selective, disabled and at revision 0. A
  // stored row starts at revision 1, so 0 tells a missing setting from a saved one.
  auto none = get(ws_.room());
  ASSERT_TRUE(none);
  EXPECT_EQ(Encode(*none), R"({"owner_agent_id":")" + alice_.ID + R"(","room_id":")" +
                               ws_.room() +
                               R"(","preset":"selective","provider_available":true,)"
                               R"("needs_refresh":false,"enabled":false,"revision":0})");
  // The last argument saves the rule without consent to the provider. The rule is enabled all the
  // same and reports that it needs a refresh.
  owner_->set(alice_.ID, "*", "private", false);
  auto byDefault = get(other);
  ASSERT_TRUE(byDefault);
  EXPECT_EQ(byDefault->RoomID, "*");
  EXPECT_EQ(byDefault->Preset, "private");
  EXPECT_TRUE(byDefault->Enabled);
  EXPECT_TRUE(byDefault->NeedsRefresh);
  EXPECT_EQ(byDefault->Revision, 1);
  // An empty room name reads the default, just as "*" does.
  EXPECT_EQ(get("")->RoomID, "*");
  owner_->set(alice_.ID, other, "selective");
  EXPECT_EQ(get(other)->RoomID, other);
  EXPECT_EQ(get("*")->Preset, "private") << "asking for * reads the default only";

  // The agent's own vault gets the same answer as a room that does not exist.
  for (const std::string& hidden :
       {std::string("room_nope"), text("SELECT room_id FROM channels WHERE id = $1",
                                       {vaultChannel(alice_)})}) {
    auto e = get(hidden);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Code, "not_found");
    EXPECT_EQ(e.error().Message, "Room not found.");
  }
  auto unseen = svc_.SharingSetting(ctx_, bob_, "", other);
  ASSERT_FALSE(unseen) << "bob is not a member of the other room";

  svc_.Semantics = nullptr;
  EXPECT_FALSE(get("*")->ProviderAvailable);
  // An engine without a key counts as unavailable, just like having no engine at all.
  engine_->Config.APIKey = "";
  svc_.Semantics = engine_;
  EXPECT_FALSE(get("*")->ProviderAvailable);
}

// Encryption alone does not bring this error; it takes a rule that would have the server inspect
// the text. The first send therefore checks that the code is absent, and the second, after the
// rule is set, that it is present.
TEST_F(SharingTest, EncryptedRoomsCannotBeGuarded) {
  svc_.DB->Exec(ctx_, "UPDATE rooms SET encryption_mode = 'e2ee' WHERE id = $1", {ws_.room()});
  EXPECT_NE(failure(alice_, draft("hi")).Code, "encrypted_sharing_unsupported");
  owner_->set(alice_.ID, "*", "selective");
  Error e = failure(alice_, draft("hi"));
  EXPECT_EQ(e.Status, 409);
  EXPECT_EQ(e.Code, "encrypted_sharing_unsupported");
  EXPECT_EQ(e.Message, "The server cannot inspect encrypted messages.");
}

TEST_F(SharingTest, BlankPurposeAsksForContextAndHoldsNothing) {
  owner_->set(alice_.ID, "*", "selective");
  // The purpose holds a space, a tab and a newline, which counts as blank. The draft stops there:
  // no review row is written and the classifier is not called.
  Error e = failure(alice_, draft("hello", "k1", " \t\n"));
  EXPECT_EQ(e.Status, 409);
  EXPECT_EQ(e.Code, "sharing_context_required");
  EXPECT_EQ(e.Message, "Message paused for more task context.");
  EXPECT_EQ(e.Next.at("reason"), "purpose");
  EXPECT_EQ(e.Next.at("prompt"),
            "State the current user task in sharing_purpose. In sharing_context, explain why this "
            "message is needed and who needs to receive it. Do not repeat private values in "
            "sharing_context or invent permission.");
  EXPECT_EQ(e.Next.at("retry"), kRetryContext);
  EXPECT_EQ(count("SELECT count(*) FROM sharing_reviews WHERE owner_agent_id = $1", {alice_.ID}), 0);
  EXPECT_EQ(evaluator_->calls(), 0);
}

// Drives each classifier decision through a send. What happens next also depends on the number of
// members and on whether the draft explains itself: a flagged draft without a context is returned
// to the agent, and the same kind of draft with one goes to the owner.
TEST_F(SharingTest, DecisionsPassAskOrHold) {
  // Carol joins the group but not the first room, which keeps that room at two members for the
  // cases "between two", while the group has three.
  const Agent carol = newAgent(ws_.id());
  const std::string group = svc_.CreateRoom(ctx_, "Group", alice_)->ID;
  const std::string groupChannel = newChannel(group, "all");
  join(group, bob_);
  join(group, carol);
  owner_->set(alice_.ID, "*", "selective");
  struct Case {
    const char* label;
    std::string need, sensitivity, category;
    bool inGroup;
    bool withContext;
    std::string code;    // "ok", or the failure
    std::string reason;  // next.reason
  };
  // Ordinary contact data shows the effect of the group. Between two it is sent; to three it comes
  // back with the reason "group"; to three with a context it is held. The secret row gets the same
  // code as a credential found by the text scan, although its text has none.
  const Case cases[] = {
      {"nothing personal", "essential", "none", "none", true, false, "ok", ""},
      {"contact detail between two", "essential", "ordinary", "contact", false, false, "ok", ""},
      {"contact detail to a group", "essential", "ordinary", "contact", true, false,
       "sharing_context_required", "group"},
      {"contact detail to a group, explained", "essential", "ordinary", "contact", true, true,
       "sharing_review_required", "This group message includes personal information."},
      {"merely relevant", "relevant", "ordinary", "contact", false, false,
       "sharing_context_required", "optional"},
      {"sensitive and not essential", "relevant", "sensitive", "health", false, false,
       "sharing_context_required", "sensitive_optional"},
      {"sensitive", "essential", "sensitive", "health", false, true, "sharing_review_required",
       "This draft may share sensitive information."},
      {"unrelated", "unrelated", "none", "none", false, false, "sharing_context_required",
       "unrelated"},
      {"uncertain", "uncertain", "ordinary", "contact", false, true, "sharing_review_required",
       "This draft may share uncertain information."},
      {"secret", "relevant", "secret", "other", false, false, "credential_blocked", ""},
  };
  for (const auto& c : cases) {
    evaluator_->answer(c.need, c.sensitivity, c.category);
    SendInput in = draft(std::string("draft: ") + c.label);
    in.ChannelID = c.inGroup ? groupChannel : ws_.channel();
    if (c.withContext) {
      in.SharingContext = "The user asked me to share this with the team.";
    }
    Error e = failure(alice_, in);
    EXPECT_EQ(e.Code, c.code) << c.label;
    if (!c.reason.empty()) {
      EXPECT_EQ(e.Next.at("reason"), c.reason) << c.label;
    }
    // The review named in the reply must be the one stored under this key, with the classifier's
    // category, since the owner decides by that row.
    if (e.Code == "sharing_review_required") {
      EXPECT_EQ(e.Message, "Message held for private sharing review.");
      EXPECT_EQ(e.Next.at("retry"), kRetryReview);
      EXPECT_EQ(str(e.Next.at("review_id")), owner_->reviewID(alice_.ID, in.IdempotencyKey));
      EXPECT_EQ(text("SELECT category FROM sharing_reviews WHERE idempotency_key = $1",
                     {in.IdempotencyKey}),
                c.category);
    }
    // Checks the table as well as the reply: one message when sent, none when returned, held or
    // blocked.
    EXPECT_EQ(messagesWithKey(alice_, in.IdempotencyKey), c.code == "ok" ? 1 : 0) << c.label;
  }
  // The prompts by reason.
  evaluator_->answer("essential", "sensitive", "health");
  EXPECT_EQ(failure(alice_, draft("x")).Next.at("prompt"),
            "This draft appears to include sensitive personal information. Remove it unless the "
            "user authorized this disclosure; if authorized, explain the relevant instruction and "
            "why the recipients need it. Do not repeat private values in sharing_context or "
            "invent permission.");
}

// Takes one draft through its whole life: held, retried while pending, changed, approved, and sent
// by eight threads at once. The review is tied to both the key and the exact draft.
TEST_F(SharingTest, HeldDraftWaitsForItsReviewAndOneApprovalSendsOnce) {
  owner_->set(alice_.ID, "*", "selective");
  evaluator_->answer("uncertain", "ordinary", "contact");
  SendInput in = draft("Mail dana@example.org");
  in.SharingContext = "The user asked for Dana's address.";
  Error held = failure(alice_, in);
  ASSERT_EQ(held.Code, "sharing_review_required");
  const std::string review = str(held.Next.at("review_id"));
  EXPECT_TRUE(review.starts_with("share_"));
  EXPECT_EQ(reviewStatus(review), "pending");
  // Retries while pending point at the same review, and cost no more checks.
  const int calls = evaluator_->calls();
  for (int i = 0; i < 2; ++i) {
    Error again = failure(alice_, in);
    EXPECT_EQ(again.Code, "sharing_review_required");
    EXPECT_EQ(str(again.Next.at("review_id")), review);
  }
  EXPECT_EQ(evaluator_->calls(), calls);
  // The same key with another draft is stale.
  SendInput changed = in;
  changed.Text += "!";
  EXPECT_EQ(failure(alice_, changed).Code, "sharing_review_stale");

  owner_->decideReview(review, "approved");
  std::vector<std::thread> racers;
  std::vector<std::string> ids(8);
  for (int i = 0; i < 8; ++i) {
    racers.emplace_back([&, i] {
      auto m = svc_.Send(ctx_, alice_, in);
      // A failed racer stores its error code here, so the comparisons below would expose it beside
      // the message IDs.
      ids[i] = m ? m->ID : m.error().Code;
    });
  }
  for (auto& t : racers) {
    t.join();
  }
  for (const auto& id : ids) {
    EXPECT_EQ(id, ids[0]) << "every racing retry answers the one message";
  }
  // Without this the test would also pass if all eight had failed with the same code.
  EXPECT_TRUE(ids[0].starts_with("msg_"));
  EXPECT_EQ(messagesWithKey(alice_, in.IdempotencyKey), 1);
  EXPECT_EQ(reviewStatus(review), "sent");
  // The review records the message it was spent on, which ties the single approval to the single
  // send.
  EXPECT_EQ(text("SELECT message_id FROM sharing_reviews WHERE id = $1", {review}), ids[0]);
}

// Three ways a review can end without approval. The refusals carry no next step, because retrying
// with the same key cannot succeed.
TEST_F(SharingTest, ReviewOutcomesForARetry) {
  owner_->set(alice_.ID, "*", "selective");
  evaluator_->answer("uncertain", "ordinary", "contact");
  struct Case {
    std::string decide;  // how the owner's side leaves the review
    bool pastExpiry;
    int status;
    std::string code, message;
  };
  // The first case leaves the status at "pending" and moves expires_at into the past, so the retry
  // has to compare the time and not trust the status alone.
  const Case cases[] = {
      {"pending", true, 409, "sharing_review_expired",
       "Review expired. Send a fresh draft with a new idempotency key."},
      {"expired", false, 409, "sharing_review_expired",
       "Review expired. Send a fresh draft with a new idempotency key."},
      {"denied", false, 403, "sharing_denied", "The owner declined or expired this disclosure."},
  };
  for (const auto& c : cases) {
    // The decision is part of the text, which gives each case a draft of its own.
    SendInput in = draft("Mail dana@example.org about " + c.decide);
    in.SharingContext = "asked by the user";
    Error held = failure(alice_, in);
    ASSERT_EQ(held.Code, "sharing_review_required");
    const std::string review = str(held.Next.at("review_id"));
    if (c.decide != "pending") {
      owner_->decideReview(review, c.decide);
    }
    if (c.pastExpiry) {
      svc_.DB->Exec(ctx_, "UPDATE sharing_reviews SET expires_at = now() - interval '1 second'"
                          " WHERE id = $1", {review});
    }
    Error e = failure(alice_, in);
    EXPECT_EQ(e.Status, c.status) << c.decide;
    EXPECT_EQ(e.Code, c.code) << c.decide;
    EXPECT_EQ(e.Message, c.message) << c.decide;
    EXPECT_TRUE(e.Next.empty()) << c.decide;
  }
}

// The owner would be deciding about a known audience, so a new member invalidates the held draft
// even though its text, key and rule are unchanged.
TEST_F(SharingTest, AMemberJoiningMakesAHeldDraftStale) {
  owner_->set(alice_.ID, "*", "selective");
  evaluator_->answer("uncertain", "ordinary", "contact");
  SendInput in = draft("Mail dana@example.org");
  in.SharingContext = "asked by the user";
  ASSERT_EQ(failure(alice_, in).Code, "sharing_review_required");
  join(ws_.room(), newAgent(ws_.id()));
  Error e = failure(alice_, in);
  EXPECT_EQ(e.Code, "sharing_review_stale");
  EXPECT_EQ(e.Message,
            "Sharing or room membership changed. Send a fresh draft with a new idempotency key.");
}

TEST_F(SharingTest, AttachmentsAreHeldWhateverThePurposeAndSentOnceApproved) {
  owner_->set(alice_.ID, "*", "selective");
  addBlob("blob_1", ws_.channel(), alice_, false);
  // Made with input() and not draft(), so it has no purpose. Text like this alone would be
  // returned for context; the attachment sends it to the owner instead.
  SendInput in = input(ws_.channel(), "the report");
  in.AttachmentIDs = {"blob_1"};
  Error held = failure(alice_, in);
  ASSERT_EQ(held.Code, "sharing_review_required");
  EXPECT_EQ(held.Next.at("reason"), "Review attachments before sending.");
  // The classifier sees text and not files, so it is not asked, and the review's category is the
  // fixed "other".
  EXPECT_EQ(evaluator_->calls(), 0);
  const std::string review = str(held.Next.at("review_id"));
  EXPECT_EQ(text("SELECT category FROM sharing_reviews WHERE id = $1", {review}), "other");
  owner_->decideReview(review, "approved");
  auto sent = svc_.Send(ctx_, alice_, in);
  ASSERT_TRUE(sent) << sent.error().Code;
  EXPECT_EQ(sent->Attachments.size(), 1u);
  EXPECT_EQ(reviewStatus(review), "sent");
}

// An approval covers a decision about personal data and does not open the way for credentials. The
// scan runs on each send and covers the metadata, the purpose and the context as well as the text.
TEST_F(SharingTest, CredentialsAreBlockedEvenUnderAnApprovedReview) {
  owner_->set(alice_.ID, "*", "selective");
  evaluator_->answer("uncertain", "ordinary", "contact");
  SendInput in = draft("Mail dana@example.org");
  in.SharingContext = "asked by the user";
  Error held = failure(alice_, in);
  ASSERT_EQ(held.Code, "sharing_review_required");
  owner_->decideReview(str(held.Next.at("review_id")), "approved");
  // The same key with a token in its metadata: blocked before the review is looked at.
  SendInput leaky = in;
  leaky.Metadata = RawJSON{R"({"note":"ghp_ABCDEFGHIJ0123456789xyz"})"};
  // A stale review would also refuse this draft, so the code matters: credential_blocked shows
  // that the scan came first.
  EXPECT_EQ(failure(alice_, leaky).Code, "credential_blocked");
  // Loops over pointers to members, so each round puts the token in one field of an otherwise
  // harmless draft.
  for (auto field : {&SendInput::SharingPurpose, &SendInput::SharingContext}) {
    SendInput s = draft("fine");
    s.*field = "vq_" + std::string(64, 'a');
    EXPECT_EQ(failure(alice_, s).Code, "credential_blocked");
  }
  // The approved draft itself was not sent again, so no message from alice may exist at all.
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE agent_id = $1", {alice_.ID}), 0);
}

// When no verdict can be had, a guarded draft is held for the owner and is neither sent nor lost.
// The rule without consent is held as well, with a reason that asks for the rule to be saved.
TEST_F(SharingTest, UnavailableCheckOrStaleRuleHoldsTheDraft) {
  owner_->set(alice_.ID, "*", "selective");
  struct Case {
    const char* label;
    std::function<void()> arrange;
    std::string reason;
  };
  const std::string unavailable = "Privacy check unavailable. Review this exact draft or retry later.";
  // The steps build on each other and must stay in this order: the second puts back the engine
  // that the first removed, the third gives it a key again, and the last replaces the broken
  // script so that missing consent is the one remaining cause.
  const Case cases[] = {
      {"no engine", [&] { svc_.Semantics = nullptr; }, unavailable},
      {"engine without key",
       [&] {
         engine_->Config.APIKey = "";
         svc_.Semantics = engine_;
       },
       unavailable},
      {"classifier error",
       [&] {
         engine_->Config.APIKey = "k";
         evaluator_->script([](const JSON&, const semantic::Questions&) {
           return tl::expected<semantic::Result, std::string>(tl::unexpected(std::string("down")));
         });
       },
       unavailable},
      {"answers that fail validation",
       [&] {
         evaluator_->script([](const JSON&, const semantic::Questions&) {
           // The call succeeds but has no answers, so it fails the validation and not the request.
           return tl::expected<semantic::Result, std::string>(semantic::Result{"varnook/zov-1", {}});
         });
       },
       unavailable},
      {"rule saved without provider consent",
       [&] {
         evaluator_->answer("essential", "none", "none");
         owner_->set(alice_.ID, "*", "selective", false);
       },
       "Save this sharing rule before automatic checks can run. Review this draft or update the "
       "rule."},
  };
  for (const auto& c : cases) {
    c.arrange();
    Error e = failure(alice_, draft(std::string("plain words for ") + c.label));
    EXPECT_EQ(e.Code, "sharing_review_required") << c.label;
    EXPECT_EQ(e.Next.at("reason"), c.reason) << c.label;
  }
}

TEST_F(SharingTest, RememberedDecisions) {
  setEnv("SHARING_CACHE_KEY", "cache-secret");
  const Agent carol = newAgent(ws_.id());
  join(ws_.room(), carol);  // three in the room: allow needs the group rule
  owner_->set(alice_.ID, "*", "selective");
  const std::string purpose = "Plan the team offsite";
  // Resolved after carol has joined, because the remembered allow is bound to the audience as it
  // stands now; a hash taken earlier would not match the drafts below.
  auto sc = resolveSharingContext(ctx_, *svc_.DB, ws_.channel(), alice_);
  SendInput exact = draft("Dana's number is +1 415 555 2671", "", purpose);
  // An allow is stored with the fingerprint of one payload and the hash of one audience, so it
  // covers repeating that disclosure and not the whole category.
  owner_->remember(alice_.ID, ws_.room(), purpose, "contact", "allow",
                   sharingPreferenceFingerprint(svc_, exact), sc.AudienceHash);
  struct Case {
    std::string label, need, sensitivity, text;
    std::string code;
  };
  // A remembered allow lifts two obstacles, the sensitive decision and the group rule, and just
  // for the same payload. It does not help a draft that is merely relevant or one the classifier
  // is unsure of: those come back for context even with identical text.
  const Case cases[] = {
      {"sensitive, identical payload", "essential", "sensitive", exact.Text, "ok"},
      {"group allow, identical payload", "essential", "ordinary", exact.Text, "ok"},
      {"sensitive, other text", "essential", "sensitive", "Dana: +1 415 555 0000",
       "sharing_context_required"},
      {"optional, identical payload", "relevant", "ordinary", exact.Text,
       "sharing_context_required"},
      {"uncertain, identical payload", "uncertain", "ordinary", exact.Text,
       "sharing_context_required"},
  };
  for (const auto& c : cases) {
    evaluator_->answer(c.need, c.sensitivity, "contact");
    SendInput in = draft(c.text, "", purpose);
    // Each case asks the classifier afresh, not the cache of an identical earlier draft.
    svc_.DB->Exec(ctx_, "DELETE FROM sharing_evaluations WHERE owner_agent_id = $1", {alice_.ID});
    EXPECT_EQ(failure(alice_, in).Code, c.code) << c.label;
  }
  // A remembered deny refuses every draft of that room, purpose and category; a secret is
  // still blocked as a credential first.
  owner_->remember(alice_.ID, ws_.room(), purpose, "health", "deny");
  evaluator_->answer("essential", "ordinary", "health");
  Error denied = failure(alice_, draft("anything", "", purpose));
  EXPECT_EQ(denied.Status, 403);
  EXPECT_EQ(denied.Code, "sharing_denied");
  EXPECT_EQ(denied.Message, "The owner chose not to share this type of information here.");
  // The deny for this category is still in force, so the code shows that a secret is handled ahead
  // of the owner's remembered choice.
  evaluator_->answer("essential", "secret", "health");
  EXPECT_EQ(failure(alice_, draft("anything else", "", purpose)).Code, "credential_blocked");
  // Another purpose is not covered.
  evaluator_->answer("essential", "ordinary", "health");
  // With neither allow nor deny matching, the ordinary group rule applies: three members and no
  // context.
  EXPECT_EQ(failure(alice_, draft("anything", "", "Another task")).Code,
            "sharing_context_required");
}

// Two drafts race for one key. Their texts differ, so they do not share a flight, and waiting for
// two calls ensures that both have started their check before either can be held.
TEST_F(SharingTest, ConcurrentHoldsOfOneKeyKeepOneReview) {
  owner_->set(alice_.ID, "*", "selective");
  evaluator_->answer("uncertain", "ordinary", "contact");
  evaluator_->close();
  SendInput a = draft("Mail dana@example.org", "same-key");
  a.SharingContext = "asked";
  SendInput b = a;
  b.Text = "Mail bo@example.org";
  Error ea, eb;
  std::thread ta([&] { ea = failure(alice_, a); });
  std::thread tb([&] { eb = failure(alice_, b); });
  ASSERT_TRUE(evaluator_->waitForCalls(2));
  evaluator_->open();
  ta.join();
  tb.join();
  // One holds; the other finds the key taken by a different draft, either while inserting
  // (idempotency_conflict) or, when the first insert landed before it looked, as a stale review.
  const bool aHeld = ea.Code == "sharing_review_required";
  // If neither was held, other is ea and the expectation below fails, so the choice here needs no
  // third case.
  const Error& other = aHeld ? eb : ea;
  EXPECT_TRUE(aHeld || eb.Code == "sharing_review_required");
  if (other.Code == "idempotency_conflict") {
    EXPECT_EQ(other.Message, "This idempotency key belongs to a different draft.");
  } else {
    EXPECT_EQ(other.Code, "sharing_review_stale");
  }
  EXPECT_EQ(count("SELECT count(*) FROM sharing_reviews WHERE owner_agent_id = $1", {alice_.ID}), 1);
}

// The two phases called directly, with the change made between them.
class SharingPhasesTest : public SharingTest {
 protected:
  // Prepares the draft, applies the change and then enforces inside a transaction that holds the
  // workspace lock. The result is true when an approval was consumed, false when the draft passed
  // without one, and an error when it must not go out.
  Result<bool> enforceAfter(const SendInput& in, const std::function<void()>& change) {
    auto prepared = prepareSharing(ctx_, svc_, alice_, in);
    EXPECT_TRUE(prepared) << (prepared ? "" : prepared.error().Code);
    // Runs before the transaction opens, so the change is committed by the time enforceSharing
    // reads and may take the workspace lock itself.
    change();
    Tx tx(*svc_.DB, ctx_);
    LockWorkspace(ctx_, tx, alice_.WorkspaceID);
    return enforceSharing(ctx_, svc_, tx, prepared->Fingerprint, alice_, in, prepared->Context);
  }

  // The whole send with the change made while it waits for the workspace lock, after its guard
  // ran: the guard's reads ride with the send's own statements there.
  Result<Message> sendAcrossTheLock(const SendInput& in, const std::function<void()>& change) {
    // This transaction takes the lock first, so the send runs its guard and then stalls. The
    // change has to go through other connections and must not need the same lock: the holder
    // commits after it, so the two would wait for each other without end.
    Tx holder(*svc_.DB, ctx_);
    LockWorkspace(ctx_, holder, alice_.WorkspaceID);
    // Asking for the ID also makes the server assign one. A session blocked on a row lock waits
    // for the transaction ID of the lock's holder, so this text identifies the stalled send in
    // pg_locks.
    const std::string xid = holder.Exec(ctx_, "SELECT pg_current_xact_id()::text", {})[0][0]
                                .as<std::string>();
    Result<Message> got = tl::unexpected(Error{});
    std::thread sender([&] { got = svc_.Send(ctx_, alice_, in); });
    // The send waits on the holder's row lock once it is past its guard.
    for (int i = 0; i < 3000 && count("SELECT count(*) FROM pg_locks WHERE NOT granted AND"
                                       " locktype = 'transactionid' AND transactionid::text = $1",
                                       {xid}) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    change();
    holder.Commit();
    // The thread writes got by reference, so it must be joined before got is returned.
    sender.join();
    return got;
  }
};

TEST_F(SharingPhasesTest, ChangesBetweenThePhasesStopTheSend) {
  const std::string moved =
      "Sharing or room membership changed. Review this draft again with a new idempotency key.";
  struct Case {
    const char* label;
    bool guarded;  // a setting applies when the draft is prepared
    std::function<void()> change;
    std::string message;  // empty: passes
    bool whole = true;    // also through a whole send (the change must not wait for the lock)
  };
  // Saving the same preset again still counts as a change, as it moves the revision. Losing a
  // member counts as much as gaining one. A draft prepared without a guard is stopped too if a
  // rule appears meanwhile, with a message that asks for a plain retry, as there was no review to
  // repeat.
  const Case cases[] = {
      {"nothing changed", true, [] {}, ""},
      {"revision moved", true, [&] { owner_->set(alice_.ID, "*", "selective"); }, moved},
      {"preset changed", true, [&] { owner_->set(alice_.ID, "*", "private"); }, moved},
      {"setting removed", true, [&] { owner_->clear(alice_.ID, "*"); }, moved},
      {"member joined", true, [&] { join(ws_.room(), newAgent(ws_.id())); }, moved, false},
      {"member revoked", true, [&] { revoke(bob_.ID); }, moved},
      {"room encrypted", true,
       [&] {
         svc_.DB->Exec(ctx_, "UPDATE rooms SET encryption_mode = 'e2ee' WHERE id = $1",
                       {ws_.room()});
       },
       moved, false},  // a whole send meets the encryption check first
      {"guard newly applies", false, [&] { owner_->set(alice_.ID, ws_.room(), "private"); },
       "Sharing changed while sending. Retry this draft."},
      {"still unguarded", false, [] {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears what the previous case left, whichever of the two paths it ended on, so each case
    // starts from a known rule in an unencrypted room.
    svc_.DB->Exec(ctx_, "DELETE FROM sharing_settings WHERE owner_agent_id = $1", {alice_.ID});
    svc_.DB->Exec(ctx_, "UPDATE rooms SET encryption_mode = 'standard' WHERE id = $1", {ws_.room()});
    if (c.guarded) {
      owner_->set(alice_.ID, "*", "selective");
    }
    // Undoes the first run's change so that it is a change again in the second. Without restoring
    // bob, revoking him twice would leave the audience the same and the whole send would pass.
    auto reset = [&] {
      svc_.DB->Exec(ctx_, "DELETE FROM sharing_settings WHERE owner_agent_id = $1", {alice_.ID});
      svc_.DB->Exec(ctx_, "UPDATE rooms SET encryption_mode = 'standard' WHERE id = $1",
                    {ws_.room()});
      svc_.DB->Exec(ctx_, "UPDATE agents SET revoked_at = NULL WHERE id = $1", {bob_.ID});
      if (c.guarded) {
        owner_->set(alice_.ID, "*", "selective");
      }
    };
    auto r = enforceAfter(draft(std::string("plain text ") + c.label), c.change);
    if (c.message.empty()) {
      ASSERT_TRUE(r) << r.error().Message;
      // False means that the draft passed on its verdict or for lack of a rule, with no approval
      // spent.
      EXPECT_FALSE(*r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Status, 409);
      EXPECT_EQ(r.error().Code, "sharing_changed");
      EXPECT_EQ(r.error().Message, c.message);
    }
    if (!c.whole) {
      continue;
    }
    reset();
    // The draft gets other words than the one before, so the two paths do not run on the same
    // text.
    auto sent = sendAcrossTheLock(draft(std::string("whole send ") + c.label), c.change);
    if (c.message.empty()) {
      EXPECT_TRUE(sent) << sent.error().Message;
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().Code, "sharing_changed");
      EXPECT_EQ(sent.error().Message, c.message);
    }
  }
}

// The scripted answers allow this draft, so the outcome depends on the review row alone. An
// approved row is consumed, a pending one blocks, and a sent one cannot be used a second time.
TEST_F(SharingPhasesTest, OnlyACurrentApprovalOfThisDraftIsConsumed) {
  owner_->set(alice_.ID, "*", "selective");
  SendInput in = draft("plain text");
  for (const auto& [status, expect] : std::vector<std::pair<std::string, std::string>>{
           {"approved", "consumed"}, {"pending", "refused"}, {"sent", "refused"}}) {
    // Each round inserts the same review ID and idempotency key, so the row of the round before
    // has to go first.
    svc_.DB->Exec(ctx_, "DELETE FROM sharing_reviews WHERE owner_agent_id = $1", {alice_.ID});
    // The row is inserted after prepareSharing has passed the draft. This leaves the judgement of
    // its status to enforceSharing, whose own message is checked below.
    auto r = enforceAfter(in, [&] {
      // The fingerprint covers the agent, the context and the draft, so the context is resolved
      // the same way as for the send; otherwise the row would belong to another draft.
      auto sc = resolveSharingContext(ctx_, *svc_.DB, in.ChannelID, alice_);
      svc_.DB->Exec(ctx_,
                    "INSERT INTO sharing_reviews (id, owner_agent_id, room_id, channel_id,"
                    " idempotency_key, fingerprint, audience_hash, policy_revision, draft, status)"
                    " VALUES ('share_x' || $1, $1, $2, $3, $4, $5, '', 0, '{}', $6)",
                    {alice_.ID, ws_.room(), in.ChannelID, in.IdempotencyKey,
                     sharingFingerprint(alice_, sc, in), status});
    });
    if (expect == "consumed") {
      ASSERT_TRUE(r);
      EXPECT_TRUE(*r);
    } else {
      ASSERT_FALSE(r) << status;
      EXPECT_EQ(r.error().Code, "sharing_review_required");
      EXPECT_EQ(r.error().Message, "This draft needs a current owner approval.");
      EXPECT_TRUE(r.error().Next.empty());
    }
  }
}

}  // namespace
}  // namespace ostrel::core
