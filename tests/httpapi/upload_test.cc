// The upload handler and the attachment_upload tool on the test database with a local blob
// store: bounds, names, types, encrypted envelopes, the store and the row kept together, the
// sharing guard's mark, and the media slot pool.
#include <filesystem>
#include <fstream>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "base/base64.h"
#include "base/ids.h"
#include "catalog_fixture.h"
#include "e2ee/envelope.h"
#include "e2ee/fixtures.h"
#include "httpapi/blob_store.h"
#include "httpapi/upload.h"
#include "support/commit_cutter.h"
#include "support/scoped_env.h"

namespace ostrel::httpapi {
namespace {

namespace fs = std::filesystem;

const std::string kPNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0", 29);

class UploadTest : public CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    dir_ = fs::temp_directory_path() / ("ostrel-upload-" + ID(""));
    fs::create_directories(dir_);
    BlobKey key{};
    RandomBytes(key.data(), key.size());
    server_.Blobs = std::make_shared<BlobStore>(key, LocalObjectStore(dir_.string()));
    w_ = makeWorkspace();
    channel_ = w_.reply["channel_id"];
  }
  void TearDown() override { fs::remove_all(dir_); }

  HttpReply upload(const std::string& channel, std::optional<std::string> name,
                   std::string body, const core::Agent* as = nullptr) {
    return Upload(server_, ctx_, as ? *as : w_.creator,
                  UploadRequest{channel, std::move(name), std::move(body)});
  }
  using CatalogTest::code;
  static std::string code(const HttpReply& r) {
    return JSON::parse(r.body).value("/error/code"_json_pointer, std::string());
  }
  // Rows of this test's workspace (the database is shared by the binary's tests).
  int64_t rows(const std::string& where = "true") {
    return server_.Core->DB
        ->QueryRow(ctx_, "SELECT count(*) FROM blobs WHERE workspace_id = $1 AND " + where,
                   {w_.creator.WorkspaceID})
        ->at(0)
        .as<int64_t>();
  }
  // Marks of uploads under way (or never finished) of the object `key`.
  int64_t marks(const std::string& key) {
    return server_.Core->DB
        ->QueryRow(ctx_, "SELECT count(*) FROM pending_uploads WHERE object_key = $1", {key})
        ->at(0)
        .as<int64_t>();
  }
  int64_t allMarks() {
    return server_.Core->DB->QueryRow(ctx_, "SELECT count(*) FROM pending_uploads")
        ->at(0)
        .as<int64_t>();
  }
  size_t objects() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }

  // Turns the workspace's first room into an encrypted one at epoch 1 whose roster holds the
  // creator's device; returns the creator's identity for sealing envelopes.
  e2ee::testing::Member encryptRoom() {
    auto member = e2ee::testing::NewMember(w_.creator.ID);
    e2ee::Roster roster;
    roster.WorkspaceID = w_.creator.WorkspaceID;
    roster.Epoch = 1;
    roster.Members = {member.device};
    EXPECT_TRUE(roster.Sign(member.id));
    roster_ = roster;
    auto& db = *server_.Core->DB;
    db.Exec(ctx_, "UPDATE rooms SET encryption_mode = 'e2ee' WHERE id = $1",
            {w_.reply["room_id"].get<std::string>()});
    db.Exec(ctx_, "UPDATE workspaces SET encryption_epoch = 1 WHERE id = $1",
            {w_.creator.WorkspaceID});
    db.Exec(ctx_, "INSERT INTO encryption_rosters (workspace_id, epoch, roster) VALUES ($1, 1, $2::json)",
            {w_.creator.WorkspaceID, Encode(roster)});
    return member;
  }
  std::string fileEnvelope(const e2ee::testing::Member& m, const std::string& channel,
                           const std::string& key) {
    e2ee::Envelope e;
    e.WorkspaceID = w_.creator.WorkspaceID;
    e.ChannelID = channel;
    e.SenderID = w_.creator.ID;
    e.Key = key;
    e.Kind = e2ee::kKindFile;
    EXPECT_TRUE(e.Seal(m.id, roster_.Members, roster_, Bytes(64, 'f')));
    return Encode(e);
  }

  fs::path dir_;
  Workspace w_;
  std::string channel_;
  e2ee::Roster roster_;
};

TEST_F(UploadTest, PlainUploadStoresSealedObjectAndRow) {
  auto r = upload(channel_, "C:\\shots\\pixel.png", kPNG);
  ASSERT_EQ(r.status, 200) << r.body;
  JSON a = JSON::parse(r.body);
  EXPECT_EQ(a["name"], "pixel.png");
  EXPECT_EQ(a["mime"], "image/png");
  EXPECT_EQ(a["bytes"], kPNG.size());
  const std::string id = a["id"];
  EXPECT_TRUE(id.starts_with("blob_plain_")) << id;
  EXPECT_EQ(id.size(), 11u + 32u);

  auto row = server_.Core->DB->QueryRow(
      ctx_,
      "SELECT workspace_id, channel_id, object_key, uploader_agent_id, sharing_released "
      "FROM blobs WHERE id = $1",
      {id});
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)[0].as<std::string>(), w_.creator.WorkspaceID);
  EXPECT_EQ((*row)[1].as<std::string>(), channel_);
  EXPECT_EQ((*row)[2].as<std::string>(), id);
  EXPECT_EQ((*row)[3].as<std::string>(), w_.creator.ID);
  EXPECT_TRUE((*row)[4].as<bool>());

  auto stored = server_.Blobs->Get(ctx_, id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, kPNG);
  std::ifstream raw(dir_ / id, std::ios::binary);
  const std::string onDisk((std::istreambuf_iterator<char>(raw)), {});
  EXPECT_EQ(onDisk.find("PNG"), std::string::npos) << "the object at rest is sealed";

  // A message can attach it.
  core::SendInput in;
  in.ChannelID = channel_;
  in.Text = "the pixel";
  in.AttachmentIDs = {id};
  in.IdempotencyKey = "k1";
  auto sent = server_.Core->Send(ctx_, w_.creator, in);
  ASSERT_TRUE(sent) << sent.error().Message;
  ASSERT_EQ(sent->Attachments.size(), 1u);
  EXPECT_EQ(sent->Attachments[0].MIME, "image/png");
}

TEST_F(UploadTest, BodyBoundsOfPlainAndEncryptedChannels) {
  EXPECT_EQ(upload(channel_, "exact.bin", std::string(kMaxPlainUpload, 'a')).status, 200);
  auto over = upload(channel_, "over.bin", std::string(kMaxPlainUpload + 1, 'a'));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body,
            R"({"error":{"code":"file_too_large","message":"Attachments can be up to 10 MB."}})"
            "\n");
  EXPECT_EQ(rows(), 1);

  encryptRoom();
  // The encrypted bound lets 16 MiB through to the envelope check; one byte more is refused.
  auto atBound = upload(channel_, std::string(kEncryptedUploadName),
                        std::string(kMaxEncryptedUpload, ' '));
  EXPECT_EQ(code(atBound), "plaintext_rejected");
  auto past = upload(channel_, std::string(kEncryptedUploadName),
                     std::string(kMaxEncryptedUpload + 1, ' '));
  EXPECT_EQ(code(past), "file_too_large");
  EXPECT_EQ(past.body.find("10 MB") != std::string::npos, true) << "one message in both kinds";
}

TEST_F(UploadTest, NamesChannelsAndSlotsAreCheckedInOrder) {
  struct Case {
    std::string channel;
    std::optional<std::string> name;
    int status;
    std::string code;
    std::string message;  // the refusal's reason, or the stored name of an accepted upload
  };
  const std::string longest(200, 'n');
  const Case cases[] = {
      {channel_, "con.txt", 400, "invalid_name",
       "Filenames cannot be a reserved device name such as CON, NUL, COM1 or LPT1."},
      {channel_, "LPT1", 400, "invalid_name",
       "Filenames cannot be a reserved device name such as CON, NUL, COM1 or LPT1."},
      {channel_, "notes.", 400, "invalid_name", "Filenames cannot end in a dot or a space."},
      {channel_, "x?y", 400, "invalid_name", "Filenames cannot contain : < > \" | ? or *."},
      {channel_, "..", 400, "invalid_name", "Provide a filename, not a folder or path."},
      {channel_, longest + "1", 400, "invalid_name", "Provide a filename under 200 characters."},
      {channel_, "tab\there", 400, "invalid_name",
       "Filenames cannot contain control characters."},
      {channel_, "report\u202Egpj.exe", 400, "invalid_name",
       "Filenames cannot contain bidirectional text controls."},
      {channel_, std::nullopt, 400, "invalid_name", "Provide a filename."},
      {channel_, "COM0.txt", 200, "", "COM0.txt"},
      {channel_, longest, 200, "", longest},
      // Bytes that are not UTF-8 are kept as replacement characters.
      {channel_, "not\xff\xfeutf8", 200, "", "not\uFFFD\uFFFDutf8"},
      {"", "a.txt", 404, "not_found", ""},
      {"ch_missing", "a.txt", 404, "not_found", ""},
  };
  for (const Case& c : cases) {
    auto r = upload(c.channel, c.name, "hello");
    EXPECT_EQ(r.status, c.status) << c.name.value_or("<none>") << " " << r.body;
    JSON body = JSON::parse(r.body);
    if (!c.code.empty()) {
      EXPECT_EQ(code(r), c.code) << c.name.value_or("<none>");
    }
    if (c.status == 200) {
      EXPECT_EQ(body.value("name", ""), c.message);
    } else if (!c.message.empty()) {
      EXPECT_EQ(body.value("/error/message"_json_pointer, std::string()), c.message);
    }
  }
  EXPECT_EQ(rows(), 3);

  // Another workspace's channel is not visible.
  Workspace other = makeWorkspace();
  EXPECT_EQ(code(upload(channel_, "a.txt", "x", &other.creator)), "not_found");

  // With the workspace's share of media slots taken the upload answers at once.
  std::vector<MediaSlot> held;
  for (int agent = 0;; ++agent) {
    MediaSlot s =
        server_.guards.mediaSlot({w_.creator.WorkspaceID, "ag_" + std::to_string(agent), ""});
    if (!s.granted) {
      break;
    }
    held.push_back(std::move(s));
  }
  auto busy = upload(channel_, "a.txt", "x");
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(code(busy), "media_busy");
  EXPECT_EQ(busy.retryAfter, kMediaBusyRetryAfter) << "the refusal says when to come back";
  for (auto& s : held) {
    s.release();
  }
  EXPECT_EQ(upload(channel_, "a.txt", "x").status, 200);
}

TEST_F(UploadTest, EncryptedChannelTakesOnlyItsEnvelopesAndRepeatsAreKept) {
  auto me = encryptRoom();
  const std::string envelope = fileEnvelope(me, channel_, "file-key-1");
  JSON message = JSON::parse(envelope);
  message["kind"] = "message";
  const std::string asMessage = message.dump();
  struct Case {
    std::string name;
    std::string body;
    std::string code;
  };
  const Case refused[] = {
      {"photo.age", envelope, "plaintext_rejected"},
      {"encrypted.age", "not an envelope", "plaintext_rejected"},
      {"encrypted.age", "[1,2]", "plaintext_rejected"},
      // JSON that is no envelope is plaintext too; a whole envelope that says the wrong thing
      // is a bad envelope.
      {"encrypted.age", R"({"kind":"message"})", "plaintext_rejected"},
      {"encrypted.age", R"({"hello":"world"})", "plaintext_rejected"},
      {"encrypted.age", asMessage, "invalid_encryption"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(code(upload(channel_, c.name, c.body)), c.code) << c.name << " " << c.body;
  }
  EXPECT_EQ(rows(), 0);

  auto first = upload(channel_, "encrypted.age", envelope);
  ASSERT_EQ(first.status, 200) << first.body;
  JSON a = JSON::parse(first.body);
  e2ee::Envelope decoded;
  ASSERT_TRUE(Decode(envelope, decoded));
  EXPECT_EQ(a["id"], "blob_" + decoded.MessageID().substr(4));
  EXPECT_EQ(a["mime"], "application/octet-stream");

  // The same envelope again names the same object: answered with what is stored, nothing written.
  const auto before = fs::last_write_time(dir_ / a["id"].get<std::string>());
  auto again = upload(channel_, "encrypted.age", fileEnvelope(me, channel_, "file-key-1"));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(JSON::parse(again.body), a);
  EXPECT_EQ(fs::last_write_time(dir_ / a["id"].get<std::string>()), before);
  auto stored = server_.Blobs->Get(ctx_, a["id"]);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, envelope);

  // A row of that identifier from another channel (or another uploader) is a conflict, and the
  // stored object is left as it is.
  server_.Core->DB->Exec(ctx_, "UPDATE blobs SET channel_id = 'ch_elsewhere' WHERE id = $1",
                         {a["id"].get<std::string>()});
  auto elsewhere = upload(channel_, "encrypted.age", fileEnvelope(me, channel_, "file-key-1"));
  EXPECT_EQ(elsewhere.status, 409);
  EXPECT_EQ(code(elsewhere), "idempotency_conflict");
  EXPECT_EQ(*server_.Blobs->Get(ctx_, a["id"]), envelope);
  EXPECT_EQ(rows(), 1);
}

TEST_F(UploadTest, FailedCommitLeavesNeitherRowNorObject) {
  auto& db = *server_.Core->DB;
  // A check that fires only at commit, after the object was stored.
  db.Exec(ctx_,
          "CREATE FUNCTION refuse_blob() RETURNS trigger LANGUAGE plpgsql AS "
          "$$BEGIN RAISE EXCEPTION 'refused at commit'; END$$", {});
  db.Exec(ctx_,
          "CREATE CONSTRAINT TRIGGER refuse_blob AFTER INSERT ON blobs "
          "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION refuse_blob()", {});
  auto r = upload(channel_, "doomed.txt", "bytes");
  db.Exec(ctx_, "DROP TRIGGER refuse_blob ON blobs", {});
  db.Exec(ctx_, "DROP FUNCTION refuse_blob()", {});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(code(r), "internal_error");
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(objects(), 0u);

  // A refusal under the lock, after the plain file's object was written, removes it too.
  ASSERT_TRUE(server_.Core->ArchiveRoom(ctx_, w_.reply["room_id"].get<std::string>(), true,
                                        w_.creator));
  auto archived = upload(channel_, "late.txt", "bytes");
  EXPECT_EQ(code(archived), "room_archived");
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(objects(), 0u);
}

TEST_F(UploadTest, AnUploadHoldsItsSlotOnlyFromItsWholeBodyToItsAnswer) {
  const core::Agent& me = w_.creator;
  const std::string client = "198.51.100.7";
  // How many slots the agent could take right now (given back at once).
  auto free = [&] {
    std::vector<MediaSlot> taken;
    for (MediaSlot s; (s = server_.guards.mediaSlot({me.WorkspaceID, me.ID, client})).granted;) {
      taken.push_back(s);
    }
    for (auto& s : taken) {
      s.release();
    }
    return static_cast<int64_t>(taken.size());
  };
  ASSERT_EQ(free(), server_.guards.mediaAgentShare());
  // One agent's uploads one after another, each request still alive while the next runs (the
  // way a connection may still be handing its answer over).
  std::vector<std::shared_ptr<UploadStart>> alive;
  for (int i = 0; i < 4; ++i) {
    auto start = BeginUpload(server_, ctx_, me, channel_, client);
    ASSERT_TRUE(start) << start.error().body;
    EXPECT_EQ(free(), server_.guards.mediaAgentShare()) << "a body on its way holds no slot";
    auto r = FinishUpload(server_, ctx_, **start, "f.txt", "bytes");
    EXPECT_EQ(r.status, 200) << i << ": " << r.body;
    alive.push_back(*start);
    EXPECT_EQ(free(), server_.guards.mediaAgentShare()) << "its answer is made: the slot is back";
  }
}

// Objects in the store, some with a row, some with the mark of an upload of this database; the
// sweep runs twice at once, as two processes would.
TEST_F(UploadTest, TheSweepTakesOnlyObjectsOfUploadsThisDatabaseBeganAndNeverCommitted) {
  auto& db = *server_.Core->DB;
  struct Case {
    const char* name;
    bool row;
    const char* markedAgo;  // an interval, or nullptr for no mark
    bool kept;
  };
  const Case cases[] = {
      {"a committed upload", true, nullptr, true},
      {"an object no row names and no mark: another deployment's, or older than marks", false,
       nullptr, true},
      {"an upload begun two hours ago that never committed", false, "2 hours", false},
      {"another one, begun a day ago", false, "1 day", false},
      {"an upload under way", false, "1 minute", true},
      {"a repeat of a file whose first upload committed", true, "2 hours", true},
      {"an upload begun two hours ago that never stored its object", false, "2 hours", false},
  };
  std::vector<std::string> keys;
  for (const Case& c : cases) {
    const std::string key = ID("blob_plain_");
    if (&c != &cases[std::size(cases) - 1]) {
      ASSERT_TRUE(server_.Blobs->Put(ctx_, key, c.name));
    }
    if (c.row) {
      db.Exec(ctx_,
              "INSERT INTO blobs (id, workspace_id, channel_id, name, mime, bytes, object_key,"
              " uploader_agent_id) VALUES ($1, $2, $3, 'f.txt', 'text/plain', 1, $1, $4)",
              {key, w_.creator.WorkspaceID, channel_, w_.creator.ID});
    }
    if (c.markedAgo != nullptr) {
      db.Exec(ctx_,
              "INSERT INTO pending_uploads (id, object_key, started_at)"
              " VALUES ($1, $2, now() - $3::interval)",
              {ID("up_"), key, std::string(c.markedAgo)});
    }
    keys.push_back(key);
  }
  size_t removed[2] = {0, 0};
  {
    std::thread other(
        [&] { removed[1] = SweepUnfinishedUploads(server_, ctx_, kUnfinishedUploadAge); });
    removed[0] = SweepUnfinishedUploads(server_, ctx_, kUnfinishedUploadAge);
    other.join();
  }
  EXPECT_EQ(removed[0] + removed[1], 2U)
      << "each abandoned object goes once, and one that never existed is not counted";
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(fs::exists(dir_ / keys[i]), cases[i].kept);
    const bool underWay =
        cases[i].markedAgo != nullptr && std::string(cases[i].markedAgo) == "1 minute";
    EXPECT_EQ(marks(keys[i]), underWay ? 1 : 0) << "old marks are settled, fresh ones wait";
  }
  db.Exec(ctx_, "DELETE FROM pending_uploads WHERE object_key = $1", {keys[4]});
}

// Objects in a local folder, with a step of the test's own run just before or just after each
// write.
class SteppedObjects : public ObjectStore {
 public:
  SteppedObjects(std::unique_ptr<ObjectStore> inner, std::function<void(const std::string&)> before,
                 std::function<void(const std::string&)> after)
      : inner_(std::move(inner)), before_(std::move(before)), after_(std::move(after)) {}
  StoreResult Put(const ContextPtr& ctx, const std::string& key, std::string_view bytes) override {
    before_(key);
    auto put = inner_->Put(ctx, key, bytes);
    after_(key);
    return put;
  }
  tl::expected<std::optional<std::string>, std::string> Get(const ContextPtr& ctx,
                                                            const std::string& key,
                                                            size_t maxBytes) override {
    return inner_->Get(ctx, key, maxBytes);
  }
  RemoveResult Delete(const ContextPtr& ctx, const std::string& key) override {
    return inner_->Delete(ctx, key);
  }

 private:
  std::unique_ptr<ObjectStore> inner_;
  std::function<void(const std::string&)> before_, after_;
};

// A sweep of another process settles the mark of an upload under way, as it does once the mark
// looks old (a clock step, a process paused for an hour): before the upload stores its object,
// or after it stored it and before its commit. The upload is then never answered 200 (the
// sweep may have removed its file), and leaves neither object, row nor mark behind.
TEST_F(UploadTest, AnUploadWhoseMarkASweepSettledIsRefusedForARetryAndLeavesNothing) {
  auto& db = *server_.Core->DB;
  enum class When { kBeforeTheWrite, kAfterTheWrite };
  size_t swept = 0;
  auto sweepIf = [&](When now, When chosen, const std::string& key) {
    if (now != chosen) {
      return;
    }
    db.Exec(ctx_,
            "UPDATE pending_uploads SET started_at = now() - interval '2 hours'"
            " WHERE object_key = $1",
            {key});
    swept += SweepUnfinishedUploads(server_, ctx_, kUnfinishedUploadAge);
  };
  struct Case {
    When when;
    size_t removedBySweep;
  };
  for (const Case c : {Case{When::kBeforeTheWrite, 0}, Case{When::kAfterTheWrite, 1}}) {
    SCOPED_TRACE(c.when == When::kBeforeTheWrite ? "before the write" : "after the write");
    BlobKey key{};
    RandomBytes(key.data(), key.size());
    server_.Blobs = std::make_shared<BlobStore>(
        key, std::make_unique<SteppedObjects>(
                 LocalObjectStore(dir_.string()),
                 [&](const std::string& k) { sweepIf(When::kBeforeTheWrite, c.when, k); },
                 [&](const std::string& k) { sweepIf(When::kAfterTheWrite, c.when, k); }));
    swept = 0;
    const int64_t marksBefore = allMarks();
    auto r = upload(channel_, "late.txt", "bytes");
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(code(r), "upload_interrupted");
    EXPECT_EQ(r.retryAfter, 1);
    EXPECT_EQ(swept, c.removedBySweep) << "the sweep counts only what it removed";
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(objects(), 0u);
    EXPECT_EQ(allMarks(), marksBefore);
  }
  // Undisturbed, the next upload is stored as ever.
  server_.Blobs = std::make_shared<BlobStore>(BlobKey{}, LocalObjectStore(dir_.string()));
  auto r = upload(channel_, "again.txt", "bytes");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(server_.Blobs->Get(ctx_, JSON::parse(r.body)["id"]));
}

TEST_F(UploadTest, AnUploadWhoseCommitAnswerIsLostKeepsItsObjectForTheRetry) {
  auto me = encryptRoom();
  const std::string envelope = fileEnvelope(me, channel_, "file-key-lost");
  {
    testing::CommitCutter cutter("INSERT INTO blobs");
    auto direct = server_.Core->DB;
    server_.Core->DB = std::make_shared<core::Pool>(core::PoolOptions{cutter.conninfo(), 4});
    HttpReply lost;
    {
      // libpqxx 6.4 leaks the libpq result of a statement whose connection broke under it (see
      // scripts/sanitize.sh); this commit's connection breaks on purpose.
#if defined(__SANITIZE_ADDRESS__)
      __lsan::ScopedDisabler leaksOfTheBrokenConnection;
#endif
      lost = upload(channel_, "encrypted.age", envelope);
    }
    server_.Core->DB = direct;
    ASSERT_TRUE(cutter.cut()) << "no commit answer was lost";
    EXPECT_GE(lost.status, 500) << lost.body;
  }
  EXPECT_EQ(rows(), 1) << "the commit took place";
  // The client tries again and is answered with the stored attachment, whose object opens.
  auto retry = upload(channel_, "encrypted.age", envelope);
  ASSERT_EQ(retry.status, 200) << retry.body;
  const std::string id = JSON::parse(retry.body)["id"];
  auto stored = server_.Blobs->Get(ctx_, id);
  ASSERT_TRUE(stored) << "a retry was answered 200 for an object that is gone";
  EXPECT_EQ(*stored, envelope);
  EXPECT_EQ(marks(id), 0) << "nothing is left for the sweep";
}

TEST_F(UploadTest, SharingGuardMarksUploadsUnreleased) {
  auto& db = *server_.Core->DB;
  db.Exec(ctx_, "INSERT INTO sharing_settings (owner_agent_id, room_id, preset) VALUES ($1, '*', 'private')",
          {w_.creator.ID});
  {
    testing::ScopedEnv off("MESSAGE_PROTECTION_ENABLED", "TRUE");
    auto r = upload(channel_, "a.txt", "x");
    EXPECT_EQ(rows("id = '" + JSON::parse(r.body)["id"].get<std::string>() + "' AND sharing_released"), 1);
  }
  testing::ScopedEnv on("MESSAGE_PROTECTION_ENABLED", "true");
  auto held = upload(channel_, "b.txt", "y");
  ASSERT_EQ(held.status, 200);
  EXPECT_EQ(rows("id = '" + JSON::parse(held.body)["id"].get<std::string>() + "' AND NOT sharing_released"), 1);

  // A vault is never guarded.
  auto vault = server_.Core->DB->QueryRow(
      ctx_, "SELECT c.id FROM channels c JOIN rooms r ON r.id = c.room_id WHERE r.owner_agent_id = $1",
      {w_.creator.ID});
  ASSERT_TRUE(vault);
  auto kept = upload((*vault)[0].as<std::string>(), "c.txt", "z");
  ASSERT_EQ(kept.status, 200);
  EXPECT_EQ(rows("id = '" + JSON::parse(kept.body)["id"].get<std::string>() + "' AND sharing_released"), 1);

  // Encrypted uploads cannot be checked by the guard.
  auto me = encryptRoom();
  auto refused = upload(channel_, "encrypted.age", fileEnvelope(me, channel_, "k"));
  EXPECT_EQ(code(refused), "encrypted_sharing_unsupported");
}

TEST_F(UploadTest, ToolReplaysItsBytesThroughTheUpload) {
  auto ok = call("attachment_upload",
                 {{"channel_id", channel_}, {"NAME", "pixel.png"},
                  {"data", Base64Encode(kPNG)}},
                 Endpoint{w_.creator});
  ASSERT_EQ(code(ok), "") << ok.dump();
  EXPECT_EQ(ok["structuredContent"]["mime"], "image/png");
  EXPECT_EQ(ok["structuredContent"]["name"], "pixel.png");

  auto bad = call("attachment_upload",
                  {{"channel_id", channel_}, {"name", "a.txt"}, {"data", "not base64!"}},
                  Endpoint{w_.creator});
  EXPECT_EQ(code(bad), "invalid_base64");
  EXPECT_EQ(body(bad)["error"]["message"], "Attachment data must be base64.");

  auto hidden = call("attachment_upload",
                     {{"channel_id", "ch_nowhere"}, {"name", "a.txt"}, {"data", "eA=="}},
                     Endpoint{w_.creator});
  EXPECT_EQ(code(hidden), "upload_failed");
  EXPECT_EQ(body(hidden)["error"]["message"],
            R"({"error":{"code":"not_found","message":"Channel not found."}})"
            "\n");
  EXPECT_EQ(rows(), 1);
}

// The tool's upload counts against its client's address, as a REST upload does: workspaces made
// by one client cannot fill the pool through tool calls.
TEST_F(UploadTest, TheToolsUploadCountsAgainstItsClientsAddress) {
  const std::string client = "203.0.113.5";
  std::vector<MediaSlot> held;
  for (int other = 0;; ++other) {
    const std::string n = std::to_string(other);
    MediaSlot s = server_.guards.mediaSlot({"ws_other" + n, "ag_other" + n, client});
    if (!s.granted) {
      break;
    }
    held.push_back(std::move(s));
  }
  ASSERT_EQ(static_cast<int64_t>(held.size()), server_.guards.mediaAddressShare());
  const JSON args{{"channel_id", channel_}, {"name", "a.txt"}, {"data", "eA=="}};
  auto busy = call("attachment_upload", args, Endpoint{w_.creator, true, client});
  EXPECT_EQ(code(busy), "upload_failed");
  EXPECT_NE(body(busy)["error"]["message"].get<std::string>().find(R"("code":"media_busy")"),
            std::string::npos)
      << busy.dump();
  EXPECT_EQ(code(call("attachment_upload", args, Endpoint{w_.creator, true, "198.51.100.9"})), "")
      << "another address has its own share";
  for (auto& s : held) {
    s.release();
  }
  EXPECT_EQ(code(call("attachment_upload", args, Endpoint{w_.creator, true, client})), "");
}

}  // namespace
}  // namespace ostrel::httpapi
