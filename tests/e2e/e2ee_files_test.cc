// Encrypted attachments, the decrypted export and the history backup end to end against the
// built server: the owner uploads sealed files that bob reads back with their own names, sniffed
// types and sizes; a standard room's channel gets the raw file; bob's export opens what he can
// and `unzip -t` accepts it; and a device that joins later reads older messages after restoring
// the owner's history backup.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "base/files.h"
#include "base/record.h"
#include "client/config.h"
#include "client/rest.h"
#include "clientcrypto/backup.h"
#include "clientcrypto/routes.h"
#include "e2ee/envelope.h"
#include "e2ee_fixture.h"
#include "e2ee/mls_bridge.h"
#include "program_run.h"
#include "server_process.h"
#include "stop_at.h"
#include "support/exfat_stick.h"
#include "support/test_db.h"
#include "test_paths.h"

namespace ostrel::testing {
namespace {

class EncryptedFiles : public EncryptedFixture {
 protected:
  // The programs also get a temporary directory of their own.
  std::vector<std::string> env() override {
    auto e = EncryptedFixture::env();
    e.push_back("TMPDIR=" + tmp());
    return e;
  }
  std::string tmp() {
    const std::string t = dir_.path() + "/tmp";
    std::filesystem::create_directories(t);
    return t;
  }
  // The error line of a failing command.
  std::string fails(const std::string& identity, std::vector<std::string> args) {
    args.insert(args.begin() + 1, {"--identity", identity});
    auto r = ostrel(args);
    EXPECT_EQ(r.code, 1) << args[0] << ": " << r.out;
    return r.err;
  }
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir_.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  static int shell(const std::string& cmd) { return std::system(cmd.c_str()); }

  // The one message of `identity`'s history of the channel whose text is `text`.
  JSON messageWith(const std::string& identity, const std::string& text) {
    for (const auto& m : ok(identity, {"history", "--channel", channel_})) {
      if (m.value("text", "") == text) {
        return m;
      }
    }
    return JSON();
  }
};

const std::string kPNG("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0", 29);

TEST_F(EncryptedFiles, SealedUploadsSentReadAndExported) {
  makeOwner();
  join("bob");
  struct Case {
    std::string name;
    std::string content;
    std::string mime;
  };
  std::string random(300, '\0');
  for (size_t i = 0; i < random.size(); ++i) {
    random[i] = static_cast<char>((i * 167 + 13) % 256);
  }
  const std::vector<Case> cases = {
      {"pixel.png", kPNG, "image/png"},
      {"paper.pdf", "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n1 0 obj\n", "application/pdf"},
      {"page.html", "<!DOCTYPE html><html><body>hi</body></html>", "text/html"},
      {"notes.txt", "just some words\nover two lines\n", "text/plain"},
      {"bundle.zip", std::string("PK\x03\x04\x14\0\0\0\x08\0", 10) + "rest", "application/zip"},
      {"noise.bin", random, "application/octet-stream"},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    JSON record = ok("owner", {"upload", "--channel", channel_, "--file", write(c.name, c.content)});
    const std::string id = record.value("id", "");
    ASSERT_EQ(id.size(), 5u + 32u) << c.name << ": " << record.dump();
    EXPECT_TRUE(id.starts_with("blob_")) << id;
    EXPECT_EQ(record, (JSON{{"id", id}, {"name", c.name}, {"mime", c.mime},
                            {"bytes", c.content.size()}}))
        << c.name;
    // The service holds the envelope under the fixed name, never the file's name or bytes.
    EXPECT_EQ(sql("SELECT name FROM blobs WHERE id = $1", {id}), "encrypted.age");
    ids.push_back(id);
  }
  auto raw = client::requestPlainContext(ctx_, "GET", "/blobs/" + ids[0], std::nullopt,
                                         config("owner"));
  ASSERT_TRUE(raw) << raw.error();
  e2ee::Envelope sealed;
  ASSERT_TRUE(Decode(raw->body, sealed)) << raw->body.substr(0, 200);
  EXPECT_EQ(sealed.Kind, "file");
  EXPECT_EQ(sealed.ChannelID, channel_);
  EXPECT_EQ(raw->body.find("pixel.png"), std::string::npos);

  // Names the sender may seal but that must not become an entry path of an export.
  const std::vector<std::string> dotted = {"..", "a..b"};
  std::vector<std::string> dottedIDs;
  for (const auto& name : dotted) {
    auto posted = client::requestContext(
        ctx_, "POST",
        "/uploads?" + client::EncodeQuery({{"channel_id", channel_}, {"name", name}}),
        std::string("dotted content"), config("owner"));
    ASSERT_TRUE(posted) << posted.error();
    dottedIDs.push_back(ParseGenericJSON(posted->body)->value("id", ""));
  }
  ok("owner", {"send", "--channel", channel_, "--text", "dotted", "--attachments",
               dottedIDs[0] + "," + dottedIDs[1]});

  std::string list;
  for (const auto& id : ids) {
    list += (list.empty() ? "" : ",") + id;
  }
  JSON sent = ok("owner", {"send", "--channel", channel_, "--text", "six files", "--attachments", list});
  ASSERT_EQ(sent.value("attachments", JSON::array()).size(), cases.size()) << sent.dump();

  JSON seen = messageWith("bob", "six files");
  ASSERT_TRUE(seen.is_object());
  const JSON& attachments = seen["attachments"];
  ASSERT_EQ(attachments.size(), cases.size()) << seen.dump();
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(attachments[i], (JSON{{"id", ids[i]}, {"name", cases[i].name},
                                    {"mime", cases[i].mime}, {"bytes", cases[i].content.size()}}))
        << cases[i].name;
  }

  // A standard room of the same workspace: its channel gets the raw file.
  const std::string room = ok("owner", {"room-create", "--name", "Open Room"}).value("id", "");
  ASSERT_FALSE(room.empty());
  const std::string plain =
      ok("owner", {"channel-create", "--room", room, "--name", "open"}).value("id", "");
  ASSERT_TRUE(plain.starts_with("ch_plain_")) << plain;
  JSON open = ok("owner", {"upload", "--channel", plain, "--file", write("open.txt", "open words")});
  const std::string openID = open.value("id", "");
  EXPECT_TRUE(openID.starts_with("blob_plain_")) << open.dump();
  EXPECT_EQ(sql("SELECT name FROM blobs WHERE id = $1", {openID}), "open.txt");
  auto fetched = client::requestPlainContext(ctx_, "GET", "/blobs/" + openID, std::nullopt,
                                             config("owner"));
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->body, "open words");

  // Sizes: one byte over the file limit is refused on the device, nothing reaches the service.
  const std::string blobsBefore = sql("SELECT count(*)::text FROM blobs");
  const std::string over = write("over.bin", std::string(10'485'761, 'x'));
  EXPECT_NE(fails("owner", {"upload", "--channel", channel_, "--file", over})
                .find("invalid attachment name or size"),
            std::string::npos);
  EXPECT_EQ(sql("SELECT count(*)::text FROM blobs"), blobsBefore);

  // ---- bob's decrypted export ----
  const std::string out = dir_.path() + "/bob-export.zip";
  JSON done = ok("bob", {"export", "--out", out});
  EXPECT_EQ(done["path"], out);
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(shell("unzip -tq '" + out + "' >/dev/null"), 0);
  const std::string names = dir_.path() + "/names.txt";
  ASSERT_EQ(shell("unzip -Z1 '" + out + "' > '" + names + "'"), 0);
  const std::string listed = ReadFileBounded(names, 1 << 20).value_or("");
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_NE(listed.find("attachments/" + ids[i] + "/" + cases[i].name + "\n"),
              std::string::npos)
        << listed;
  }
  EXPECT_TRUE(listed.ends_with("encryption.json\n")) << listed;
  const std::string unpacked = dir_.path() + "/unpacked";
  ASSERT_EQ(shell("mkdir -p '" + unpacked + "' && cd '" + unpacked + "' && unzip -oq '" + out + "'"), 0);
  EXPECT_EQ(ReadFileBounded(unpacked + "/attachments/" + ids[0] + "/pixel.png", 1 << 20).value_or(""),
            kPNG);
  // A sealed name that could climb out of its folder keeps the stored entry name; the content
  // is still the decrypted file.
  for (const auto& id : dottedIDs) {
    const std::string prefix = "attachments/" + id + "/";
    auto at = listed.find(prefix);
    ASSERT_NE(at, std::string::npos) << listed;
    const std::string entry = listed.substr(at, listed.find('\n', at) - at);
    EXPECT_EQ(entry.find("..", prefix.size()), std::string::npos) << entry;
    EXPECT_EQ(ReadFileBounded(unpacked + "/" + entry, 1 << 20).value_or(""), "dotted content");
  }
  const std::string messages = ReadFileBounded(unpacked + "/messages.jsonl", 1 << 24).value_or("");
  EXPECT_NE(messages.find("\"text\":\"six files\""), std::string::npos);
  auto summary = ParseGenericJSON(ReadFileBounded(unpacked + "/encryption.json", 4096).value_or(""));
  ASSERT_TRUE(summary);
  EXPECT_EQ((*summary)["decrypted_locally"], true);
  EXPECT_EQ((*summary)["rejected_entries"], 0);
  EXPECT_TRUE((*summary).contains("unavailable_historical_entries"));

  // An existing output stays as it is; the temporary download is gone either way.
  const std::string mine = write("mine.zip", "mine");
  fails("bob", {"export", "--out", mine});
  EXPECT_EQ(ReadFileBounded(mine, 100).value_or(""), "mine");
  EXPECT_TRUE(std::filesystem::is_empty(tmp()));
}

// An export stopped at its first write, at a later one or at its flush to disk leaves nothing
// under --out, only its temporary beside it, named for it; the next export to that path takes
// the leftover away and writes a whole archive.
TEST_F(EncryptedFiles, AnExportStoppedMidwayLeavesNothingUnderItsName) {
  makeOwner();
  join("bob");
  for (int i = 0; i < 3; ++i) {
    ok("owner", {"send", "--channel", channel_, "--text", "kept " + std::to_string(i)});
  }
  ok("owner", {"upload", "--channel", channel_, "--file", write("notes.txt", "some notes\n")});
  const std::string dir = dir_.path() + "/exports";
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  const std::string out = dir + "/bob.zip";
  struct Stop {
    std::string at;
    int after;  // calls let through first
  };
  for (const Stop& stop : {Stop{"write", 0}, Stop{"write", 4}, Stop{"fsync", 0}}) {
    SCOPED_TRACE(stop.at + " after " + std::to_string(stop.after));
    ExpectOnlyItsTemporaryLeft(
        {std::string(kBinaryDir) + "/ostrel", "export", "--identity", "bob", "--out", out},
        StopAtCall(env(), stop.at, dir, stop.after), dir, out);

    JSON done = ok("bob", {"export", "--out", out});
    EXPECT_EQ(done["path"], out);
    EXPECT_EQ(NamesIn(dir), std::vector<std::string>{"bob.zip"});
    EXPECT_EQ(shell("unzip -tq '" + out + "' >/dev/null"), 0);
    std::filesystem::remove(out);
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp()));
}

// An export, the decrypted export and a history backup save to a USB stick: a real exFAT stick
// where this machine can mount one, and everywhere a folder made to refuse what FAT and exFAT
// refuse (second names of a file, and the unfinished mark of a temporary: setting it, any mode
// change at all, or only clearing it), or to have no flush or no locks, as some network shares.
// Each file is whole, and a backup killed midway there leaves its temporary beside the next
// backup, which succeeds.
TEST_F(EncryptedFiles, ExportsAndBackupsSaveToAStick) {
  makeOwner();
  ok("owner", {"send", "--channel", channel_, "--text", "kept on a stick"});
  auto plain = ostrel({"connect", "--identity", "plain", "--server", server_.url(), "--name",
                       "plain"});
  ASSERT_EQ(plain.code, 0) << plain.err;
  for (const auto& c : ok("plain", {"channels"})) {
    if (c.value("name", "") == "general") {
      ok("plain", {"send", "--channel", c["id"], "--text", "plain on a stick"});
    }
  }

  struct Place {
    std::string name;
    std::string dir;
    std::vector<std::string> env;
    bool leftoverStays;  // nothing tells a killed run's temporary from a live writer's there
  };
  std::vector<Place> places;
  ExfatStick stick;
  if (stick.available()) {
    places.push_back({"an exFAT stick", stick.path(), env(), true});
  } else {
    std::cout << "[ SKIPPED  ] the real exFAT stick: " << stick.why() << "\n";
  }
  for (const auto& [refuses, stays] : {std::pair<std::string, bool>{"mark", true},
                                       {"any", true},
                                       {"clear", false},
                                       {"flush", false},
                                       {"lock", true}}) {
    const std::string dir = dir_.path() + "/fat-" + refuses;
    std::filesystem::create_directory(dir);
    auto e = Preloading(env(), OSTREL_FAT_LIKE_FS);
    e.push_back("OSTREL_FAT_UNDER=" + dir);
    e.push_back("OSTREL_FAT_REFUSES=" + refuses);
    places.push_back({"a folder refusing " + refuses, dir, e, stays});
  }
  for (const Place& place : places) {
    SCOPED_TRACE(place.name);
    const std::string dir = place.dir + "/saved";
    ASSERT_TRUE(std::filesystem::create_directory(dir));
    auto run = [&](const std::string& identity, const std::vector<std::string>& args,
                   const std::vector<std::string>& env) {
      std::vector<std::string> argv = {std::string(kBinaryDir) + "/ostrel", args[0],
                                       "--identity", identity};
      argv.insert(argv.end(), args.begin() + 1, args.end());
      return RunProgram(argv, env);
    };
    for (const auto& [identity, name] : {std::pair<std::string, std::string>{"plain", "ws.zip"},
                                         {"owner", "decrypted.zip"}}) {
      auto exported = run(identity, {"export", "--out", dir + "/" + name}, place.env);
      EXPECT_EQ(exported.code, 0) << identity << ": " << exported.err;
      EXPECT_EQ(shell("unzip -tq '" + dir + "/" + name + "' >/dev/null"), 0) << name;
    }
    const std::string backup = dir + "/history.backup";
    auto made = run("owner", {"encryption-history-backup", "--out", backup}, place.env);
    ASSERT_EQ(made.code, 0) << made.err;
    auto carried = ParseGenericJSON(ReadFileBounded(backup, size_t{64} << 20).value_or(""));
    ASSERT_TRUE(carried);
    EXPECT_GE((*carried)["archive"].size(), 1u);
    EXPECT_EQ(NamesIn(dir), (std::vector<std::string>{"decrypted.zip", "history.backup",
                                                      "ws.zip"}));

    const std::string again = dir + "/again.backup";
    auto killed = run("owner", {"encryption-history-backup", "--out", again},
                      StopAtCall(place.env, "write", dir));
    EXPECT_NE(killed.code, 0);
    const auto before = NamesIn(dir);
    ASSERT_EQ(before.size(), 4u);
    ASSERT_TRUE(before[0].starts_with(PartialPrefix(again))) << before[0];
    made = run("owner", {"encryption-history-backup", "--out", again}, place.env);
    ASSERT_EQ(made.code, 0) << made.err;
    std::vector<std::string> after = {"again.backup", "decrypted.zip", "history.backup",
                                      "ws.zip"};
    if (place.leftoverStays) {
      after.insert(after.begin() + 1, before[0]);
    }
    EXPECT_EQ(NamesIn(dir), after);
    EXPECT_EQ(ReadFileBounded(again, size_t{64} << 20).value_or("x"),
              ReadFileBounded(backup, size_t{64} << 20).value_or("y"));
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp()));
}

TEST_F(EncryptedFiles, LaterDeviceReadsOlderHistoryFromTheBackup) {
  makeOwner();
  ok("owner", {"send", "--channel", channel_, "--text", "before carol"});
  const std::string backup = dir_.path() + "/owner.history";
  JSON made = ok("owner", {"encryption-history-backup", "--out", backup});
  EXPECT_EQ(made["path"], backup);
  EXPECT_GE(made.value("entries", 0), 1);
  const std::string ownerKey = configPath("owner") + ".e2ee.json.history.key";
  EXPECT_EQ(made["history_key_path"], ownerKey);

  join("carol");
  EXPECT_TRUE(messageWith("carol", "before carol").is_null()) << "predates carol's membership";

  // The saved key, kept apart by the user.
  const std::string key = write("saved.key", ReadFileBounded(ownerKey, 64).value_or(""));
  ::chmod(key.c_str(), 0644);
  EXPECT_NE(fails("carol", {"encryption-history-restore", "--file", backup, "--key-file", key})
                .find(clientcrypto::kRecoveryKeyInsecure),
            std::string::npos);
  ::chmod(key.c_str(), 0600);
  const std::string carolKey = configPath("carol") + ".e2ee.json.history.key";
  EXPECT_NE(fails("carol", {"encryption-history-restore", "--file", backup, "--key-file", carolKey})
                .find(clientcrypto::kBackupAuthFailed),
            std::string::npos);
  EXPECT_TRUE(messageWith("carol", "before carol").is_null());

  JSON restored =
      ok("carol", {"encryption-history-restore", "--file", backup, "--key-file", key});
  EXPECT_GE(restored.value("restored_entries", 0), 1) << restored.dump();
  EXPECT_EQ(restored["session_state_restored"], false);
  JSON old = messageWith("carol", "before carol");
  EXPECT_TRUE(old.is_object()) << "restored history opens the older message";
  JSON again = ok("carol", {"encryption-history-restore", "--file", backup, "--key-file", key});
  EXPECT_EQ(again["restored_entries"], 0);
}

}  // namespace
}  // namespace ostrel::testing
