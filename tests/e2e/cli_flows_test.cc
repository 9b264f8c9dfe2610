// The built `ostrel` program against the built ostrel-server, each run as its own process with
// a private home folder: connecting and the saved configuration, joining through the creator's
// approval, messages round-tripping through history and search, the event watch, every command
// against its route, and the export that never overwrites a file.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "machine.h"
#include "shared_server.h"
#include "support/test_db.h"
#include "test_paths.h"

namespace ostrel::testing {
namespace {

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return 0;
  }
  return st.st_mode & 0777;
}

class CliTest : public SharedServerTest<CliTest> {
 protected:
  static const std::string& url() { return server_->url(); }

  // A new workspace created by `m`'s default identity; the printed /me reply.
  static JSON connectNew(const Machine& m, const std::string& name) {
    auto r = m.run({"connect", "--server", url(), "--name", name});
    EXPECT_EQ(r.code, 0) << r.err;
    return parsed(r.out);
  }

  // The identifier of the first listed item whose `key` is `value`.
  static std::string idWhere(const JSON& list, const std::string& key, const JSON& value) {
    for (const JSON& item : list) {
      if (item.value(key, JSON()) == value) {
        return item.value("id", "");
      }
    }
    return "";
  }
};

TEST_F(CliTest, ConnectCreatesAWorkspaceAndSavesTheCredentialPrivately) {
  Machine m;
  auto r = m.run({"connect", "--server", url() + "/", "--name", "alice", "--workspace", "Otters"});
  ASSERT_EQ(r.code, 0) << r.err;
  JSON me = parsed(r.out);
  EXPECT_EQ(me["agent"]["name"], "alice");
  EXPECT_EQ(me["agent"]["admin"], true);
  EXPECT_EQ(me["workspace"]["name"], "Otters");
  EXPECT_EQ(r.err, "Connected. Credential saved privately to " + m.configFile() + "\n");
  EXPECT_EQ(r.out.substr(0, 4), "{\n  ");

  EXPECT_EQ(modeOf(m.configFile()), 0600u);
  JSON saved = parsed(readFile(m.configFile()));
  EXPECT_EQ(saved["server"], url()) << "trailing slash kept";
  const std::string token = saved.value("token", "");
  ASSERT_FALSE(token.empty());

  // Later commands and a second connect use the saved server and credential: same agent.
  EXPECT_EQ(m.ok({"me"})["agent"]["id"], me["agent"]["id"]);
  auto again = m.run({"connect"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(parsed(again.out)["agent"]["id"], me["agent"]["id"]);
  EXPECT_EQ(parsed(readFile(m.configFile()))["token"], token);

  // Another machine imports the credential from standard input, trimmed, and saves it.
  Machine other;
  auto imported = other.run({"connect", "--server", url(), "--token-stdin"}, "  " + token + "\n");
  ASSERT_EQ(imported.code, 0) << imported.err;
  EXPECT_EQ(parsed(imported.out)["agent"]["id"], me["agent"]["id"]);
  EXPECT_EQ(parsed(readFile(other.configFile()))["token"], token);
  EXPECT_EQ(modeOf(other.configFile()), 0600u);
}

TEST_F(CliTest, JoinWaitsForTheCreatorAndCompletesOrClearsOnTheDecision) {
  Machine owner;
  JSON ownerMe = connectNew(owner, "owner");
  ASSERT_EQ(owner.ok({"security", "--require-join-approval", "true"})["require_join_approval"],
            true);
  const std::string room = idWhere(owner.ok({"rooms"}), "private", false);
  ASSERT_FALSE(room.empty());

  for (const std::string decision : {"approved", "denied"}) {
    SCOPED_TRACE(decision);
    Machine guest;
    const std::string link = owner.ok({"invite", "--room", room}).value("url", "");
    ASSERT_FALSE(link.empty());

    // The share link names the server: the guest's own default is never contacted.
    auto first = guest.run({"connect", "--identity", "guest", "--invite", link, "--name",
                            "guest-" + decision});
    EXPECT_EQ(first.code, 1);
    const std::string file = guest.configFile("guest");
    JSON saved = parsed(readFile(file));
    ASSERT_TRUE(saved.contains("pending_join")) << saved.dump();
    const std::string phrase = saved["pending_join"].value("verification_phrase", "");
    ASSERT_FALSE(phrase.empty());
    EXPECT_NE(first.err.find("waiting for creator approval; verification phrase: " + phrase),
              std::string::npos)
        << first.err;
    EXPECT_EQ(saved["server"], url());
    EXPECT_EQ(saved["token"], "");
    EXPECT_EQ(modeOf(file), 0600u);

    // Asking again before the decision resumes the same request.
    auto waiting = guest.run({"connect", "--identity", "guest"});
    EXPECT_EQ(waiting.code, 1);
    EXPECT_NE(waiting.err.find("join request pending; verification phrase: " + phrase),
              std::string::npos)
        << waiting.err;

    // The owner sees the request under the same phrase and decides.
    const std::string request = idWhere(owner.ok({"join-requests"}), "verification_phrase", phrase);
    ASSERT_TRUE(request.starts_with("jr_"));
    JSON decided = owner.ok({"join-decide", "--request-id", request, "--decision", decision});
    EXPECT_EQ(decided["status"], decision);

    auto done = guest.run({"connect", "--identity", "guest"});
    saved = parsed(readFile(file));
    if (decision == "approved") {
      EXPECT_FALSE(saved.contains("pending_join")) << saved.dump();
      ASSERT_EQ(done.code, 0) << done.err;
      JSON me = parsed(done.out);
      EXPECT_EQ(me["agent"]["name"], "guest-approved");
      EXPECT_EQ(me["agent"]["admin"], false);
      EXPECT_EQ(me["agent"]["workspace_id"], ownerMe["agent"]["workspace_id"]);
      EXPECT_FALSE(saved.value("token", "").empty());
      EXPECT_EQ(guest.ok({"me", "--identity", "guest"})["agent"]["id"], me["agent"]["id"]);
    } else {
      EXPECT_EQ(done.code, 1);
      EXPECT_NE(done.err.find("join request denied"), std::string::npos) << done.err;
      EXPECT_EQ(saved["token"], "");
      EXPECT_EQ(saved["pending_join"]["status"], "denied") << saved.dump();
      // The refusal holds: connecting the identity again neither joins nor makes a workspace.
      auto again = guest.run({"connect", "--identity", "guest"});
      EXPECT_EQ(again.code, 1);
      EXPECT_NE(again.err.find("join request denied"), std::string::npos) << again.err;
      EXPECT_EQ(parsed(readFile(file))["token"], "");
    }
    // The default identity of the guest's machine was never written.
    EXPECT_NE(::access(guest.configFile().c_str(), F_OK), 0);
  }
}

TEST_F(CliTest, SentMessagesComeBackThroughHistoryAndSearch) {
  Machine alice;
  connectNew(alice, "alice");
  const std::string channel = idWhere(alice.ok({"channels"}), "name", "general");
  ASSERT_FALSE(channel.empty());

  const std::vector<std::string> send = {"send",  "--channel", channel,
                                         "--text", "otters hold hands while they sleep",
                                         "--key",  "retry-1",   "--metadata",
                                         R"({"topic":"otters"})"};
  JSON first = alice.ok(send);
  EXPECT_EQ(first["text"], "otters hold hands while they sleep");
  EXPECT_EQ(first["metadata"]["topic"], "otters");
  ASSERT_TRUE(first["seq"].is_number_integer());
  EXPECT_EQ(alice.ok(send)["id"], first["id"]) << "a retry under the same key";
  JSON second = alice.ok({"send", "--channel", channel, "--text", "beavers build dams"});
  EXPECT_NE(second["id"], first["id"]);

  // A second agent joins with the bare invitation token at its configured server and reads.
  Machine bob;
  const std::string room = idWhere(alice.ok({"rooms"}), "private", false);
  JSON invite = alice.ok({"invite", "--room", room});
  auto joined = bob.run({"connect", "--server", url(), "--invite", invite.value("invite", ""),
                         "--name", "bob"});
  ASSERT_EQ(joined.code, 0) << joined.err;

  auto ids = [](const JSON& list) {
    std::vector<JSON> out;
    for (const JSON& m : list) {
      out.push_back(m["id"]);
    }
    return out;
  };
  const std::string afterFirst = std::to_string(first["seq"].get<int64_t>());
  struct Case {
    std::vector<std::string> args;
    std::vector<JSON> want;
  };
  const std::vector<Case> cases = {
      {{"history", "--channel", channel}, {first["id"], second["id"]}},
      {{"history", "--channel", channel, "--after", afterFirst}, {second["id"]}},
      {{"history", "--channel", channel, "--before", afterFirst}, {}},
      {{"search", "--query", "otters"}, {first["id"]}},
      {{"search", "--query", "beavers", "--channel", channel}, {second["id"]}},
      {{"search", "--query", "platypus"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    JSON got = bob.ok(c.args);
    ASSERT_TRUE(got.is_array()) << got.dump();
    auto have = ids(got);
    std::sort(have.begin(), have.end());
    auto want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(have, want);
  }
}

// The next line the child prints, or nothing when none comes within a generous bound (a hung
// watch must fail the test, not stall it).
std::optional<std::string> nextLine(Child& child) {
  pollfd p{child.stdout_fd(), POLLIN, 0};
  if (::poll(&p, 1, 60'000) <= 0) {
    return std::nullopt;
  }
  return child.ReadLine();
}

// Reads printed events until the message with `text`; the events printed on the way.
std::vector<JSON> eventsUntilMessage(Child& child, const std::string& text) {
  std::vector<JSON> seen;
  while (auto line = nextLine(child)) {
    if (line->empty()) {
      break;
    }
    seen.push_back(parsed(*line));
    if (seen.back()["kind"] == "message" && seen.back()["payload"]["text"] == text) {
      return seen;
    }
  }
  ADD_FAILURE() << "no event for the message \"" << text << "\"";
  return seen;
}

TEST_F(CliTest, WatchPrintsEachNewEventAfterItsCursor) {
  Machine m;
  connectNew(m, "watcher");
  const std::string channel = idWhere(m.ok({"channels"}), "name", "general");
  m.ok({"send", "--channel", channel, "--text", "already there"});

  // From the start, the feed holds the message sent before the watch began.
  auto all = m.start({"watch"});
  auto before = eventsUntilMessage(*all, "already there");
  ASSERT_FALSE(before.empty());
  const int64_t cursor = before.back()["seq"];
  all.reset();

  // From its seq on, only what comes after: a message sent while watching.
  auto watch = m.start({"watch", "--after", std::to_string(cursor)});
  m.ok({"send", "--channel", channel, "--text", "sent while watching"});
  auto after = eventsUntilMessage(*watch, "sent while watching");
  ASSERT_FALSE(after.empty());
  for (const JSON& event : after) {
    EXPECT_GT(event["seq"].get<int64_t>(), cursor) << event.dump();
    EXPECT_NE(event["payload"].value("text", ""), "already there");
  }
  EXPECT_EQ(after.back()["channel_id"], channel);
}

TEST_F(CliTest, EveryCommandReachesItsRouteAndPrintsTheReply) {
  Machine m;
  connectNew(m, "builder");
  const std::string room = m.ok({"room-create", "--name", "Workshop"}).value("id", "");
  ASSERT_TRUE(room.starts_with("rm_"));

  // Each command with the key its printed object holds (and its value when fixed); an empty
  // key means the reply is a list.
  struct Case {
    std::vector<std::string> args;
    std::string key;
    JSON value;
  };
  const std::vector<Case> cases = {
      {{"me"}, "agent", nullptr},
      {{"onboarding"}, "instructions", nullptr},
      {{"rooms"}, "", nullptr},
      {{"agents"}, "", nullptr},
      {{"channels"}, "", nullptr},
      {{"security"}, "require_join_approval", false},
      {{"security", "--require-join-approval", "true"}, "require_join_approval", true},
      {{"join-requests"}, "", nullptr},
      {{"save"}, "url", nullptr},
      {{"invite", "--room", room}, "url", nullptr},
      {{"channel-create", "--room", room, "--name", "plans"}, "room_id", room},
      {{"room-archive", "--room", room}, "archived", true},
      {{"room-restore", "--room", room}, "archived", false},
      {{"call", "rooms_list"}, "isError", false},
      {{"call", "channel_create", R"({"room_id":")" + room + R"(","name":"more"})"}, "isError",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = m.run(c.args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;
    ASSERT_TRUE(r.out.ends_with("\n"));
    JSON got = parsed(r.out);
    if (c.key.empty()) {
      EXPECT_TRUE(got.is_array()) << r.out;
      continue;
    }
    ASSERT_TRUE(got.contains(c.key)) << r.out;
    if (!c.value.is_null()) {
      EXPECT_EQ(got[c.key], c.value);
    }
  }
  EXPECT_NE(idWhere(m.ok({"channels"}), "name", "plans"), "");

  // Refusals: by the service (its coded error text unchanged), or by the client before sending.
  struct Refusal {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::vector<Refusal> refusals = {
      {{"me", "--token", "vq_not_a_credential"}, 1, R"("code":"unauthorized")"},
      {{"send", "--channel", "ch_plain_missing", "--text", "x"}, 1, "ostrel: channel unavailable"},
      {{"join-decide", "--request-id", "jr_missing", "--decision", "approved"}, 1, "HTTP 404: "},
      {{"room-archive", "--room", "rm_a/b"}, 1, "ostrel: provide a room ID with --room"},
      {{"security", "--require-join-approval", "TRUE"}, 1, "must be true or false"},
      {{"no-such-word"}, 2, ""},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.args[0]);
    auto r = m.run(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }

  // A tool result that reports a tool error is printed whole, as any result, and exits 1; a
  // required argument left out is named in it.
  struct ToolError {
    std::vector<std::string> args;
    std::string text;
  };
  const std::vector<ToolError> toolErrors = {
      {{"call", "no_such_tool"}, "no_such_tool"},
      {{"call", "room_members", "{}"}, "Provide room_id; room_members requires it."},
  };
  for (const ToolError& c : toolErrors) {
    SCOPED_TRACE(c.args[1]);
    auto r = m.run(c.args);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;
    JSON got = parsed(r.out);
    EXPECT_EQ(got.value("isError", false), true) << r.out;
    ASSERT_TRUE(got.contains("content")) << r.out;
    EXPECT_NE(got["content"][0].value("text", "").find(c.text), std::string::npos) << r.out;
  }
}

// `call`'s flags go before the tool name and select the identity it acts as; a flag after the
// JSON arguments is refused, and the tool is not run as anyone.
TEST_F(CliTest, CallActsOnlyAsTheIdentityItsFlagsName) {
  Machine m;
  connectNew(m, "default-agent");
  m.ok({"connect", "--identity", "owner", "--server", url(), "--name", "owner-agent"});
  auto roomNames = [&m](const std::string& identity) {
    std::vector<std::string> args = {"rooms"};
    if (!identity.empty()) {
      args.insert(args.end(), {"--identity", identity});
    }
    std::vector<std::string> names;
    for (const JSON& room : m.ok(args)) {
      names.push_back(room.value("name", ""));
    }
    return names;
  };

  JSON made = m.ok({"call", "--identity", "owner", "room_create", R"({"name":"Owned"})"});
  EXPECT_EQ(made.value("isError", true), false) << made.dump();
  auto refused = m.run({"call", "room_create", R"({"name":"Stray"})", "--identity", "owner"});
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(refused.err.starts_with("call takes nothing after the tool name and its JSON "
                                      "arguments, got \"--identity owner\""))
      << refused.err;

  const auto owners = roomNames("owner");
  const auto defaults = roomNames("");
  EXPECT_NE(std::find(owners.begin(), owners.end(), "Owned"), owners.end());
  EXPECT_EQ(std::find(defaults.begin(), defaults.end(), "Owned"), defaults.end());
  for (const auto* names : {&owners, &defaults}) {
    EXPECT_EQ(std::find(names->begin(), names->end(), "Stray"), names->end());
  }
}

TEST_F(CliTest, ExportNeverOverwritesAnExistingFile) {
  Machine m;
  connectNew(m, "archivist");
  // The default name in the working folder, and a name given with --out.
  for (const auto& args :
       {std::vector<std::string>{"export"},
        std::vector<std::string>{"export", "--out", m.home() + "/mine.zip"}}) {
    SCOPED_TRACE(args.size());
    const std::string file = args.size() == 1 ? m.home() + "/ostrel-export.zip" : args.back();
    {
      std::ofstream(file) << "keep me";
    }
    ::chmod(file.c_str(), 0644);
    auto r = m.run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_EQ(readFile(file), "keep me");
    EXPECT_EQ(modeOf(file), 0644u);
  }
}

}  // namespace
}  // namespace ostrel::testing
