// The A2A tools and data_export over the catalog: tasks inserted as the hosting server's A2A
// endpoints would, listed, moved through their states and refused where they must be.
#include "base/ids.h"
#include "catalog_fixture.h"

namespace ostrel::httpapi {
namespace {

// Gives each test a workspace whose creator receives most of the tasks. Tasks go straight into the
// table and are then read or moved through the tools, so a test can start from a state or an age
// that no tool would let it choose.
class A2ATest : public CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    w_ = makeWorkspace();
    channel_ = w_.reply["channel_id"];
  }

  // A task as an outside A2A endpoint stores it, addressed to `receiver`.
  std::string insertTask(const core::Agent& receiver, const std::string& channel,
                         const std::string& state = "submitted", int ageSeconds = 0) {
    const std::string id = ID("task_");
    // The workspace comes from the receiver, so the two can't disagree. Both timestamps are moved
    // back by ageSeconds, which fixes the order of tasks without sleeping: 60 is older than 1.
    // Artifacts are left out here, so a new task has whatever the table gives it.
    server_.Core->DB->Exec(
        ctx_,
        "INSERT INTO a2a_tasks (id, workspace_id, sender_id, receiver_id, channel_id, context_id,"
        " state, message, created_at, updated_at) VALUES ($1, $2, 'remote-client', $3, $4, 'ctx-1',"
        " $5, '{\"parts\":[{\"text\":\"summarise\"}]}', now() - make_interval(secs => $6),"
        " now() - make_interval(secs => $6))",
        {id, receiver.WorkspaceID, receiver.ID, channel, state, ageSeconds});
    return id;
  }
  // Calls as the workspace's creator unless another agent is passed. The task id is set after the
  // copy, so it wins over one in the extra arguments.
  JSON update(const std::string& task, const JSON& extra = JSON::object(),
              const core::Agent* as = nullptr) {
    JSON args = extra;
    args["task_id"] = task;
    return call("a2a_task_update", args, Endpoint{as ? *as : w_.creator});
  }
  // Reads the row itself rather than a tool's reply, to show what an update really left behind.
  // The column name is pasted into the SQL, so pass only fixed names; the cast lets JSON columns
  // be read as a string too.
  std::string stored(const std::string& task, const std::string& column) {
    return server_.Core->DB
        ->QueryRow(ctx_, "SELECT " + column + "::text FROM a2a_tasks WHERE id = $1", {task})
        ->at(0)
        .as<std::string>();
  }

  Workspace w_;
  std::string channel_;
};

TEST_F(A2ATest, TasksAreListedNewestFirstWithEveryColumn) {
  const std::string older = insertTask(w_.creator, channel_, "submitted", 60);
  const std::string newer = insertTask(w_.creator, channel_, "working", 1);
  Member bob = joinMember(w_, "Bob");
  insertTask(bob.agent, channel_);

  auto listed = call("a2a_tasks", JSON::object(), Endpoint{w_.creator});
  ASSERT_EQ(code(listed), "") << listed.dump();
  JSON list = body(listed);
  // Bob's task is in the same channel and is the newest of the three, yet it is left out: the list
  // goes by receiver, not by channel.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], newer);
  EXPECT_EQ(list[1]["id"], older);
  const JSON& t = list[1];
  for (const char* key : {"id", "workspace_id", "sender_id", "receiver_id", "channel_id",
                          "context_id", "state", "message", "artifacts", "created_at",
                          "updated_at"}) {
    EXPECT_TRUE(t.contains(key)) << key;
  }
  EXPECT_EQ(t["receiver_id"], w_.creator.ID);
  EXPECT_EQ(t["state"], "submitted");
  EXPECT_EQ(t["message"]["parts"][0]["text"], "summarise");
  // The insert named no artifacts, and the list must still show an empty array rather than null.
  EXPECT_EQ(t["artifacts"], JSON::array());

  // With these the creator has 102 tasks, and the list stops at 100.
  for (int i = 0; i < 100; ++i) {
    insertTask(w_.creator, channel_);
  }
  EXPECT_EQ(body(call("a2a_tasks", JSON::object(), Endpoint{w_.creator})).size(), 100u);
  // Bob's one task is older than the hundred just added, so it would be missing here if the bound
  // were applied before choosing the receiver.
  EXPECT_EQ(body(call("a2a_tasks", JSON::object(), Endpoint{bob.agent})).size(), 1u);
}

TEST_F(A2ATest, UpdatesMoveThroughOpenStatesUntilTerminal) {
  const std::string task = insertTask(w_.creator, channel_);
  // States are matched with their case, and "submitted" is refused although tasks begin in it: an
  // agent can't set a task back to its start.
  for (const char* bad : {"Working", "submitted", "done", ""}) {
    auto r = update(task, {{"state", bad}});
    EXPECT_EQ(code(r), "invalid_state") << bad;
    EXPECT_EQ(body(r)["error"]["message"], "Invalid task state.");
  }
  // Artifacts of exactly 16,384 bytes of JSON text pass; one more does not.
  const JSON atBound = JSON::array({std::string(16384 - 4, 'a')});
  // The brackets and quotes around the single string add 4 bytes, so 16,380 letters make 16,384
  // bytes and 16,381 make one too many.
  ASSERT_EQ(CanonicalJSON(atBound).size(), 16384u);
  const JSON pastBound = JSON::array({std::string(16384 - 3, 'a')});
  auto tooBig = update(task, {{"state", "working"}, {"artifacts", pastBound}});
  EXPECT_EQ(code(tooBig), "too_large");
  EXPECT_EQ(body(tooBig)["error"]["message"], "Artifacts metadata must be under 16 KB.");
  // The state asked for was valid, but the oversized artifacts stop the whole update, so the state
  // must not have moved either.
  EXPECT_EQ(stored(task, "state"), "submitted");

  auto working = update(task, {{"state", "working"}, {"artifacts", atBound}});
  ASSERT_EQ(code(working), "") << working.dump();
  EXPECT_EQ(body(working), (JSON{{"id", task}, {"state", "working"}}));
  // Compared as parsed JSON, since the database may space the text differently from what was sent.
  EXPECT_EQ(JSON::parse(stored(task, "artifacts")), atBound);

  // Back and forth between open states; without artifacts an empty list is stored.
  for (const char* state : {"input-required", "working", "completed"}) {
    auto r = update(task, {{"state", state}});
    EXPECT_EQ(code(r), "") << state << r.dump();
    EXPECT_EQ(stored(task, "state"), state);
  }
  // The large list stored by the first update is gone: leaving artifacts out replaces what was
  // there, it does not keep it.
  EXPECT_EQ(stored(task, "artifacts"), "[]");

  // Final: every further update is refused and changes nothing.
  for (const char* state : {"completed", "working"}) {
    // Repeating "completed" is refused like any other state, so a client that retries its last
    // update gets an error, not a second success.
    auto r = update(task, {{"state", state}});
    EXPECT_EQ(code(r), "task_unavailable") << state;
    EXPECT_EQ(body(r)["error"]["message"], "Task is terminal or belongs to another agent.");
  }
  EXPECT_EQ(stored(task, "state"), "completed");
  for (const char* terminal : {"failed", "canceled", "rejected"}) {
    // Inserted already finished, so each remaining final state is tested without first having to
    // be reached through the tool.
    const std::string t = insertTask(w_.creator, channel_, terminal);
    EXPECT_EQ(code(update(t, {{"state", "working"}})), "task_unavailable") << terminal;
  }
}

TEST_F(A2ATest, UpdatesAreRefusedToOthersAndOutsideWritableStandardRooms) {
  Member bob = joinMember(w_, "Bob");
  const std::string bobs = insertTask(bob.agent, channel_);
  // Another agent's task and one that doesn't exist get the same code, so the answer doesn't tell
  // a caller which ids are in use.
  EXPECT_EQ(code(update(bobs, {{"state", "working"}})), "task_unavailable");
  EXPECT_EQ(code(update("task_missing", {{"state", "working"}})), "task_unavailable");
  EXPECT_EQ(stored(bobs, "state"), "submitted");

  const std::string room = w_.reply["room_id"];
  const std::string task = insertTask(w_.creator, channel_);
  server_.Core->DB->Exec(ctx_, "UPDATE rooms SET encryption_mode = 'e2ee' WHERE id = $1", {room});
  auto encrypted = update(task, {{"state", "working"}});
  EXPECT_EQ(code(encrypted), "encryption_required");
  EXPECT_EQ(body(encrypted)["error"]["message"],
            "Use encrypted messaging for this room; A2A is available in standard rooms.");
  // Back to standard before archiving, so that only the archive can cause the next refusal.
  server_.Core->DB->Exec(ctx_, "UPDATE rooms SET encryption_mode = 'standard' WHERE id = $1",
                         {room});
  ASSERT_TRUE(server_.Core->ArchiveRoom(ctx_, room, true, w_.creator));
  EXPECT_EQ(code(update(task, {{"state", "working"}})), "room_archived");
  EXPECT_EQ(stored(task, "state"), "submitted");

  // A read-only credential cannot move a task.
  ASSERT_TRUE(server_.Core->ArchiveRoom(ctx_, room, false, w_.creator));
  // This credential belongs to the same agent and the room is open again, so the task is its own
  // and only the missing scope is left to refuse it.
  core::Agent reader = login(extraCredential(w_.creator.ID, "ostrel:read"));
  EXPECT_EQ(code(update(task, {{"state", "working"}}, &reader)), "insufficient_scope");
}

TEST_F(A2ATest, EnableHandsOutTheCardLinkAndExportTheDownloadLink) {
  const std::string card =
      "https://ostrel.test/a2a/" + w_.creator.ID + "/.well-known/agent-card.json";
  auto on = call("a2a_enable", {{"enabled", true}}, Endpoint{w_.creator});
  EXPECT_EQ(body(on), (JSON{{"enabled", true}, {"agent_card", card}}));
  // Logs in afresh because the creator held by the fixture was loaded before the switch; the new
  // login shows what was stored.
  EXPECT_TRUE(login(w_.token()).A2A);
  // Another type is refused and changes nothing ("yes" is no answer to switch by).
  auto refused = call("a2a_enable", {{"enabled", "yes"}}, Endpoint{w_.creator});
  EXPECT_EQ(code(refused), "invalid_arguments");
  EXPECT_TRUE(login(w_.token()).A2A);
  // Absent or null counts as off; the link is still returned.
  for (const JSON& args : {JSON::object(), JSON{{"enabled", nullptr}}}) {
    // Switched on again in each round, so that the off state seen below comes from this round's
    // arguments and not from the round before.
    ASSERT_EQ(code(call("a2a_enable", {{"enabled", true}}, Endpoint{w_.creator})), "");
    auto off = call("a2a_enable", args, Endpoint{w_.creator});
    EXPECT_EQ(body(off), (JSON{{"enabled", false}, {"agent_card", card}})) << args.dump();
    EXPECT_FALSE(login(w_.token()).A2A);
  }
  // The tool returns only where to download and that a credential is needed; the link itself
  // carries none.
  auto link = call("data_export", JSON::object(), Endpoint{w_.creator});
  EXPECT_EQ(body(link), (JSON{{"url", "https://ostrel.test/api/v1/export"},
                              {"format", "zip"},
                              {"authorization", "Bearer credential required"}}));
}

}  // namespace
}  // namespace ostrel::httpapi
