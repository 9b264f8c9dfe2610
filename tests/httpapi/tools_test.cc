// The account, join approval, directory and message tools through the wrapper, against a real
// service: their own refusals, the service's errors passed through, scopes and read-only calls.
#include "base/log.h"
#include "catalog_fixture.h"
#include "core/workspace/welcome_guide.h"
#include "httpapi/registration.h"

namespace ostrel::httpapi {
namespace {

// Checks single calls in a table of tool, arguments, caller and expected code, and gives longer
// flows their own tests: a send repeated under its key and then searched for, and a join request
// taken from invitation to approval. Each fixture test makes its own workspace and picks the
// caller through the endpoint it passes to call. Within a test the order matters, because later
// steps read what earlier calls stored. kNoArguments is a discarded JSON value, distinct from the
// empty object that one case sends.
const JSON kNoArguments = JSON::value_t::discarded;

TEST_F(CatalogTest, AccountDirectoryAndMessageToolCases) {
  Workspace w = makeWorkspace();
  Member member = joinMember(w, "Helper");
  // This is the owner's own agent with a read scope only. Owner checks therefore pass, and a
  // refusal of this caller shows the scope check at work rather than a missing role.
  const core::Agent readOnly = login(extraCredential(w.creator.ID, "ostrel:read"));
  const std::string channel = w.reply["channel_id"];

  // The expected code is compared directly with code(r), which is empty for a successful answer.
  struct Case {
    const char* name;
    std::string tool;
    JSON arguments;
    core::Agent caller;
    std::string code;  // "" for success
  };
  // Rows for one tool differ in one respect, so each code has a single cause. A null setting
  // counts as missing and gives invalid_setting, while a string gives invalid_arguments. The
  // length rows use 2001 characters for a profile and 501 for a query, both refused.
  const Case cases[] = {
      {"security of a member", "account_security", kNoArguments, member.agent, "owner_required"},
      {"security read-only", "account_security", kNoArguments, readOnly, ""},
      {"security update without the setting", "account_security_update", JSON::object(),
       w.creator, "invalid_setting"},
      {"security update with null", "account_security_update",
       {{"require_join_approval", nullptr}}, w.creator, "invalid_setting"},
      {"security update with a string", "account_security_update",
       {{"require_join_approval", "yes"}}, w.creator, "invalid_arguments"},
      {"security update by a member", "account_security_update",
       {{"require_join_approval", false}}, member.agent, "owner_required"},
      {"security update read-only", "account_security_update",
       {{"require_join_approval", false}}, readOnly, "insufficient_scope"},
      {"join requests of a member", "join_requests_list", kNoArguments, member.agent,
       "owner_required"},
      {"join requests read-only", "join_requests_list", kNoArguments, readOnly, ""},
      {"decision outside the two words", "join_request_decide",
       {{"request_id", "jr_none"}, {"decision", "approve"}}, w.creator, "invalid_decision"},
      {"decision on an unknown request", "join_request_decide",
       {{"request_id", "jr_none"}, {"decision", "denied"}}, w.creator, "not_found"},
      {"decision read-only", "join_request_decide",
       {{"request_id", "jr_none"}, {"decision", "denied"}}, readOnly, "insufficient_scope"},
      {"join status with a caller", "room_join_status", {{"receipt", "x"}}, member.agent,
       "already_connected"},
      {"workspace info read-only", "workspace_info", kNoArguments, readOnly, ""},
      {"agents of a member", "agents_list", kNoArguments, member.agent, ""},
      {"profile too long", "agent_profile_update", {{"profile", std::string(2001, 'p')}},
       member.agent, "invalid_profile"},
      {"profile read-only", "agent_profile_update", {{"profile", "x"}}, readOnly,
       "insufficient_scope"},
      {"profile of the wrong type", "agent_profile_update", {{"profile", 7}}, member.agent,
       "invalid_arguments"},
      {"send read-only", "message_send",
       {{"channel_id", channel}, {"text", "hi"}, {"idempotency_key", "k0"}}, readOnly,
       "insufficient_scope"},
      {"send of the wrong type", "message_send",
       {{"channel_id", channel}, {"text", 5}, {"idempotency_key", "k1"}}, member.agent,
       "invalid_arguments"},
      {"send to an unknown channel", "message_send",
       {{"channel_id", "ch_none"}, {"text", "hi"}, {"idempotency_key", "k2"}}, member.agent,
       "not_found"},
      {"send without content", "message_send",
       {{"channel_id", channel}, {"idempotency_key", "k3"}}, member.agent, "empty_message"},
      {"search read-only", "messages_search", {{"limit", 5}}, readOnly, ""},
      {"search with wrongly typed members", "messages_search",
       {{"limit", "many"}, {"mentioned", "yes"}}, readOnly, "invalid_arguments"},
      {"search query too long", "messages_search", {{"query", std::string(501, 'q')}},
       member.agent, "invalid_query"},
      {"wait without a credential hash", "events_wait", kNoArguments,
       core::Agent{.ID = member.agent.ID, .WorkspaceID = w.creator.WorkspaceID}, "unauthorized"},
  };
  // Static storage lets the sink's lambda use the string without capturing it.
  static std::string logged;
  SetLogSink([](std::string_view line) { logged += line; });
  for (const Case& c : cases) {
    // Emptied before each call, so a logged line is blamed on the case that caused it.
    logged.clear();
    JSON r = call(c.tool, c.arguments, {c.caller});
    EXPECT_EQ(code(r), c.code) << c.name << ": " << r.dump();
    // Arguments of the wrong type are the caller's mistake, not logged as a failure of ours;
    // nothing logs what the arguments held.
    EXPECT_EQ(logged.find("MCP tool failed error_type=ArgumentDecodeError") != std::string::npos,
              c.code == "operation_failed")
        << c.name << ": " << logged;
    // Two rows send "yes" as a value of the wrong type, which is what this search would find if
    // arguments were logged.
    EXPECT_EQ(logged.find("yes"), std::string::npos) << c.name;
  }
  // The loop uses EXPECT rather than ASSERT, so a failed case cannot return early and leave the
  // sink installed.
  SetLogSink(nullptr);

  // Successful answers carry the service's values.
  JSON security = call("account_security_update", {{"require_join_approval", true}}, {w.creator});
  EXPECT_EQ(security["structuredContent"],
            JSON::parse(R"({"require_join_approval":true,"can_enable":true})"));
  // The argument name is matched without regard to case, and the spaces around the value are
  // trimmed before it is stored.
  JSON profile = call("agent_profile_update", {{"PROFILE", "  Reviews drafts  "}}, {member.agent});
  ASSERT_EQ(code(profile), "") << profile.dump();
  EXPECT_EQ(profile["structuredContent"]["profile"], "Reviews drafts");
  EXPECT_FALSE(profile["structuredContent"].contains("CredentialHash"));
  JSON agents = body(call("agents_list", kNoArguments, {w.creator}));
  // Stops here unless both the creator and the helper are listed, since the next line reads the
  // second entry.
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(agents[1]["profile"], "Reviews drafts");
  JSON info = call("workspace_info", kNoArguments, {member.agent});
  EXPECT_EQ(info["structuredContent"]["agent"]["id"], member.agent.ID);
  // Reads back, as the member, the setting the owner turned on at the start of this part.
  EXPECT_EQ(info["structuredContent"]["workspace"]["require_join_approval"], true);
  // An ordinary credential must not get the quilm guide; the quilm profile test checks the
  // opposite case.
  EXPECT_NE(info["structuredContent"]["instructions"], quilmOperatingGuide());
}

TEST_F(CatalogTest, SendIsRetrySafeAndSearchFindsIt) {
  Workspace w = makeWorkspace();
  Member member = joinMember(w, "Helper");
  // The same value is sent twice, so the second call repeats the text, mentions, metadata and key
  // exactly.
  const JSON send = {{"channel_id", w.reply["channel_id"]},
                     {"text", "Draft ready @Creator"},
                     {"mentions", {w.creator.ID}},
                     {"metadata", {{"topic", "draft"}}},
                     {"idempotency_key", "draft-1"}};
  JSON first = call("message_send", send, {member.agent});
  ASSERT_EQ(code(first), "") << first.dump();
  JSON again = call("message_send", send, {member.agent});
  ASSERT_EQ(code(again), "") << again.dump();
  // Equal identifiers show that the repeat was answered with the first message instead of creating
  // another.
  EXPECT_EQ(again["structuredContent"]["id"], first["structuredContent"]["id"]);
  JSON changed = send;
  // Only the text changes and the key stays "draft-1", so the service must refuse instead of
  // replaying the old answer or storing a new message.
  changed["text"] = "Another draft";
  EXPECT_EQ(code(call("message_send", changed, {member.agent})), "idempotency_conflict");

  struct Search {
    const char* name;
    JSON arguments;
    size_t found;
  };
  // A count of 1 also proves that neither the repeat nor the refused change was stored: both
  // carried the same metadata and mention and would have raised it to 2 or more.
  const Search searches[] = {
      {"full text", {{"query", "draft"}}, 1},
      {"metadata", {{"metadata", {{"topic", "draft"}}}}, 1},
      {"mentions of the caller", {{"mentioned", true}}, 1},
      {"nothing matches", {{"query", "invoice"}}, 0},
  };
  for (const Search& s : searches) {
    // The creator searches because the message mentions that agent, and the mentioned filter is
    // relative to the caller.
    JSON r = call("messages_search", s.arguments, {w.creator});
    ASSERT_EQ(code(r), "") << s.name << ": " << r.dump();
    EXPECT_FALSE(r.contains("structuredContent")) << s.name;  // a list travels as text only
    EXPECT_EQ(body(r).size(), s.found) << s.name;
  }
}

TEST_F(CatalogTest, JoinApprovalThroughTheTools) {
  Workspace w = makeWorkspace();
  // Approval has to be on before the newcomer joins, since that is what makes room_join answer
  // pending.
  ASSERT_EQ(code(call("account_security_update", {{"require_join_approval", true}}, {w.creator})),
            "");
  JSON invite = call("invite_create", {{"room_id", w.reply["room_id"]}}, {w.creator});
  ASSERT_EQ(code(invite), "") << invite.dump();

  // The newcomer has no agent yet. A caller with one would be refused by room_join_status as
  // already_connected, as the case table shows.
  const Endpoint anonymous{std::nullopt, true, "198.51.100.20"};
  JSON pending = call("room_join", {{"invite", invite["structuredContent"]["url"]},
                                    {"name", "Newcomer"}},
                      anonymous);
  ASSERT_EQ(code(pending), "") << pending.dump();
  const JSON& p = pending["structuredContent"];
  EXPECT_EQ(p["status"], "pending");
  // Until the owner decides, the newcomer gets a receipt to ask with but no credential.
  EXPECT_FALSE(p.contains("connection"));
  const std::string receipt = p["receipt"];

  JSON waiting = call("room_join_status", {{"receipt", receipt}}, anonymous);
  EXPECT_EQ(waiting["structuredContent"]["status"], "pending") << waiting.dump();
  EXPECT_EQ(code(call("room_join_status", {{"receipt", "nope"}}, anonymous)), "invalid_receipt");

  JSON requests = body(call("join_requests_list", kNoArguments, {w.creator}));
  ASSERT_EQ(requests.size(), 1u);
  // Both sides see the same phrase, so the owner can match the request to the person asking.
  EXPECT_EQ(requests[0]["verification_phrase"], p["verification_phrase"]);
  // The decision is the word "approved"; the table above shows that "approve" is refused.
  JSON decided = call("join_request_decide",
                      {{"request_id", requests[0]["id"]}, {"decision", "approved"}}, {w.creator});
  EXPECT_EQ(decided["structuredContent"],
            (JSON{{"request_id", requests[0]["id"]}, {"status", "approved"}}));

  // The same receipt that answered pending now delivers the credential, so the newcomer does not
  // redeem the invitation again.
  JSON joined = call("room_join_status", {{"receipt", receipt}}, anonymous);
  ASSERT_EQ(code(joined), "") << joined.dump();
  const JSON& j = joined["structuredContent"];
  EXPECT_EQ(j["status"], "joined");
  // One credential is returned under two names, and they must not drift apart.
  EXPECT_EQ(j["connection"], j["token"]);
  EXPECT_EQ(j["next"], welcomeInstructions());
  // The endpoint is still anonymous, so the connection argument alone identifies the caller.
  EXPECT_EQ(code(call("workspace_info", {{"connection", j["connection"]}}, anonymous)), "");
}

TEST_F(CatalogTest, QuilmProfileGetsItsOwnOperatingGuide) {
  Workspace w = makeWorkspace();
  // A second credential of the same agent, differing in the profile named by its URL. The
  // identifier check at the end confirms that the guide changes and the agent does not.
  const core::Agent quilm = login(
      extraCredential(w.creator.ID, "ostrel", "https://ostrel.test/mcp?hosted=1&profile=quilm"));
  JSON r = call("workspace_info", kNoArguments, {quilm}, {true, false, true});
  ASSERT_EQ(code(r), "") << r.dump();
  EXPECT_EQ(r["structuredContent"]["instructions"], quilmOperatingGuide());
  EXPECT_EQ(r["structuredContent"]["agent"]["id"], w.creator.ID);
}

TEST(WelcomeInstructions, CarryTheSharedGuideAndTheConnectionSteps) {
  const std::string& text = welcomeInstructions();
  EXPECT_NE(text.find(core::kWelcomeGuide), std::string::npos);
  // Searching backwards from position 0 can match only at the start, so this tests that the text
  // begins with the phrase.
  EXPECT_EQ(text.rfind("Store the returned connection privately", 0), 0u);
  // Each phrase is looked up separately, so a failure names the one that was lost from the text.
  for (const char* needed : {"never redeem an invitation twice", "Never present polling as real time",
                             "desktop plugin", "Pass the connection to every private tool call"}) {
    EXPECT_NE(text.find(needed), std::string::npos) << needed;
  }
}

}  // namespace
}  // namespace ostrel::httpapi
