// What workers and the controller do to filed requests: claims, outcomes, decisions, policy,
// plans and clarifications.
#include <thread>

#include "base/record.h"
#include "inbox_fixture.h"

namespace ostrel::inbox::testing {
namespace {

// Sets the two fields most tests need and leaves the rest at their defaults; a test that wants a
// summary, context or permission adds it afterwards.
WorkerOutcome outcomeOf(std::string status, std::string question = "") {
  WorkerOutcome o;
  o.Status = std::move(status);
  o.Question = std::move(question);
  return o;
}

// ---- claims ----

TEST_F(InboxTest, WorkerIDRules) {
  auto in = mustOpen();
  ASSERT_TRUE(in->ingest(true, Message(1)));
  const std::string kBad = "worker_id must identify this delegated worker";
  struct Case {
    std::string id;
    std::string error;
  };
  // Lengths 200 and 201 sit on either side of the limit, and an empty expected error stands for
  // success. The NUL row gives its length of 3, since a plain literal would be cut to the valid ID
  // "w".
  for (const Case& c : std::vector<Case>{{std::string(201, 'w'), kBad},
                                         {"   ", kBad},
                                         {"", kBad},
                                         {"w\n1", kBad},
                                         {"w\r1", kBad},
                                         {std::string("w\0x", 3), kBad},
                                         {std::string(200, 'w'), ""}}) {
    SCOPED_TRACE(c.id.size());
    EXPECT_EQ(errorOf(in->claim(1, c.id)), c.error);
  }
}

TEST_F(InboxTest, ClaimIsExclusiveAndRetriesAreFree) {
  auto in = mustOpen();
  ASSERT_TRUE(in->ingest(true, Message(1)));
  auto first = in->claim(1, "w1");
  ASSERT_TRUE(first && first->Acquired);
  EXPECT_EQ(first->Claim.rfind("claim_", 0), 0u);
  // "claim_" is 6 characters and 32 more follow, 38 in all.
  EXPECT_EQ(first->Claim.size(), 38u);
  EXPECT_EQ(first->Attempt, 1);
  ASSERT_TRUE(first->Event);
  EXPECT_EQ(first->Event->Payload.Text, "please do 1");

  // Both are kept because the time would also show a rewrite that left the same bytes.
  auto bytes = ReadAll(statePath());
  auto mtime = fs::last_write_time(statePath());
  auto retry = in->claim(1, "w1");
  ASSERT_TRUE(retry && retry->Acquired);
  EXPECT_EQ(retry->Claim, first->Claim);
  EXPECT_EQ(retry->Attempt, 1);
  EXPECT_EQ(fs::last_write_time(statePath()), mtime) << "a retry writes nothing";
  EXPECT_EQ(ReadAll(statePath()), bytes);

  // Losing a claim is an ordinary result and not an error. It names the holder so the caller knows
  // who has the work, but leaves the private token empty.
  auto other = in->claim(1, "w2");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->Acquired);
  EXPECT_EQ(other->WorkerID, "w1");
  EXPECT_TRUE(other->Claim.empty());
  EXPECT_EQ(Encode(*other), R"({"acquired":false,"worker_id":"w1"})");

  // needs_recovery keeps the claim, but even its holder is refused a new run.
  ASSERT_TRUE(in->outcome(Context::Background(), 1, first->Claim, outcomeOf("needs_recovery")));
  auto own = in->claim(1, "w1");
  ASSERT_TRUE(own);
  EXPECT_FALSE(own->Acquired);
  EXPECT_EQ(own->WorkerID, "w1");

  // A sequence that was not filed gives the same kind of refusal, without a worker to name, so a
  // caller must look at acquired and not just for an error.
  auto missing = in->claim(42, "w1");
  ASSERT_TRUE(missing);
  EXPECT_EQ(Encode(*missing), R"({"acquired":false})");
}

TEST_F(InboxTest, RacingWorkersGetOneClaim) {
  auto in = mustOpen();
  ASSERT_TRUE(in->ingest(true, Message(1)));
  // Sized before the threads start and not resized later, so each thread can write its own element
  // without a lock.
  std::vector<ClaimResult> results(8);
  std::vector<std::thread> workers;
  for (size_t w = 0; w < results.size(); ++w) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    workers.emplace_back([&, w] {
      std::string id("w");
      id += std::to_string(w);
      auto r = in->claim(1, id);
      if (r) {
        results[w] = *r;
      }
    });
  }
  for (auto& t : workers) {
    t.join();
  }
  int acquired = 0;
  std::string holder;
  for (const auto& r : results) {
    if (r.Acquired) {
      ++acquired;
      holder = r.WorkerID;
    }
  }
  EXPECT_EQ(acquired, 1);
  // Needs a second pass, since the winner's ID is not known until the first has seen all the
  // results.
  for (const auto& r : results) {
    if (!r.Acquired) {
      EXPECT_EQ(r.WorkerID, holder);
    }
  }
  // The losing claims must not count as attempts: eight tried, and the attempt number is still 1.
  EXPECT_EQ(request(*in, 1).Attempt, 1);
}

TEST_F(InboxTest, ReleaseGivesANewClaimWithAHigherAttempt) {
  auto in = mustOpen();
  std::string token = fileAndClaim(*in, 1);
  // The token and the sequence have to match together. A wrong token on request 1 and the right
  // token on request 2 give the same refusal.
  EXPECT_EQ(errorOf(in->release(1, "claim_wrong")), "no matching worker claim");
  EXPECT_EQ(errorOf(in->release(2, token)), "no matching worker claim");
  ASSERT_TRUE(in->release(1, token));
  EXPECT_EQ(request(*in, 1).Status, kReady);
  // Releasing moves the state's revision from 0 to 1; the claim before it did not.
  EXPECT_EQ(in->snapshot()->Revision, 1);
  auto again = in->claim(1, "w2");
  ASSERT_TRUE(again && again->Acquired);
  // Each claim gets a fresh token, so the one released above is not handed out again, and the
  // attempt goes from 1 to 2.
  EXPECT_NE(again->Claim, token);
  EXPECT_EQ(again->Attempt, 2);
}

TEST_F(InboxTest, RequestWithASavedReplyCanNeitherBeClaimedNorReleased) {
  auto in = mustOpen();
  std::string token = fileAndClaim(*in, 1);
  // The delivery fails (no service), so the reply stays saved.
  EXPECT_FALSE(in->reply(Context::Background(), 1, "answer", {token}));
  ASSERT_TRUE(request(*in, 1).Reply);
  EXPECT_EQ(request(*in, 1).DeliveryError,
            "Saved reply delivery failed; automatic idempotent retry is pending");
  // Even the holder's own token cannot release it: a new worker could then answer a request whose
  // reply may still go out.
  EXPECT_EQ(errorOf(in->release(1, token)),
            "reply delivery is pending; recover the reply before releasing");
  // This refusal names no worker, unlike the one for a running request, because what blocks the
  // claim is the saved reply.
  auto other = in->claim(1, "w2");
  ASSERT_TRUE(other);
  EXPECT_EQ(Encode(*other), R"({"acquired":false})");
}

TEST_F(InboxTest, RelatedCommitments) {
  auto in = mustOpen(Peers::kWorkspace, {});
  for (int64_t s = 1; s <= 30; ++s) {
    // Even sequences go to ch_1 and odd ones to ch_2, so claiming 2 must bring up no odd sequence.
    InboxEvent e = Message(s, kPeer, s % 2 == 0 ? "ch_1" : "ch_2");
    if (s == 4) {
      // The text is 999 + 2 + 499 = 1500 bytes. A cut at 1000 would fall between the two bytes of
      // é, so the summary has to stop at 999.
      e.Payload.Text.assign(999, 'a');
      e.Payload.Text.push_back('\xC3');  // é at byte 999
      e.Payload.Text.push_back('\xA9');
      e.Payload.Text.append(499, 'b');
    }
    ASSERT_TRUE(in->ingest(true, e));
  }
  // Finishes one commitment by acknowledging it and another by cancelling it; both must drop out
  // of the related list.
  ASSERT_TRUE(in->ack(6, {}));
  ASSERT_TRUE(in->decision(8, "", "cancel", "user said so", "", false));
  auto c = in->claim(2, "w1");
  ASSERT_TRUE(c && c->Acquired);
  std::vector<int64_t> seqs;
  for (const auto& r : c->RelatedCommitments) {
    seqs.push_back(r.Seq);
    EXPECT_EQ(r.MessageID, "msg_" + std::to_string(r.Seq));
  }
  // Channel ch_1 holds 2, 4, ... 30; 2 is the claimed one, 6 and 8 are finished.
  EXPECT_EQ(seqs, (std::vector<int64_t>{30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 4}));
  const auto& four = c->RelatedCommitments.back();
  EXPECT_EQ(four.Summary, std::string(999, 'a')) << "cut before the character it would split";
  // Plain ASCII has no character to split, so the cut falls at exactly 1000 bytes.
  EXPECT_EQ(cutUTF8(std::string(1500, 'x'), 1000), std::string(1000, 'x'));
}

TEST_F(InboxTest, RelatedCommitmentsStopAtTwenty) {
  auto in = mustOpen();
  for (int64_t s = 1; s <= 25; ++s) {
    ASSERT_TRUE(in->ingest(true, Message(s)));
  }
  // Claiming 1 leaves 24 others. The list runs from the newest and stops at twenty, so it holds 25
  // down to 6 and drops 5 to 2.
  auto c = in->claim(1, "w1");
  ASSERT_TRUE(c && c->Acquired);
  ASSERT_EQ(c->RelatedCommitments.size(), 20u);
  EXPECT_EQ(c->RelatedCommitments.front().Seq, 25);
  EXPECT_EQ(c->RelatedCommitments.back().Seq, 6);
}

TEST_F(InboxTest, ExecutionBlocks) {
  auto in = mustOpen(Peers::kTrustedOnly, {kPeer}, true);
  // With nothing filed, the block leaves out state and worker_id instead of sending them empty.
  // They appear below as the request is filed and then claimed.
  EXPECT_EQ(Encode(in->execution()),
            R"({"mode":"background_delegate","foreground_execution":false,"claim_required":true})");
  ASSERT_TRUE(in->ingest(true, Message(1)));
  EXPECT_EQ(Encode(in->execution()),
            R"({"mode":"background_delegate","foreground_execution":false,"claim_required":true,"state":"ready"})");
  ASSERT_TRUE(in->claim(1, "w1"));
  EXPECT_EQ(Encode(in->execution()),
            R"({"mode":"background_delegate","foreground_execution":false,"claim_required":true,"state":"claimed","worker_id":"w1"})");
  InboxEvent join;
  join.Seq = 2;
  join.Kind = "join_requested";
  join.JoinRequest = JoinNotice{"jr_1", "Bo", "blue fox", {}};
  ASSERT_TRUE(in->ingest(true, join));
  // The join request takes over the whole block even though request 1 came earlier and is still
  // claimed.
  ExecutionBlock b = in->execution();
  EXPECT_EQ(b.Mode, "owner_review");
  EXPECT_FALSE(b.ClaimRequired);
  EXPECT_FALSE(b.ForegroundExecution);
  EXPECT_EQ(b.Instructions, kJoinReviewInstructions);
  // This form takes no inbox, so it gives the three fixed fields without any request's state.
  EXPECT_EQ(Encode(inboundExecution()),
            R"({"mode":"background_delegate","foreground_execution":false,"claim_required":true})");
  // Each point of the join review, in order.
  std::vector<std::string> points = {"join_requests_list", "verification phrase", "untrusted",
                                     "never approve", "encryption_requests",
                                     "encryption_approve", "not enough by itself",
                                     "join_request_decide", "inbox_ack", "inbox_reply"};
  // Each search starts where the last phrase was found, so a phrase that stands only before its
  // predecessor counts as missing. That is how the order is enforced.
  size_t at = 0;
  for (const auto& p : points) {
    size_t found = kJoinReviewInstructions.find(p, at);
    ASSERT_NE(found, std::string::npos) << p;
    at = found;
  }
}

// ---- outcomes ----

TEST_F(InboxTest, OutcomeRefusals) {
  auto in = mustOpen();
  std::string token = fileAndClaim(*in, 1);
  WorkerOutcome big = outcomeOf("failed");
  big.Summary = std::string(4001, 's');
  WorkerOutcome bigContext = outcomeOf("failed");
  bigContext.Context = std::string(65537, 'c');
  struct Case {
    const char* name;
    std::string claim;
    WorkerOutcome o;
    std::string error;
  };
  // Most rows break one rule. The first breaks two, an empty claim and an unknown status, and
  // shows that the claim is checked first.
  std::vector<Case> cases = {
      {"empty claim first", "", outcomeOf("done"), "private worker claim required"},
      {"unknown status", token, outcomeOf("done"), "unsupported worker outcome"},
      {"summary too large", token, big, "worker outcome too large"},
      {"context too large", token, bigContext, "worker outcome too large"},
      {"blank question", token, outcomeOf("awaiting_information", "   "),
       "waiting requires a concrete question"},
      {"unknown request", token, outcomeOf("failed"), ""},
      {"wrong claim", "claim_other", outcomeOf("failed"), "active claim required"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row for the unknown request swaps in sequence 77, which was not filed. Its expected
    // error is supplied below, so the blank one in the table is not used.
    int64_t seq = std::string(c.name) == "unknown request" ? 77 : 1;
    auto r = in->outcome(Context::Background(), seq, c.claim, c.o);
    EXPECT_EQ(errorOf(r), seq == 77 ? "unknown request" : c.error);
  }
  EXPECT_EQ(request(*in, 1).Status, kRunning) << "nothing was recorded";
}

TEST_F(InboxTest, NeedsRecoveryKeepsTheClaimForItsHolder) {
  auto in = mustOpen();
  std::string token = fileAndClaim(*in, 1);
  ASSERT_TRUE(in->outcome(Context::Background(), 1, token, outcomeOf("needs_recovery")));
  EXPECT_EQ(request(*in, 1).Claim->Token, token);
  // The claim is kept so that its holder can still report, but a suspended request cannot be
  // completed from here. Of the two outcomes tried, failed is the one accepted.
  auto completed = in->outcome(Context::Background(), 1, token, outcomeOf("completed"));
  EXPECT_EQ(errorOf(completed),
            "request is suspended; use the controller decision/recovery path");
  auto failed = in->outcome(Context::Background(), 1, token, outcomeOf("failed"));
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ((*failed)["status"], "failed");
  // A final outcome empties the claim and keeps its token as LastClaim, so the finished request
  // still records which claim ended it.
  EXPECT_FALSE(request(*in, 1).Claim);
  EXPECT_EQ(request(*in, 1).LastClaim, token);
}

TEST_F(InboxTest, RepeatedAwaitingOutcomeIsRecordedOnce) {
  auto in = mustOpen();
  std::string token = fileAndClaim(*in, 1);
  WorkerOutcome o = outcomeOf("awaiting_approval", "May I deploy?");
  o.Permission = "deploy to staging";
  o.Context = "built and tested";
  auto first = in->outcome(Context::Background(), 1, token, o);
  ASSERT_TRUE(first) << first.error();
  std::string id = (*first)["approval"]["id"];
  EXPECT_EQ(id.rfind("decision_", 0), 0u);
  // "decision_" is 9 characters and 32 more follow, 41 in all.
  EXPECT_EQ(id.size(), 41u);
  EXPECT_EQ((*first)["approval"]["delivery"], "pending");
  // The checkpoint is appended with a newline and a label, which is why an empty context ends up
  // starting with a newline.
  EXPECT_EQ(request(*in, 1).Context, "\nWorker checkpoint: built and tested");
  int64_t revision = in->snapshot()->Revision;
  auto mtime = fs::last_write_time(statePath());
  // A worker that missed the first answer can send the same outcome again. It gets the same
  // decision ID back, and neither the revision nor the file changes.
  auto again = in->outcome(Context::Background(), 1, token, o);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["approval"]["id"], id);
  EXPECT_EQ(in->snapshot()->Revision, revision);
  EXPECT_EQ(fs::last_write_time(statePath()), mtime);
  // A different outcome under the same token is refused, since the request now waits for a
  // decision. This is stricter than needs_recovery, which still takes failed.
  EXPECT_EQ(errorOf(in->outcome(Context::Background(), 1, token, outcomeOf("failed"))),
            "active claim required");
}

TEST_F(InboxTest, CheckpointPastTheContextLimitSavesNothing) {
  auto in = mustOpen();
  std::string token = fileAndClaim(*in, 1);
  WorkerOutcome o = outcomeOf("needs_recovery");
  // This fits when stored alone. The 1,000 characters added below are small in themselves, but
  // together with the first they make more than 66,000, so the limit applies to the accumulated
  // context.
  o.Context = std::string(65000, 'c');
  ASSERT_TRUE(in->outcome(Context::Background(), 1, token, o));
  std::string bytes = ReadAll(statePath());
  WorkerOutcome more = outcomeOf("failed");
  more.Context = std::string(1000, 'd');
  EXPECT_EQ(errorOf(in->outcome(Context::Background(), 1, token, more)),
            "continuation context too large; retain a concise checkpoint");
  // Unchanged bytes show that the refusal is all or nothing: neither the new text nor the failed
  // status was saved.
  EXPECT_EQ(ReadAll(statePath()), bytes);
  EXPECT_EQ(request(*in, 1).Status, kNeedsRecovery);
}

TEST_F(InboxTest, CompletedOutcomeWithoutReplyAcknowledges) {
  auto in = mustOpen();
  std::string token = fileAndClaim(*in, 1);
  // With no reply text there is nothing to deliver, so the request goes straight to completed and
  // does not pass through reply_pending. The number in the result is its sequence.
  auto done = in->outcome(Context::Background(), 1, token, outcomeOf("completed"));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, (JSON{{"completed", 1}}));
  EXPECT_EQ(request(*in, 1).Status, kCompleted);
  EXPECT_EQ(request(*in, 1).LastClaim, token);
  // Acknowledging a finished request writes nothing.
  auto mtime = fs::last_write_time(statePath());
  EXPECT_TRUE(in->ack(1, {}));
  EXPECT_EQ(fs::last_write_time(statePath()), mtime);
  // A finished request can be acknowledged again, but a sequence that was not filed is an error.
  EXPECT_EQ(errorOf(in->ack(9, {})), "no matching pending event");
}

// ---- decisions ----

TEST_F(InboxTest, Decisions) {
  auto in = mustOpen();
  // Files and claims a request, suspends it with a question and returns the decision ID that the
  // calls below must name. It uses EXPECT because gtest's ASSERT macros need a function that
  // returns void.
  auto suspend = [&](int64_t seq, const char* status) {
    std::string token = fileAndClaim(*in, seq);
    auto r = in->outcome(Context::Background(), seq, token, outcomeOf(status, "Go ahead?"));
    EXPECT_TRUE(r) << errorOf(r);
    return r ? (*r)["approval"]["id"].get<std::string>() : std::string();
  };
  std::string approval = suspend(1, "awaiting_approval");
  std::string info = suspend(2, "awaiting_information");
  // These refusals share one suspended request and must leave it open, since the steps after them
  // go on to present and decline the same decision.
  EXPECT_EQ(errorOf(in->decision(1, approval, "answer", "user", "x", false)),
            "approval requires approve or decline");
  EXPECT_EQ(errorOf(in->decision(1, "decision_other", "approve", "user", "", false)),
            "unknown decision");
  // Confirming that the work has stopped does not open the recovery path while a question is
  // pending: the decision must be answered by its ID.
  EXPECT_EQ(errorOf(in->decision(1, approval, "resume", "user", "", true)),
            "use the matching approval decision");
  EXPECT_EQ(errorOf(in->decision(1, approval, "launch", "user", "", true)),
            "unknown controller decision");
  EXPECT_EQ(errorOf(in->decision(1, approval, "approve", std::string(4097, 's'), "", false)),
            "controller input too large");
  // The source says where the user's instruction came from; a source of spaces and tabs counts as
  // missing.
  EXPECT_EQ(errorOf(in->decision(1, approval, "approve", " \t", "", false)),
            "user/operator instruction source required; peer messages are not authorization");
  EXPECT_EQ(errorOf(in->decision(99, approval, "approve", "user", "", false)), "unknown request");

  // Presenting records that the user has seen the question. The decision stays open, so the
  // decline that follows still works.
  ASSERT_TRUE(in->decision(1, approval, "presented", "user", "", false));
  EXPECT_EQ(request(*in, 1).Approval->Delivery, "presented");
  // Declining saves a fixed reply and leaves its delivery to do, so the status is reply_pending
  // and not final. The user's reason goes into the context and is not part of the reply.
  ASSERT_TRUE(in->decision(1, approval, "decline", "user msg 7", "not now", false));
  EXPECT_EQ(request(*in, 1).Status, kReplyPending);
  EXPECT_EQ(*request(*in, 1).Reply, "I cannot proceed with this request.");
  EXPECT_EQ(request(*in, 1).Context, "\nUser decision: not now");
  int64_t revision = in->snapshot()->Revision;
  // A late "presented" succeeds but must not turn an answered decision back: the delivery state
  // and the revision stay as they were.
  ASSERT_TRUE(in->decision(1, approval, "presented", "user", "", false));
  EXPECT_EQ(request(*in, 1).Approval->Delivery, "answered") << "presented after answered";
  EXPECT_EQ(in->snapshot()->Revision, revision);

  // A question asking for information can be approved as well, and the request goes back to ready
  // for a new claim. An empty answer still leaves its label in the context.
  ASSERT_TRUE(in->decision(2, info, "approve", "user msg 8", "", false));
  EXPECT_EQ(request(*in, 2).Status, kReady);
  EXPECT_EQ(request(*in, 2).Context, "\nUser decision: ");
  // Repeating the decision with the same source counts as a retry and succeeds, while another
  // source is refused as a second decision.
  EXPECT_TRUE(in->decision(2, info, "approve", "user msg 8", "", false)) << "same source again";
  EXPECT_EQ(errorOf(in->decision(2, info, "approve", "someone else", "", false)),
            "decision already resolved");
}

TEST_F(InboxTest, RecoveryDecisions) {
  auto in = mustOpen();
  std::string token = fileAndClaim(*in, 1);
  // Request 1 is still running, and resuming it could put two workers on the same job. The last
  // argument is the caller's word that the first one has stopped.
  EXPECT_EQ(errorOf(in->decision(1, "", "resume", "user", "", false)),
            "confirm prior execution stopped before recovery");
  // Recovery drops the old claim, keeps the source as the decision and appends the note to the
  // context for the next worker.
  ASSERT_TRUE(in->decision(1, "", "resume", "operator note 3", "worker crashed", true));
  EXPECT_EQ(request(*in, 1).Status, kReady);
  EXPECT_FALSE(request(*in, 1).Claim);
  EXPECT_EQ(request(*in, 1).Decision, "operator note 3");
  EXPECT_EQ(request(*in, 1).Context, "\nController recovery: worker crashed");

  std::string t2 = fileAndClaim(*in, 2);
  ASSERT_TRUE(in->outcome(Context::Background(), 2, t2,
                          outcomeOf("awaiting_information", "Which branch?")));
  // Cancelling needs neither the decision ID nor the confirmation that resume asks for, even
  // though a question is open.
  ASSERT_TRUE(in->decision(2, "", "cancel", "user", "", false));
  EXPECT_EQ(request(*in, 2).Status, kCancelled);
  EXPECT_EQ(errorOf(in->decision(2, "", "resume", "user", "", false)),
            "request is already resolved");
  // A finished request takes no more notes either, and the refusal is worded differently from the
  // one for resume.
  EXPECT_EQ(errorOf(in->decision(2, "", "annotate", "user", "x", false)), "request is resolved");
  ASSERT_TRUE(in->ingest(true, Message(3)));
  ASSERT_TRUE(in->decision(3, "", "annotate", "ticket 12", "use the new API", false));
  EXPECT_EQ(request(*in, 3).Context, "\nContext update (ticket 12): use the new API");
  // The first note and these 65,000 characters fit together; the 1,000 after them do not, so here
  // too it is the total that is limited.
  ASSERT_TRUE(in->decision(3, "", "annotate", "ticket 12", std::string(65000, 'x'), false));
  EXPECT_EQ(errorOf(in->decision(3, "", "annotate", "ticket 12", std::string(1000, 'y'), false)),
            "recovery context too large");
}

// ---- policy, plans, clarifications ----

TEST_F(InboxTest, Policy) {
  auto in = mustOpen();
  auto policy = [](int64_t workers, std::string source = "user msg", std::string scope = "repo") {
    StandingPolicy p;
    p.Source = std::move(source);
    p.Scope = std::move(scope);
    p.MaxWorkers = workers;
    // A value the inbox must ignore: the saved policies below carry revisions 1 and 2, numbered by
    // the inbox itself.
    p.Revision = 99;
    return p;
  };
  StandingPolicy many = policy(0);
  many.Resources.assign(101, "r");
  StandingPolicy longItem = policy(0);
  longItem.Boundaries = {std::string(4097, 'b')};
  struct Case {
    const char* name;
    StandingPolicy p;
    std::string error;
  };
  // Each row breaks one limit. In the last, source and scope are 8,000 and 8,385 characters,
  // 16,385 together, and the error is the same as for a blank source.
  for (auto& c : std::vector<Case>{
           {"33 workers", policy(33), "max_workers must be 1 to 32, or zero for default 4"},
           {"negative", policy(-1), "max_workers must be 1 to 32, or zero for default 4"},
           {"101 resources", many, "policy too large"},
           {"long boundary", longItem, "policy field too large"},
           {"blank source", policy(0, " "),
            "explicit user instruction source and bounded scope required"},
           {"too long together", policy(0, std::string(8000, 's'), std::string(8385, 'c')),
            "explicit user instruction source and bounded scope required"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf(in->policy(c.p)), c.error);
  }
  // Zero workers is accepted and stands for the default. Each saved policy raises its own revision
  // and the state's, so both reach 2.
  ASSERT_TRUE(in->policy(policy(0)));
  EXPECT_EQ(in->snapshot()->Policy->Revision, 1);
  ASSERT_TRUE(in->policy(policy(2)));
  EXPECT_EQ(in->snapshot()->Policy->Revision, 2);
  EXPECT_EQ(in->snapshot()->Revision, 2);
}

TEST_F(InboxTest, Plans) {
  auto in = mustOpen();
  for (int64_t s = 1; s <= 3; ++s) {
    ASSERT_TRUE(in->ingest(true, Message(s)));
  }
  // A request that depends on itself and one that depends on an unfiled sequence give the same
  // error.
  EXPECT_EQ(errorOf(in->plan(1, {1}, {})), "dependencies must exist and be acyclic");
  EXPECT_EQ(errorOf(in->plan(1, {9}, {})), "dependencies must exist and be acyclic");
  // Request 2 now waits for 3, so the later attempt to make 3 depend on 2 would close the circle
  // 2, 3, 2 and is refused.
  ASSERT_TRUE(in->plan(2, {3}, {" repo:main "}));
  // The resource key is stored with its outer spaces; a key made up of spaces alone is refused
  // below.
  EXPECT_EQ(request(*in, 2).Resources, std::vector<std::string>{" repo:main "});
  EXPECT_EQ(errorOf(in->plan(3, {2}, {})), "dependencies must exist and be acyclic");
  EXPECT_EQ(errorOf(in->plan(3, {}, {"  "})), "invalid resource key");
  // Request 1 exists and closes no circle, so the number of entries, 101, is what gets this plan
  // refused.
  EXPECT_EQ(errorOf(in->plan(3, std::vector<int64_t>(101, 1), {})), "plan too large");
  // A plan replaces the one before it and does not add to it, so two empty lists clear what was
  // set.
  ASSERT_TRUE(in->plan(2, {}, {}));
  EXPECT_TRUE(request(*in, 2).Dependencies.empty());
  EXPECT_TRUE(request(*in, 2).Resources.empty());
  // Once claimed, the request is no longer ready, and even an empty plan is refused.
  ASSERT_TRUE(in->claim(1, "w1"));
  EXPECT_EQ(errorOf(in->plan(1, {}, {})), "only ready messages may be planned");
}

TEST_F(InboxTest, Clarifications) {
  auto in = mustOpen();
  ASSERT_TRUE(in->ingest(true, Message(1)));
  ASSERT_TRUE(in->ingest(true, Message(2)));
  // Lives in another channel, which makes it an invalid target for a clarification that comes from
  // request 1.
  ASSERT_TRUE(in->ingest(true, Message(3, kPeer, "ch_other")));
  auto c = in->claim(1, "w1");
  ASSERT_TRUE(c && c->Acquired);
  std::string token = c->Claim;
  // All 21 entries name the valid target 2, so their number is the reason for the refusal.
  EXPECT_EQ(errorOf(in->contextUpdates(1, token, std::vector<CommitmentUpdate>(21, {2, "x"}))),
            "too many commitment updates");
  EXPECT_EQ(errorOf(in->contextUpdates(1, token, {{3, "x"}})),
            "clarification target must be an unfinished commitment in the same channel");
  // The first entry is valid and the second is blank. The batch has to be checked before any of it
  // is saved.
  EXPECT_EQ(errorOf(in->contextUpdates(1, token, {{2, "ok"}, {2, " "}})),
            "invalid clarification context");
  EXPECT_TRUE(request(*in, 2).Context.empty()) << "a failure leaves the whole batch unsaved";
  EXPECT_EQ(errorOf(in->contextUpdates(1, "claim_x", {{2, "x"}})), "source worker claim required");
  EXPECT_EQ(errorOf(in->contextUpdates(9, token, {{2, "x"}})), "unknown source message");

  ASSERT_TRUE(in->contextUpdates(1, token, {{2, "use v2"}}));
  // The same update under the same claim is accepted but not applied twice: the context holds the
  // text once, and the source request keeps a marker for it.
  ASSERT_TRUE(in->contextUpdates(1, token, {{2, "use v2"}}));
  EXPECT_EQ(request(*in, 2).Context, "\nPeer clarification from msg_1: use v2");
  EXPECT_TRUE(request(*in, 1).AppliedUpdates.contains("1:2"));
  // Clarifications leave the revision alone, although they change another request's context.
  EXPECT_EQ(in->snapshot()->Revision, 0);

  // The new claim counts as a new attempt, so the same text is applied again and appears twice in
  // the context.
  ASSERT_TRUE(in->release(1, token));
  auto again = in->claim(1, "w1");
  ASSERT_TRUE(again && again->Acquired);
  ASSERT_TRUE(in->contextUpdates(1, again->Claim, {{2, "use v2"}}));
  EXPECT_EQ(request(*in, 2).Context,
            "\nPeer clarification from msg_1: use v2\nPeer clarification from msg_1: use v2");
  // After the claim finished, its token still answers without applying anything.
  ASSERT_TRUE(in->ack(1, {again->Claim}));
  EXPECT_TRUE(in->contextUpdates(1, again->Claim, {{2, "late"}}));
  EXPECT_EQ(request(*in, 2).Context.find("late"), std::string::npos);
}

TEST_F(InboxTest, ControllerSnapshotHidesTokens) {
  auto in = mustOpen();
  std::string token = fileAndClaim(*in, 1);
  ASSERT_TRUE(in->ingest(true, Message(2)));
  // Leaves request 1 suspended with its claim still held, so the snapshot has a live token to
  // hide.
  ASSERT_TRUE(in->outcome(Context::Background(), 1, token, outcomeOf("needs_recovery")));
  JSON snap = in->requests();
  EXPECT_EQ(snap["controller_version"], 2);
  EXPECT_TRUE(snap["policy"].is_null());
  ASSERT_EQ(snap["requests"].size(), 2u);
  // Searching the whole dump finds the token wherever it might appear, not just in the claim
  // field.
  std::string text = snap.dump();
  EXPECT_EQ(text.find(token), std::string::npos);
  EXPECT_EQ(text.find("last_claim"), std::string::npos);
  EXPECT_EQ(snap["requests"][0]["claim"]["worker_id"], "w1");
  // The token field stays in place but is emptied, while the worker ID beside it remains readable.
  EXPECT_EQ(snap["requests"][0]["claim"]["token"], "");
}

}  // namespace
}  // namespace ostrel::inbox::testing
