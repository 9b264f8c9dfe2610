// Contact fixture plus a ledger owner: alice (owner-managed, admin) with bob, carol and erin on
// her list, a browser identity of the owner, a fake clock for review times, and helpers that
// build requests and read what the ledger and the event log hold.
#ifndef OSTREL_TESTS_CORE_COLLAB_FIXTURE_H_
#define OSTREL_TESTS_CORE_COLLAB_FIXTURE_H_

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "core/contacts/contact_fixture.h"

namespace ostrel::core {

class CollabTest : public ContactTest {
 protected:
  void SetUp() override {
    ContactTest::SetUp();
    svc_.clock_ = &clock_;
    svc_.DB->Exec(ctx_, "UPDATE agents SET owner_managed = true WHERE id = $1", {alice_.ID});
    carol_ = newAgent(ws_.id());
    erin_ = newAgent(ws_.id());
    browser_ = newAgent(ws_.id(), Owned::kNo, IdentityKind::kBrowser, AdminRole::kAdmin);
    for (const Agent* a : {&bob_, &carol_, &erin_}) {
      ASSERT_EQ(saveError(alice_, "", a->ID), "ok");
    }
  }

  // A request of alice's to carol and erin, valid in every field.
  CollaborationInput request(const std::string& key, std::vector<std::string> agents = {}) {
    CollaborationInput in;
    in.AgentIDs = agents.empty() ? std::vector<std::string>{carol_.ID, erin_.ID} : agents;
    in.IdempotencyKey = key;
    in.Objective = "Find why the nightly build fails";
    in.ExpectedResult = "The failing step and its cause";
    in.Authorization = "The user asked for help with the nightly build";
    in.Text = "Could you check why the nightly build fails?";
    return in;
  }

  CollaborationRequest create(const CollaborationInput& in, const Agent* caller = nullptr) {
    auto r = svc_.CreateCollaboration(ctx_, caller != nullptr ? *caller : alice_, in);
    EXPECT_TRUE(r) << (r ? "" : r.error().Code + ": " + r.error().Message);
    return r ? *r : CollaborationRequest{};
  }

  CollaborationFollowup followup(const CollaborationRequest& req, const std::string& key,
                                 int64_t revision, std::string text_ = "Any news on the build?") {
    return CollaborationFollowup{req.ID, revision, std::move(text_), key};
  }

  CollaborationUpdate update(const CollaborationRequest& req, int64_t revision,
                             const std::string& status, const std::string& summary = "") {
    CollaborationUpdate u;
    u.RequestID = req.ID;
    u.Revision = revision;
    u.Status = status;
    u.Summary = summary;
    return u;
  }

  CollaborationRequest read(const std::string& requestID) {
    auto r = svc_.Collaboration(ctx_, "", requestID, alice_);
    EXPECT_TRUE(r) << (r ? "" : r.error().Code);
    return r ? *r : CollaborationRequest{};
  }

  template <class R>
  static std::string code(const R& r) {
    return r ? std::string("ok") : r.error().Code;
  }

  // The request's attention events in order: "reason", or "reason:message id" for replies.
  std::vector<std::string> attention(const std::string& requestID) {
    std::vector<std::string> out;
    for (const auto& row : svc_.DB->Exec(
             ctx_,
             "SELECT payload->>'reason', payload->>'message_id', payload->>'owner_agent_id'"
             " FROM events WHERE kind = 'collaboration_attention' AND channel_id IS NULL"
             " AND payload->>'request_id' = $1 ORDER BY seq",
             {requestID})) {
      EXPECT_EQ(row[2].as<std::string>(), alice_.ID);
      std::string entry = row[0].as<std::string>();
      if (!row[1].is_null()) {
        entry += ':';
        entry += row[1].as<std::string>();
      }
      out.push_back(entry);
    }
    return out;
  }

  // Messages that delivered this request.
  int64_t deliveries(const std::string& requestID) {
    return count("SELECT count(*) FROM messages WHERE metadata->>'collaboration_request_id' = $1",
                 {requestID});
  }

  int64_t requests() {
    return count("SELECT count(*) FROM collaboration_requests WHERE workspace_id = $1",
                 {ws_.id()});
  }

  Message reply(const Agent& from, const std::string& channel, const std::string& to) {
    SendInput in = input(channel, "Looking into it");
    in.ReplyTo = to;
    return send(from, in);
  }

  // The message id of the request's n-th action.
  static std::string delivered(const CollaborationRequest& req, size_t n = 0) {
    auto action = JSON::parse(req.Actions.at(n).text);
    return action["message_id"].is_null() ? "" : action["message_id"].get<std::string>();
  }
  static std::string actionID(const CollaborationRequest& req, size_t n) {
    return JSON::parse(req.Actions.at(n).text)["id"];
  }

  void addMember(const std::string& room, const Agent& agent) {
    svc_.DB->Exec(ctx_, "INSERT INTO members (room_id, agent_id) VALUES ($1, $2)",
                  {room, agent.ID});
  }
  void removeMember(const std::string& room, const Agent& agent) {
    svc_.DB->Exec(ctx_, "DELETE FROM members WHERE room_id = $1 AND agent_id = $2",
                  {room, agent.ID});
  }
  // Test set-up only: puts a request into a status without going through the ledger.
  void force(const std::string& requestID, const std::string& status) {
    svc_.DB->Exec(ctx_, "UPDATE collaboration_requests SET status = $2 WHERE id = $1",
                  {requestID, status});
  }

  Time later(std::chrono::seconds d) { return clock_.Now().Add(d); }

  // Whole seconds: the database keeps microseconds, so times built from it compare exactly.
  FakeClock clock_{Time::FromUnix(Time::Now().seconds)};
  Agent carol_;
  Agent erin_;
  Agent browser_;
};

}  // namespace ostrel::core

#endif  // OSTREL_TESTS_CORE_COLLAB_FIXTURE_H_
