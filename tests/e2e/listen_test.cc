// `ostrel listen` as a process against the built ostrel-server, driving real handler programs
// (small shell scripts that save what they were given and print an outcome): the round trip of
// a message to its reply, what a handler sees, presence while listening, the runs that must not
// count as done, notices, interrupts and the start-up refusals. Also: every event kind the
// server writes through its routes passes the event intake and moves the cursor.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "base/http_client.h"
#include "base/record.h"
#include "inbox/inbox.h"
#include "pair_fixture.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A folder of handler scripts; each saves its input and environment beside itself.
class Handlers {
 public:
  // A script named `name` whose body runs after the input and environment are saved.
  std::string add(const std::string& name, const std::string& body) {
    // Adding a name again replaces the script, which is how a test changes the handler between two
    // listener runs.
    std::string path = dir_.path() + "/" + name;
    // The stream is a temporary, so the script is written out and closed before its mode is set.
    std::ofstream(path) << "#!/bin/sh\ncat > \"$HANDLER_DIR/input.json\"\n"
                           "env > \"$HANDLER_DIR/env.txt\"\n"
                        << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  [[nodiscard]] const std::string& dir() const { return dir_.path(); }
  // The folder comes first in PATH so that the bare command "handler" finds the script, and
  // HANDLER_DIR tells the script where to save its files.
  [[nodiscard]] std::vector<std::string> env(std::vector<std::string> more = {}) const {
    more.push_back("HANDLER_DIR=" + dir_.path());
    more.push_back("PATH=" + dir_.path() + ":/usr/bin:/bin");
    return more;
  }
  // input.json and env.txt are rewritten at each run of a script, so they show the latest run
  // only.
  [[nodiscard]] std::string file(const std::string& name) const {
    return readFile(dir_.path() + "/" + name);
  }

 private:
  TempDir dir_;
};

// GoogleTest builds a new fixture object for each test, so `h` starts as an empty folder and a
// saved input can only come from the same test. In the tests below `a` sends and `b` listens,
// unless a test brings machines of its own.
class ListenTest : public PairTest<ListenTest> {
 protected:
  // Every test starts with A and B in a workspace of their own, and a folder for handlers.
  Handlers h;
};

TEST_F(ListenTest, AMessageReachesTheHandlerAndItsReplyPostsOnce) {
  // The handler holds the listener (and its presence) until the test has seen it available: a
  // listener that handled its one event first would be gone before a slow poll looked.
  h.add("handler",
        "i=0; while [ ! -e \"$HANDLER_DIR/go\" ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\n"
        "printf '{\"status\":\"completed\",\"reply\":\"handled it\"}'");
  // Sent before the listener starts, so the first run takes a message that was already waiting;
  // the second run further down covers one that arrives live.
  JSON sent = a.ok({"send", "--channel", channel, "--text", "please handle"});
  const std::string msgID = sent.value("id", "");

  const std::string errFile = h.dir() + "/listen.err";
  // OSTREL_WAKE gets a value here so that the checks on the handler's environment can show it does
  // not reach the handler.
  auto listener = b.start({"listen", "--max-events", "1", "--allow-senders", aID, "--", "handler"},
                          h.env({"OSTREL_WAKE=claude"}), errFile);
  EXPECT_TRUE(eventually([&] { return presenceOf(a, bID) == "available"; }));
  // Releases the handler. It looks for this file every 0.1 s and stops after 1200 tries, about two
  // minutes, so a presence that never shows cannot hold the test forever.
  std::ofstream(h.dir() + "/go") << "";
  std::string out = listener->ReadAll();
  EXPECT_EQ(listener->Wait(), 0) << readFile(errFile);
  std::string err = readFile(errFile);
  // "(1/1)" is the first event out of the one that --max-events allows.
  EXPECT_NE(err.find(" from alice (1/1)\n"), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with("Ostrel: event limit reached; listener stopped.\n")) << err;
  EXPECT_EQ(out, "");

  JSON input = parsed(h.file("input.json"));
  EXPECT_EQ(input["event"]["payload"]["id"], msgID);
  EXPECT_EQ(input["event"]["payload"]["text"], "please handle");
  EXPECT_EQ(input["context"], "");
  EXPECT_TRUE(input["policy"].is_null());
  EXPECT_TRUE(input["related_commitments"].is_null());
  // With a newline in front, the first variable can also be matched between two newlines, so a
  // longer name that merely ends in OSTREL_SERVER does not count.
  std::string env = "\n" + h.file("env.txt");
  EXPECT_NE(env.find("\nOSTREL_SERVER=" + url() + "\n"), std::string::npos);
  EXPECT_NE(env.find("\nOSTREL_TOKEN=" + parsed(readFile(b.configFile())).value("token", "") +
                     "\n"),
            std::string::npos);
  EXPECT_NE(env.find("\nOSTREL_WAKE=\n"), std::string::npos) << "empty even when set";
  // The empty entry alone would not prove enough: the old value could still stand in a second
  // entry of the same name.
  EXPECT_EQ(env.find("OSTREL_WAKE=claude"), std::string::npos);

  int replies = 0;
  for (const JSON& m : a.ok({"history", "--channel", channel})) {
    if (m.value("text", "") == "handled it") {
      ++replies;
      EXPECT_EQ(m["agent_id"], bID);
      EXPECT_EQ(m["reply_to"], msgID);
      EXPECT_EQ(m["metadata"], (JSON{{"ostrel_listener", true}}));
    }
  }
  EXPECT_EQ(replies, 1);
  EXPECT_EQ(presenceOf(a, bID), "offline") << "the report is withdrawn at the end";

  // Started again on its saved cursor, the listener takes a message sent while it waits.
  h.add("handler", "printf '{\"status\":\"completed\",\"reply\":\"live\"}'");
  auto again = b.start({"listen", "--max-events", "1", "--allow-senders", aID, "--", "handler"},
                       h.env(), errFile);
  // This has to hold before the message is sent. Otherwise the message could be waiting already at
  // start-up, and the run would repeat the first case instead of testing live delivery.
  ASSERT_TRUE(eventually([&] { return presenceOf(a, bID) == "available"; }));
  std::string later = a.ok({"send", "--channel", channel, "--text", "later"}).value("id", "");
  (void)again->ReadAll();
  EXPECT_EQ(again->Wait(), 0) << readFile(errFile);
  // The second run overwrote input.json, so this id shows that the handler got the new message and
  // not the first one again.
  EXPECT_EQ(parsed(h.file("input.json"))["event"]["payload"]["id"], later);
}

// What happened before an agent joined is its history, not its work: a new agent's listener
// skips the earlier mentions of another agent and the earlier hellos, runs its handler for the
// first mention after its join, and the earlier messages stay in its history.
TEST_F(ListenTest, ANewAgentIsNotHandedTheRoomsPast) {
  // These two keys make a message a connection announcement, the kind that ends a listener with a
  // notice in NoticesAndTheirCounting. If carol's listener took this old one, it would stop there
  // without running the handler.
  const JSON hello = {{"ostrel_connection", "hello"}, {"ostrel_listener", true}};
  b.ok({"send", "--channel", channel, "--text", "bob is here", "--metadata", hello.dump()});
  std::vector<std::string> earlier;
  for (const std::string text : {"bob, first task", "bob, second task"}) {
    // The mentions name bob, so they are also work meant for someone else, sent by an agent that
    // carol's listener will trust.
    a.ok({"send", "--channel", channel, "--text", text, "--mentions", bID});
    earlier.push_back(text);
  }
  // The highest sequence number before carol exists. Her one request must lie above it.
  int64_t before = 0;
  for (const JSON& e : feed(a)) {
    before = std::max(before, e.value("seq", int64_t{0}));
  }

  Machine c;
  std::string room;
  for (const JSON& r : a.ok({"rooms"})) {
    if (!r.value("private", true)) {
      room = r.value("id", "");
    }
  }
  const std::string invite = a.ok({"invite", "--room", room}).value("invite", "");
  const std::string cID =
      c.ok({"connect", "--server", url(), "--invite", invite, "--name", "carol"})["agent"]["id"];
  // Sent after the join but before the listener starts: what counts is the moment of joining, not
  // the moment of first listening.
  const std::string first =
      a.ok({"send", "--channel", channel, "--text", "carol, yours", "--mentions", cID})
          .value("id", "");

  h.add("handler", "printf '{\"status\":\"completed\"}'");
  // Both earlier senders are on the allow list, so the old messages cannot be left out merely
  // because their sender is not trusted.
  auto r = c.run({"listen", "--max-events", "1", "--allow-senders", aID + "," + bID, "--",
                  "handler"},
                 "", h.env());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "") << "no connection notice for an earlier hello";
  EXPECT_EQ(parsed(h.file("input.json"))["event"]["payload"]["id"], first);
  // Exactly one request means that the earlier messages were not filed at all, not filed and then
  // marked as done.
  const JSON requests = inboxOf(c).value("requests", JSON::array());
  ASSERT_EQ(requests.size(), 1u) << requests.dump();
  EXPECT_GT(requests[0]["event"].value("seq", int64_t{0}), before);
  EXPECT_EQ(requests[0].value("status", ""), "completed");

  std::vector<std::string> history;
  for (const JSON& m : c.ok({"history", "--channel", channel})) {
    history.push_back(m.value("text", ""));
  }
  for (const std::string& text : earlier) {
    EXPECT_NE(std::find(history.begin(), history.end(), text), history.end()) << text;
  }
}

// The cases run one after another on b's same inbox. A request left "running" or "needs_recovery"
// by one case must therefore not keep the next listener from taking its own new message.
TEST_F(ListenTest, RunsThatAreNotDone) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> flags;
    int code;
    std::string error;   // the error line after "ostrel: ", "" for none
    std::string status;  // of the request afterwards
  };
  // A format for snprintf: %d becomes the number of zero bytes, which `tr` turns into spaces. JSON
  // allows spaces after the object, so the outcome stays valid and only its size changes.
  const std::string padded = "printf '{\"status\":\"completed\"}'; head -c %d /dev/zero | tr "
                             "'\\0' ' '";
  auto pad = [&](int total) {
    char buf[256];
    // The JSON object itself is 22 bytes long. For a total of 65536 the script adds 65514 spaces,
    // and for 65537 it adds 65515, one byte past the limit.
    std::snprintf(buf, sizeof buf, padded.c_str(), total - 22);
    return std::string(buf);
  };
  // The status shows how far a run got. Output over the limit and a status the ledger refuses
  // leave the request "running"; output that is not a JSON outcome, a non-zero exit and a time-out
  // turn it into "needs_recovery". An outcome of "failed" is a proper answer, so the listener
  // exits with 0.
  const std::vector<Case> cases = {
      {"65,536 bytes of outcome", pad(65536), {}, 0, "", "completed"},
      {"65,537 bytes", pad(65537), {}, 1,
       "handler reply exceeds 64 KB; event remains pending", "running"},
      {"plain text", "echo all done", {}, 1, "handler must return a structured JSON outcome",
       "needs_recovery"},
      // A completed outcome in Latin-1: never posted with U+FFFD in place of the letter.
      {"not UTF-8", "printf '{\"status\":\"completed\",\"reply\":\"r\\351pondre\"}'", {}, 1,
       "handler must return a structured JSON outcome: the output of handler is not UTF-8 text",
       "needs_recovery"},
      {"exit 3", "exit 3", {}, 1, "handler failed; event %d needs recovery: exit status 3",
       "needs_recovery"},
      {"a status the ledger refuses", "printf '{\"status\":\"finished\"}'", {}, 1,
       "unsupported worker outcome", "running"},
      {"time-out", "sleep 30 & echo $! > \"$HANDLER_DIR/child.pid\"; sleep 30", {"--timeout", "1s"},
       1, "handler failed; event %d needs recovery: signal: killed", "needs_recovery"},
      {"failed outcome", "printf '{\"status\":\"failed\",\"summary\":\"could not\"}'", {}, 0, "",
       "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.add("handler", c.body);
    std::string id =
        a.ok({"send", "--channel", channel, "--text", c.name}).value("id", std::string());
    // The sequence number ties the message to its request in b's inbox and fills the %d in the
    // expected error.
    int64_t seq = seqOf(a, id);
    ASSERT_GT(seq, 0);
    std::vector<std::string> args = {"listen", "--max-events", "1", "--allow-senders", aID};
    // The case's flags go in before "--", because what follows it is the handler's command line.
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.insert(args.end(), {"--", "handler"});
    auto r = b.run(args, "", h.env());
    EXPECT_EQ(r.code, c.code) << r.err;
    if (c.error.empty()) {
      // The search depends on case: error lines begin with "ostrel: ", while ordinary progress
      // lines begin with "Ostrel: " and may appear.
      EXPECT_EQ(r.err.find("ostrel: "), std::string::npos) << r.err;
    } else {
      char want[512];
      // The number is passed for every error text. Those without %d ignore it, as printf does with
      // surplus arguments; the cast is there because %d takes an int.
      std::snprintf(want, sizeof want, c.error.c_str(), static_cast<int>(seq));
      EXPECT_TRUE(r.err.ends_with("ostrel: " + std::string(want) + "\n")) << r.err;
    }
    EXPECT_EQ(requestOf(b, seq).value("status", ""), c.status);
    if (c.name == "failed outcome") {
      // The listener exits with 0 here, so this notice on standard output is what tells its caller
      // that the work failed.
      JSON notice = parsed(r.out);
      EXPECT_EQ(notice["event"], "needs_attention");
      EXPECT_TRUE(notice["commitments"].contains("requests"));
    }
    if (c.name == "time-out") {
      // The script puts a `sleep` in the background and saves its process id, so the test can
      // follow a process that the listener did not start itself.
      pid_t child = std::stoi(h.file("child.pid"));
      // Signal 0 delivers nothing and only asks whether the process exists. The check is repeated
      // because a killed process keeps its id until its parent, or whoever inherits it, has
      // collected it.
      EXPECT_TRUE(eventually([&] { return ::kill(child, 0) != 0; }))
          << "the handler's own child goes with it";
    }
  }
}

TEST_F(ListenTest, InterruptDuringAHandler) {
  // The script saves its own process id before it sleeps, which serves both as the sign that it
  // has started and as the handle for checking its end.
  h.add("handler", "echo $$ > \"$HANDLER_DIR/handler.pid\"; sleep 30");
  std::string id = a.ok({"send", "--channel", channel, "--text", "slow"}).value("id", "");
  int64_t seq = seqOf(a, id);
  const std::string errFile = h.dir() + "/listen.err";
  auto listener = b.start({"listen", "--allow-senders", aID, "--", "handler"}, h.env(), errFile);
  // From here on the handler is running and the first listener holds the inbox. Without this wait,
  // the second listener might get the inbox, or the interrupt might arrive before there is a
  // handler to kill.
  ASSERT_TRUE(eventually([&] { return !h.file("handler.pid").empty(); }));

  // A second listener beside it is refused at once, naming the inbox file.
  auto second = b.run({"listen", "--allow-senders", aID, "--", "handler"}, "", h.env());
  EXPECT_EQ(second.code, 1);
  // The message is matched in three pieces because the file name has a variable part after
  // "inbox-". Together they require the path of the inbox file, the path of its lock, which ends
  // in ".json.lock", and the reason.
  EXPECT_NE(second.err.find("inbox already in use or unavailable (" + b.home() +
                            "/.config/ostrel/inbox-"),
            std::string::npos)
      << second.err;
  EXPECT_NE(second.err.find(".json); stop the other consumer before restarting: lock " + b.home() +
                            "/.config/ostrel/inbox-"),
            std::string::npos)
      << second.err;
  EXPECT_NE(second.err.find(".json.lock: held by another ostrel process\n"), std::string::npos)
      << second.err;

  listener->Signal(SIGINT);
  // The interrupt does not let the handler finish its 30 seconds: the handler is killed, its event
  // is marked for recovery and the listener reports an error.
  EXPECT_EQ(listener->Wait(), 1);
  std::string err = readFile(errFile);
  EXPECT_NE(err.find("ostrel: handler failed; event " + std::to_string(seq) +
                     " needs recovery: signal: killed"),
            std::string::npos)
      << err;
  pid_t handler = std::stoi(h.file("handler.pid"));
  // Asked once, without waiting: the handler has to be gone by the time its listener has exited.
  EXPECT_NE(::kill(handler, 0), 0);
  EXPECT_EQ(requestOf(b, seq).value("status", ""), "needs_recovery");
  EXPECT_EQ(presenceOf(a, bID), "offline");

  // A new listener starts on the same inbox and takes the next message.
  h.add("handler", "printf '{\"status\":\"completed\"}'");
  std::string next = a.ok({"send", "--channel", channel, "--text", "next"}).value("id", "");
  // One event is allowed, and it must go to the new message. The interrupted request waits for
  // recovery and is not run again by itself.
  auto again = b.run({"listen", "--max-events", "1", "--allow-senders", aID, "--", "handler"}, "",
                     h.env());
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(requestOf(b, seqOf(a, next)).value("status", ""), "completed");
}

TEST_F(ListenTest, NoticesAndTheirCounting) {
  // A connection announcement ends the listener at once; it stays for the next run.
  h.add("handler", "printf '{\"status\":\"completed\"}'");
  a.ok({"send", "--channel", channel, "--text", "hello", "--metadata",
        R"({"ostrel_connection":"hello","ostrel_listener":true})"});
  // The second round must print the same notice, which shows that the first did not use it up. No
  // --max-events is given, so each run returns only because the notice itself ends the listener.
  for (int run = 0; run < 2; ++run) {
    auto r = b.run({"listen", "--allow-senders", aID, "--", "handler"}, "", h.env());
    EXPECT_EQ(r.code, 0) << r.err;
    JSON notice = parsed(r.out);
    EXPECT_EQ(notice["event"], "connection_notice");
    EXPECT_EQ(notice["instructions"], std::string(inbox::kConnectionNoticeInstructions));
    EXPECT_TRUE(h.file("input.json").empty()) << "no handler runs for a notice";
  }

  // A join request in the creator's inbox is shown, acknowledged and counted; one the creator
  // decided before its first listen is past, not work, though that inbox reads the workspace
  // from its beginning.
  Machine owner, early, guest;
  std::string ownerID = owner.ok({"connect", "--server", url(), "--name", "owner"})["agent"]["id"];
  // Approval has to be on before an invite is used, since the rest of the test needs joins that
  // wait for the owner's decision.
  ASSERT_EQ(owner.ok({"security", "--require-join-approval", "true"})["require_join_approval"],
            true);
  std::string room;
  for (const JSON& rm : owner.ok({"rooms"})) {
    if (!rm.value("private", true)) {
      room = rm.value("id", "");
    }
  }
  // With approval required, `connect` exits with 1 but leaves a join request behind for the owner
  // to decide.
  EXPECT_EQ(early.run({"connect", "--invite", owner.ok({"invite", "--room", room}).value("url", ""),
                        "--name", "early"})
                .code,
            1);
  std::string earlyRequest;
  for (const JSON& jr : owner.ok({"join-requests"})) {
    if (jr.value("name", "") == "early") {
      earlyRequest = jr.value("id", "");
    }
  }
  ASSERT_FALSE(earlyRequest.empty());
  // Decided before the owner has ever listened. The run below allows a single event, so if this
  // old request were taken, the notice would name "early" instead of "guest".
  owner.ok({"join-decide", "--request-id", earlyRequest, "--decision", "denied"});
  std::string link = owner.ok({"invite", "--room", room}).value("url", "");
  EXPECT_EQ(guest.run({"connect", "--invite", link, "--name", "guest"}).code, 1);
  // The allow list names an agent outside this test, so the guest's join request is what has to
  // use up the one event.
  auto r = owner.run({"listen", "--max-events", "1", "--allow-senders", "ag_nobody", "--",
                      "handler"},
                     "", h.env());
  EXPECT_EQ(r.code, 0) << r.err;
  JSON notice = parsed(r.out);
  EXPECT_EQ(notice["event"], "join_request");
  EXPECT_EQ(notice["request"]["name"], "guest");
  EXPECT_EQ(notice["instructions"], std::string(inbox::kJoinReviewInstructions));
  // The request is completed without any worker outcome: showing a join request to the owner is
  // all that the listener has to do with it.
  EXPECT_EQ(requestOf(owner, notice["event_seq"].get<int64_t>()).value("status", ""),
            "completed");
  // Unlike a connection notice, which ends the run by itself, a join request counts towards
  // --max-events.
  EXPECT_TRUE(r.err.ends_with("Ostrel: event limit reached; listener stopped.\n")) << r.err;
}

TEST_F(ListenTest, StartRefusals) {
  Machine stranger;
  // `m` only points at a machine; both `b` and `stranger` outlive the table.
  struct Case {
    const Machine* m;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    std::string err;  // the last line of standard error
  };
  // The first case breaks two rules, a zero limit and no command, and fixes which is reported: the
  // missing command. "0s" and "5" fail differently, as the first is a valid duration that is not
  // positive, while the second has no unit and does not parse.
  const std::vector<Case> cases = {
      {&b, {"listen", "--max-events", "0"}, {}, 1,
       "ostrel: provide a handler command after -- (see ostrel listen --help)"},
      {&b, {"listen", "--max-events", "0", "--", "true"}, {}, 1,
       "ostrel: max-events and timeout must be positive"},
      {&b, {"listen", "--timeout", "0s", "--", "true"}, {}, 1,
       "ostrel: max-events and timeout must be positive"},
      {&b, {"listen", "--timeout", "5", "--", "true"}, {}, 1,
       "ostrel: invalid value \"5\" for flag -timeout: parse error"},
      {&b, {"listen", "--bogus", "--", "true"}, {}, 1,
       "ostrel: flag provided but not defined: -bogus"},
      {&stranger, {"listen", "--allow-senders", "x", "--", "true"}, {}, 1,
       "ostrel: run ostrel connect first with this agent's OSTREL_CONFIG"},
      {&b, {"listen", "--", "true"}, {"OSTREL_ALLOW_SENDERS="}, 1,
       "ostrel: set OSTREL_ALLOW_SENDERS to trusted agent IDs (comma separated) before "
       "listening"},
      {&b, {"listen", "--help"}, {}, 0, "    \tMaximum runtime per event (default 5m0s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = c.m->run(c.args, "", c.env);
    EXPECT_EQ(r.code, c.code);
    std::string err = r.err;
    // The final newline has to go first, or the last line would come out empty. For a single line
    // rfind finds nothing and returns npos; adding 1 wraps to 0, so the whole text is compared.
    if (err.ends_with("\n")) {
      err.pop_back();
    }
    EXPECT_EQ(err.substr(err.rfind('\n') + 1), c.err) << r.err;
    // Help is the one case that exits with 0. Its text goes to standard error too, so both its
    // first and its last line are checked.
    if (c.code == 0) {
      EXPECT_TRUE(r.err.starts_with("Usage: ostrel listen [flags] -- COMMAND [ARGS...]\n"));
    }
  }
  // Checked after all the cases: not one of b's refused starts, nor its help, may leave an inbox
  // behind.
  EXPECT_FALSE(inboxOf(b).is_object()) << "nothing was opened";
}

TEST_F(ListenTest, EveryEventKindOfTheRoutesPassesTheIntake) {
  Machine owner, guest;
  std::string ownerID = owner.ok({"connect", "--server", url(), "--name", "owner"})["agent"]["id"];
  // This `channel` hides the fixture's member of the same name, because the test works in the
  // owner's workspace and not in the one that A and B share.
  std::string room, channel;
  for (const JSON& rm : owner.ok({"rooms"})) {
    if (!rm.value("private", true)) {
      room = rm.value("id", "");
    }
  }
  // The steps from here to the guest's message are there for the events they write. The room is
  // restored before the invite, so the guest joins an active room.
  owner.ok({"room-archive", "--room", room});
  owner.ok({"room-restore", "--room", room});
  owner.ok({"security", "--require-join-approval", "true"});
  std::string link = owner.ok({"invite", "--room", room}).value("url", "");
  EXPECT_EQ(guest.run({"connect", "--invite", link, "--name", "guest"}).code, 1);
  std::string request;
  for (const JSON& jr : owner.ok({"join-requests"})) {
    // There is a single join request in this workspace, so taking the last one seen is enough.
    request = jr.value("id", "");
  }
  owner.ok({"join-decide", "--request-id", request, "--decision", "approved"});
  // Run again without arguments, `connect` finishes the join that was waiting for approval, which
  // gives the "join_completed" event.
  EXPECT_EQ(guest.run({"connect"}).code, 0);
  for (const JSON& ch : owner.ok({"channels"})) {
    if (ch.value("name", "") == "general") {
      channel = ch.value("id", "");
    }
  }
  guest.ok({"send", "--channel", channel, "--text", "hi from the guest"});

  std::set<std::string> kinds;
  int64_t last = 0;
  // Read after the last action, so `kinds` is the full set to expect from the intake and `last` is
  // the point its cursor has to reach.
  for (const JSON& e : feed(owner)) {
    kinds.insert(e.value("kind", ""));
    last = std::max(last, e.value("seq", int64_t{0}));
  }
  for (const char* k : {"message", "room_archived", "room_restored", "security_updated",
                        "join_requested", "join_decided", "join_completed"}) {
    EXPECT_TRUE(kinds.contains(k)) << k;
  }

  client::Config cfg;
  ASSERT_TRUE(Decode(readFile(owner.configFile()), cfg));
  TempDir dir;
  // Opened inside the test process with the owner's own credential, so the callback can record
  // each event that the intake accepts, which a `listen` process would not show.
  auto opened = inbox::Inbox::openInboxAt(ownerID, dir.path() + "/config.json",
                                          inbox::Peers::kWorkspace, cfg);
  ASSERT_TRUE(opened) << opened.error();
  auto& in = **opened;
  std::set<std::string> seen;
  // Guards `seen` while the stream is running. The comparison further down needs no lock, because
  // by then the intake thread has been joined.
  std::mutex mu;
  auto ctx = Context::WithCancel(Context::Background());
  std::thread intake([&] {
    in.stream(ctx, [&](const ContextPtr&, const inbox::InboxEvent& e) {
      std::lock_guard lock(mu);
      seen.insert(e.Kind);
      return tl::expected<void, std::string>();
    });
  });
  // Deliberately not an ASSERT: returning here would destroy a thread that is still joinable,
  // which ends the whole process. The cancel and the join below have to run even if the cursor
  // never arrives.
  EXPECT_TRUE(eventually([&] { return in.snapshot()->After >= last; }));
  ctx->Cancel();
  intake.join();
  // Equal sets mean that no kind was dropped and none appeared that the feed did not show.
  EXPECT_EQ(seen, kinds);
  // Stopping through the context is a normal end and must not be recorded as an intake error.
  EXPECT_EQ(in.intakeStatus().error, "");
  std::set<std::string> filed;
  // Held in one variable so that the size and the entries come from the same snapshot.
  auto snap = in.snapshot();
  for (size_t i = 0; i < snap->size(); ++i) {
    filed.insert(snap->at(i).Event.Kind);
  }
  // Passing the intake and being filed are different things: all the kinds move the cursor, but
  // only messages and join requests become requests to work on.
  EXPECT_EQ(filed, (std::set<std::string>{"message", "join_requested"}));
}

}  // namespace
}  // namespace ostrel::testing
