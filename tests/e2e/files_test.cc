// Files through the built programs, as a new user meets them: `ostrel upload` then `send
// --attachments`, the download with its headers, the size bound, `ostrel export` checked by
// Debian's unzip, and what is refused (bad base64, a read-only credential, another workspace's
// blob); the A2A tools over /mcp on a task inserted as an outside A2A endpoint would.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <httplib.h>

#include "base/ids.h"
#include "http/raw_client.h"
#include "machine.h"
#include "shared_server.h"
#include "support/test_db.h"

namespace ostrel::testing {
namespace {

// Each test connects one or more fresh Machine objects to the server that the fixture shares, runs
// commands on them and checks exit codes, printed JSON and files on disk. Where a command would
// hide a detail, the test speaks HTTP itself, with the token that connect leaves in the machine's
// config file. A few rows are inserted straight into the database for states the commands do not
// produce here. Connecting comes first in each test, since the channel and token lookups depend on
// it. The constant's explicit length, 29, keeps its NUL bytes, at which a plain C string would
// end.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0", 29);

// The stream is a temporary, so it is flushed and closed before the function returns and a command
// started next sees the whole file. Binary mode keeps the bytes as given.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Runs a shell command line; its exit status.
int shell(const std::string& line) {
  const int rc = std::system(line.c_str());
  // A shell that was killed by a signal or could not be started gives -1, which no exit status
  // equals, so a comparison with 0 fails in those cases too.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The static helpers reach server_ without an object, so the server belongs to the class and
// outlives a single test. What one test stores is still there for the next; connecting as a new
// workspace keeps them apart.
class FilesTest : public SharedServerTest<FilesTest> {
 protected:
  static const std::string& url() { return server_->url(); }

  // A machine connected as a new workspace; its /me reply's agent.
  static JSON connect(const Machine& m, const std::string& name) {
    auto r = m.run({"connect", "--server", url(), "--name", name});
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and
    // cannot be used in a function that returns one.
    EXPECT_EQ(r.code, 0) << r.err;
    return parsed(r.out)["agent"];
  }
  static std::string token(const Machine& m) {
    // Needs an earlier connect on the same machine; a config without the key gives an empty
    // string.
    return parsed(readFile(m.configFile())).value("token", "");
  }
  static std::string firstChannel(const Machine& m) {
    JSON channels = m.ok({"channels"});
    for (const JSON& c : channels) {
      // A channel without the "private" key counts as public. If every channel is private the
      // result is the empty string.
      if (!c.value("private", false)) {
        return c["id"];
      }
    }
    return "";
  }
  static httplib::Result get(const std::string& path, const std::string& bearer) {
    httplib::Client c(url());
    c.set_read_timeout(60, 0);
    // The result is false when no response arrived at all, so callers assert it before reading the
    // status or body.
    return c.Get(path, httplib::Headers{{"Authorization", "Bearer " + bearer}});
  }
};

TEST_F(FilesTest, UploadSendHistoryAndDownloadAPicture) {
  Machine m;
  connect(m, "alice");
  const std::string channel = firstChannel(m);
  const std::string png = m.home() + "/pixel.png";
  writeFile(png, kPNG);

  JSON a = m.ok({"upload", "--channel", channel, "--file", png});
  // The command was given a full path; only its last component becomes the attachment's name.
  EXPECT_EQ(a["name"], "pixel.png");
  EXPECT_EQ(a["mime"], "image/png");
  EXPECT_EQ(a["bytes"], kPNG.size());
  const std::string id = a["id"];

  JSON sent = m.ok({"send", "--channel", channel, "--text", "a picture", "--attachments", id});
  ASSERT_EQ(sent["attachments"].size(), 1u) << sent.dump();
  JSON history = m.ok({"history", "--channel", channel});
  bool listed = false;
  for (const JSON& msg : history) {
    // A message without attachments is read as having an empty list, so other messages in the
    // channel do not disturb the search.
    for (const JSON& att : msg.value("attachments", JSON::array())) {
      listed = listed || (att["id"] == id && att["name"] == "pixel.png");
    }
  }
  EXPECT_TRUE(listed) << history.dump();

  auto r = get("/api/v1/blobs/" + id, token(m));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, kPNG);
  EXPECT_EQ(r->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(r->get_header_value("Content-Disposition"),
            "attachment; filename=\"pixel.png\"; filename*=UTF-8''pixel.png");
  EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r->get_header_value("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");

  // A name outside ASCII keeps its exact form in filename*.
  const std::string odd = m.home() + "/résumé v2;x.txt";
  // The name holds two letters outside ASCII, a space and a semicolon, which would end an unquoted
  // header parameter.
  writeFile(odd, "text");
  JSON b = m.ok({"upload", "--channel", channel, "--file", odd});
  // The header as it is on the wire (the C++ client would decode its escapes).
  const std::string headers = m.home() + "/headers.txt";
  // With -f curl exits non-zero for an HTTP error status, so the check for 0 also covers the
  // response status; -D saves the raw headers and the body is thrown away.
  ASSERT_EQ(shell("curl -sf -o /dev/null -D '" + headers + "' -H 'Authorization: Bearer " +
                  token(m) + "' " + url() + "/api/v1/blobs/" + b["id"].get<std::string>()),
            0);
  const std::string head = readFile(headers);
  // Each é is two bytes in UTF-8, C3 A9. The quoted form puts one underscore per byte, giving
  // r__sum__, and keeps the space and semicolon; the extended form escapes them as %C3%A9, %20 and
  // %3B.
  EXPECT_NE(head.find("Content-Disposition: attachment; filename=\"r__sum__ v2;x.txt\"; "
                      "filename*=UTF-8''r%C3%A9sum%C3%A9%20v2%3Bx.txt\r\n"),
            std::string::npos)
      << head;
  EXPECT_NE(head.find("Content-Type: text/plain\r\n"), std::string::npos) << head;
}

TEST_F(FilesTest, OversizedFileIsRefusedWithItsCode) {
  Machine m;
  connect(m, "bob");
  const std::string big = m.home() + "/big.bin";
  // One byte more than 10 × 1024 × 1024 = 10'485'760, the size that the busy-export test below
  // uploads successfully.
  writeFile(big, std::string(10'485'761, 'b'));
  auto r = m.run({"upload", "--channel", firstChannel(m), "--file", big});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("HTTP 413"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(R"("code":"file_too_large")"), std::string::npos) << r.err;
}

TEST_F(FilesTest, ExportIsAZipThatUnzipAccepts) {
  Machine m;
  connect(m, "carol");
  const std::string channel = firstChannel(m);
  const std::string png = m.home() + "/pixel.png";
  writeFile(png, kPNG);
  JSON a = m.ok({"upload", "--channel", channel, "--file", png});
  // The message does not refer to the uploaded picture, yet the picture is expected in the
  // archive: an export covers uploads that no message carries.
  m.ok({"send", "--channel", channel, "--text", "exported words"});

  const std::string out = m.home() + "/export.zip";
  JSON done = m.ok({"export", "--out", out});
  EXPECT_EQ(done["path"], out);
  // unzip -t reads every entry and checks its CRC without writing files.
  EXPECT_EQ(shell("unzip -tq '" + out + "' >/dev/null"), 0);
  const std::string list = m.home() + "/list.txt";
  ASSERT_EQ(shell("unzip -Z1 '" + out + "' > '" + list + "'"), 0);
  const std::string names = readFile(list);
  // Names are listed in archive order, so this exact comparison also fixes the order of the
  // entries and rules out extra ones. The attachment lies in a folder named by its id.
  EXPECT_EQ(names, "messages.jsonl\nblobs.jsonl\nattachments/" + a["id"].get<std::string>() +
                       "/pixel.png\n");
  // The -o option overwrites without asking, so unzip cannot stop at a prompt.
  ASSERT_EQ(shell("cd '" + m.home() + "' && unzip -oq export.zip"), 0);
  EXPECT_EQ(readFile(m.home() + "/attachments/" + a["id"].get<std::string>() + "/pixel.png"),
            kPNG);
  EXPECT_NE(readFile(m.home() + "/messages.jsonl").find("\"text\":\"exported words\""),
            std::string::npos);
  // The whole file parses as one JSON value only because a single blob was uploaded; a second line
  // would need splitting first.
  JSON line = parsed(readFile(m.home() + "/blobs.jsonl"));
  EXPECT_EQ(line, (JSON{{"id", a["id"]}, {"channel_id", channel}, {"name", "pixel.png"},
                        {"mime", "image/png"}, {"bytes", kPNG.size()}}));

  // An existing file is never overwritten.
  auto again = m.run({"export", "--out", out});
  EXPECT_EQ(again.code, 1);
  // The archive from the first run must still be whole after the refused one.
  EXPECT_EQ(shell("unzip -tq '" + out + "' >/dev/null"), 0);
}

// The server moves only a few files of one agent at once and turns the next away (429
// media_busy): an export made while the agent's slots are held, as they are for a moment after
// exports stopped half way, waits for one and saves the archive; so do exports started together.
TEST_F(FilesTest, AnExportTurnedAwayAsBusyWaitsForTheServer) {
  using namespace std::chrono_literals;
  Machine m;
  connect(m, "hana");
  const std::string channel = firstChannel(m);
  // A file that does not compress: an export of it that nobody reads holds its slot.
  const std::string big = m.home() + "/noise.bin";
  Bytes noise = RandomBytes(10'485'760);
  writeFile(big, std::string(noise.begin(), noise.end()));
  const std::string id = m.ok({"upload", "--channel", channel, "--file", big})["id"];
  m.ok({"send", "--channel", channel, "--text", "with noise", "--attachments", id});

  const std::string exportHead = "GET /api/v1/export HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                 "Authorization: Bearer " + token(m) + "\r\n\r\n";
  // Exports nobody reads, until the next one is turned away.
  std::vector<std::unique_ptr<http::testing::RawClient>> holders;
  bool turnedAway = false;
  // The number of slots is not assumed: exports are opened until one gets 429, at most eight.
  for (int i = 0; i < 8 && !turnedAway; ++i) {
    auto h = http::testing::RawClient::Connect(server_->port(), "",
                                               http::testing::RawClient::Receive::kSmallBuffer);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(h->Send(exportHead));
    // Only the head is read. The body stays unread, so the server cannot finish sending the
    // archive.
    auto head = h->ReadHead(60s);
    ASSERT_TRUE(head) << "an export was not answered";
    turnedAway = head->status == 429;
    if (!turnedAway) {
      ASSERT_EQ(head->status, 200);
      // Keeping the client keeps its connection open, and with it the slot. The one turned away is
      // dropped at the end of its pass.
      holders.push_back(std::move(h));
    }
  }
  ASSERT_TRUE(turnedAway) << "the agent's exports never filled its slots";

  const std::string out = m.home() + "/held.zip";
  const std::string err = m.home() + "/held.err";
  // Started in the background, with its errors going to a file that can be read while it still
  // runs.
  auto waiting = m.start({"export", "--out", out}, {}, err);
  std::this_thread::sleep_for(1500ms);
  // A zero timeout only asks whether the process has ended. After 1.5 seconds it must still be
  // waiting, neither failed nor finished.
  EXPECT_FALSE(waiting->WaitFor(0ms)) << "the export ended while every slot was held: "
                                       << readFile(err);
  // Destroying the clients closes their connections, which frees the slots for the waiting export.
  holders.clear();
  const std::string printed = waiting->ReadAll();
  ASSERT_EQ(waiting->Wait(), 0) << readFile(err);
  EXPECT_EQ(parsed(printed)["path"], out);
  EXPECT_EQ(shell("unzip -tq '" + out + "' >/dev/null"), 0);

  // Four at once, twice the agent's share.
  std::vector<std::unique_ptr<Child>> together;
  // All four are started before the first is waited for, so they compete for the slots. Each has
  // its own archive path, since export refuses an existing file.
  for (int i = 0; i < 4; ++i) {
    together.push_back(m.start({"export", "--out", m.home() + "/together-" + std::to_string(i) +
                                                       ".zip"},
                               {}, m.home() + "/together-" + std::to_string(i) + ".err"));
  }
  for (int i = 0; i < 4; ++i) {
    const std::string zip = m.home() + "/together-" + std::to_string(i) + ".zip";
    EXPECT_EQ(together[i]->Wait(), 0)
        << readFile(m.home() + "/together-" + std::to_string(i) + ".err");
    EXPECT_EQ(shell("unzip -tq '" + zip + "' >/dev/null"), 0) << zip;
  }
}

TEST_F(FilesTest, UploadRefusalsFromTheHeadComeBeforeAnyBody) {
  Machine m;
  connect(m, "gina");
  const std::string channel = firstChannel(m);
  // The length is only announced in Content-Length; code is the error code expected in the JSON
  // body.
  struct Case {
    std::string target;
    uint64_t length;
    int status;
    std::string code;
  };
  // Announced bodies that are never sent: each answer comes from the head alone.
  const Case cases[] = {
      {"/api/v1/uploads?name=a.txt", 5'000'000, 404, "not_found"},
      {"/api/v1/uploads?channel_id=" + channel + "&name=a.txt", 10'485'761, 413, "file_too_large"},
      {"/api/v1/uploads?channel_id=" + channel + "&name=a.txt", 16'777'217, 413, "file_too_large"},
  };
  // The first length is within the size bound, so its 404 comes from the missing channel_id. The
  // others are one byte over 10 MiB and one byte over 16 MiB (16'777'216), and both must get the
  // same answer. Each case needs its own connection, because the server would take a following
  // request for the promised body.
  for (const Case& c : cases) {
    auto client = http::testing::RawClient::Connect(server_->port());
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->Send("POST " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Authorization: Bearer " + token(m) + "\r\n"
                             "Content-Type: application/json\r\n"
                             "Content-Length: " + std::to_string(c.length) + "\r\n\r\n"));
    auto r = client->ReadResponse();
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.target;
    EXPECT_NE(r->body.find("\"code\":\"" + c.code + "\""), std::string::npos) << r->body;
  }
}

TEST_F(FilesTest, RefusalsOfBadDataScopeAndOtherWorkspaces) {
  Machine m;
  connect(m, "dave");
  const std::string channel = firstChannel(m);
  const std::string file = m.home() + "/note.txt";
  writeFile(file, "note");
  const std::string id = m.ok({"upload", "--channel", channel, "--file", file})["id"];

  // Bad base64 through the tool.
  JSON bad = m.ok({"call", "attachment_upload",
                   JSON{{"channel_id", channel}, {"name", "x.txt"}, {"data", "%%%"}}.dump()});
  // A tool's failure is reported inside a successful reply: the command itself passes m.ok, and
  // isError carries the refusal.
  EXPECT_EQ(bad["isError"], true);
  EXPECT_NE(bad["content"][0]["text"].get<std::string>().find(R"("code":"invalid_base64")"),
            std::string::npos);

  // A read-only credential of the same agent may download but not upload.
  const std::string reader = Secret();
  auto pool = TestPool(1);
  const std::string agentID = parsed(m.run({"me"}).out)["agent"]["id"];
  // The table gets the hash, while the requests below present the secret itself as the bearer
  // token.
  pool->Exec(Context::Background(),
             "INSERT INTO credentials (hash, agent_id, scope) VALUES ($1, $2, 'ostrel:read')",
             {Hash(reader), agentID});
  httplib::Client c(url());
  auto up = c.Post("/api/v1/uploads?channel_id=" + channel + "&name=a.txt",
                   httplib::Headers{{"Authorization", "Bearer " + reader}}, "bytes",
                   "application/json");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 403);
  EXPECT_NE(up->body.find(R"("code":"insufficient_scope")"), std::string::npos);
  auto down = get("/api/v1/blobs/" + id, reader);
  ASSERT_TRUE(down);
  // The same token works here, which shows that the 403 above was about scope and not about an
  // unknown credential.
  EXPECT_EQ(down->status, 200);

  // Another workspace sees neither the blob nor the channel.
  Machine other;
  connect(other, "eve");
  auto stranger = get("/api/v1/blobs/" + id, token(other));
  ASSERT_TRUE(stranger);
  // The answer is 404 rather than 403, so it does not reveal that the blob exists.
  EXPECT_EQ(stranger->status, 404);
  auto r = other.run({"upload", "--channel", channel, "--file", file});
  EXPECT_EQ(r.code, 1);
  // The same upload without the command line, to see the server's own status and code.
  auto direct = c.Post("/api/v1/uploads?channel_id=" + channel + "&name=a.txt",
                       httplib::Headers{{"Authorization", "Bearer " + token(other)}}, "bytes",
                       "application/json");
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->status, 404);
  EXPECT_NE(direct->body.find(R"("code":"not_found")"), std::string::npos);
}

TEST_F(FilesTest, A2ATaskMovesOverMcp) {
  Machine m;
  JSON me = connect(m, "frank");
  const std::string channel = firstChannel(m);
  const std::string task = ID("task_");
  auto pool = TestPool(1);
  // The insert names no state, so the "submitted" expected below is what a new row starts with.
  // The receiver is this machine's agent, which is what lets it list and update the task.
  pool->Exec(Context::Background(),
             "INSERT INTO a2a_tasks (id, workspace_id, sender_id, receiver_id, channel_id)"
             " VALUES ($1, $2, 'outside-client', $3, $4)",
             {task, me["workspace_id"].get<std::string>(), me["id"].get<std::string>(), channel});

  JSON enabled = m.ok({"call", "a2a_enable", R"({"enabled":true})"});
  EXPECT_EQ(enabled["structuredContent"]["agent_card"],
            url() + "/a2a/" + me["id"].get<std::string>() + "/.well-known/agent-card.json");
  JSON listed = m.ok({"call", "a2a_tasks"});
  // The list arrives as JSON text inside the tool's reply and has to be parsed a second time.
  JSON tasks = parsed(listed["content"][0]["text"].get<std::string>());
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["state"], "submitted");

  // The order matters: "completed" comes last because the task takes no further update after it.
  // Each step also sends one artifact, {"n":1}.
  for (const char* state : {"working", "input-required", "completed"}) {
    JSON r = m.ok({"call", "a2a_task_update",
                   JSON{{"task_id", task}, {"state", state}, {"artifacts", JSON::array({{{"n", 1}}})}}.dump()});
    EXPECT_EQ(r["isError"], false) << r.dump();
    EXPECT_EQ(r["structuredContent"]["state"], state);
  }
  JSON final = m.ok({"call", "a2a_task_update", JSON{{"task_id", task}, {"state", "failed"}}.dump()});
  // Moving a completed task to "failed" is refused, again as a tool error within a successful
  // call.
  EXPECT_EQ(final["isError"], true);
  EXPECT_NE(final["content"][0]["text"].get<std::string>().find(R"("code":"task_unavailable")"),
            std::string::npos);
}

}  // namespace
}  // namespace ostrel::testing
