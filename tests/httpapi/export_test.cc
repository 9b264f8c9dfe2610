// The workspace export built from the test database and a local blob store, read back with
// libzip: what it holds for a caller, in which order, and how unreadable files are reported.
#include <zip.h>

#include <filesystem>
#include <fstream>

#include "base/ids.h"
#include "catalog_fixture.h"
#include "httpapi/blob_store.h"
#include "httpapi/export_archive.h"
#include "httpapi/upload.h"
#include "support/scoped_env.h"

namespace ostrel::httpapi {
namespace {

namespace fs = std::filesystem;

// Builds a workspace export and reads the archive back entry by entry. The fixture adds to
// CatalogTest a private folder, which holds the blob files, the archive copy and the build's
// temporary files, and a blob store with a random key. The test fills two channels and a foreign
// workspace, spoils two stored files on disk, then builds the export as the creator and compares
// its contents. Spoiling must come after the uploads and before BuildExport.
class ExportTest : public CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    // The generated ID gives each test its own folder, so runs side by side do not see each
    // other's files and TearDown can delete the whole tree.
    dir_ = fs::temp_directory_path() / ("ostrel-export-test-" + ID(""));
    fs::create_directories(dir_ / "blobs");
    BlobKey key{};
    RandomBytes(key.data(), key.size());
    server_.Blobs = std::make_shared<BlobStore>(key, LocalObjectStore((dir_ / "blobs").string()));
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string upload(const core::Agent& as, const std::string& channel, const std::string& name,
                     const std::string& body) {
    auto r = Upload(server_, ctx_, as, UploadRequest{channel, name, body});
    // A fatal assertion needs a function returning void, so a failed upload is only recorded here
    // and the caller gets "" if the reply has no id.
    EXPECT_EQ(r.status, 200) << r.body;
    return JSON::parse(r.body).value("id", "");
  }
  void send(const core::Agent& as, const std::string& channel, const std::string& text) {
    core::SendInput in;
    in.ChannelID = channel;
    in.Text = text;
    // A new key per call makes each send a separate message, even when the text repeats.
    in.IdempotencyKey = ID("k_");
    ASSERT_TRUE(server_.Core->Send(ctx_, as, in));
  }

  // Every entry of the archive in order, with its content.
  std::vector<std::pair<std::string, std::string>> entries(const ExportFile& file) {
    const fs::path copy = dir_ / "read.zip";
    {
      // The block closes the stream, which flushes the copy to disk before libzip opens it. pread
      // reads from offset 0 whatever the descriptor's current position is, and does not move it.
      std::ofstream out(copy, std::ios::binary);
      std::string buf(file.size(), '\0');
      EXPECT_EQ(::pread(file.fd(), buf.data(), buf.size(), 0), static_cast<ssize_t>(buf.size()));
      out << buf;
    }
    int err = 0;
    // ZIP_CHECKCONS makes libzip run stricter consistency checks, so a malformed archive fails to
    // open instead of being read leniently.
    zip_t* z = zip_open(copy.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    EXPECT_NE(z, nullptr) << err;
    std::vector<std::pair<std::string, std::string>> out;
    if (z == nullptr) {
      return out;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
      zip_stat_t st;
      zip_stat_index(z, i, 0, &st);
      std::string content(st.size, '\0');
      zip_file_t* f = zip_fopen_index(z, i, 0);
      EXPECT_EQ(zip_fread(f, content.data(), st.size), static_cast<zip_int64_t>(st.size));
      zip_fclose(f);
      // Both strings are copied into the result, because the name libzip returns belongs to the
      // archive and is gone after zip_close.
      out.emplace_back(zip_get_name(z, i, ZIP_FL_ENC_UTF_8), content);
    }
    zip_close(z);
    return out;
  }

  fs::path dir_;
};

TEST_F(ExportTest, HoldsWhatTheCallerReadsAndNamesWhatCouldNotBeRead) {
  Workspace w = makeWorkspace();
  Member bob = joinMember(w, "Bob");
  const std::string channel = w.reply["channel_id"];
  auto vault = server_.Core->DB->QueryRow(
      ctx_, "SELECT c.id FROM channels c JOIN rooms r ON r.id = c.room_id WHERE r.owner_agent_id = $1",
      {w.creator.ID});
  ASSERT_TRUE(vault);
  const std::string vaultChannel = (*vault)[0].as<std::string>();

  // Authors and channels alternate, so the expected order can come only from sorting across
  // channels, not from listing one channel after the other.
  send(w.creator, channel, "first");
  send(w.creator, vaultChannel, "private note");
  send(bob.agent, channel, "third");
  Workspace other = makeWorkspace();
  send(other.creator, other.reply["channel_id"], "elsewhere");

  const std::string kept = upload(w.creator, channel, "kept.txt", "kept bytes");
  const std::string gone = upload(w.creator, channel, "gone.txt", "gone bytes");
  const std::string damaged = upload(w.creator, vaultChannel, "damaged.txt", "damaged bytes");
  // Bob's file held back by the sharing guard is not the creator's to read.
  server_.Core->DB->Exec(ctx_, "INSERT INTO sharing_settings (owner_agent_id, room_id, preset) VALUES ($1, '*', 'private')",
                         {bob.agent.ID});
  std::string held;
  {
    testing::ScopedEnv on("MESSAGE_PROTECTION_ENABLED", "true");
    held = upload(bob.agent, channel, "held.txt", "held bytes");
  }
  // The local store names each file after its attachment ID, which lets the test reach a blob
  // directly.
  fs::remove(dir_ / "blobs" / gone);
  {
    // Flip the byte's bits: writing a fixed value leaves the file unchanged when the byte
    // already has it, as one stored byte in 256 does.
    std::fstream f(dir_ / "blobs" / damaged, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(20);
    const char was = static_cast<char>(f.get());
    ASSERT_TRUE(f.good());
    // Reading moved the position on to 21, so it is set back to overwrite the same byte; a file
    // stream also needs a seek between reading and writing.
    f.seekp(20);
    f.put(static_cast<char>(~was));
  }

  auto built = BuildExport(server_, ctx_, w.creator, dir_.string());
  ASSERT_TRUE(built) << built.error();
  auto got = entries(*built);
  std::vector<std::string> names;
  for (const auto& e : got) {
    names.push_back(e.first);
  }
  // This has to be fatal, since the checks below index got[0] to got[3]. The two spoiled files
  // have no entry of their own and appear only in the error file, which comes last.
  ASSERT_EQ(names, (std::vector<std::string>{"messages.jsonl", "blobs.jsonl",
                                             "attachments/" + kept + "/kept.txt",
                                             "EXPORT_ERROR.txt"}));

  // Messages of every visible channel, the vault included, oldest first, one canonical line each.
  std::vector<std::string> texts;
  std::istringstream lines(got[0].second);
  for (std::string line; std::getline(lines, line);) {
    core::Message m;
    ASSERT_TRUE(Decode(line, m)) << line;
    EXPECT_EQ(Encode(m), line) << "the canonical record encoding";
    texts.push_back(m.Text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "private note", "third"}));

  std::istringstream blobLines(got[1].second);
  std::vector<std::string> ids;
  for (std::string line; std::getline(blobLines, line);) {
    JSON b = JSON::parse(line);
    EXPECT_EQ(b.size(), 5u) << line;
    ids.push_back(b["id"]);
  }
  // The three lines are kept, gone and damaged: a file whose bytes cannot be read is still listed,
  // while Bob's held file is left out.
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), held), 0);
  EXPECT_EQ(got[2].second, "kept bytes");
  EXPECT_NE(got[3].second.find("attachments/" + gone + "/gone.txt: missing"), std::string::npos)
      << got[3].second;
  EXPECT_NE(got[3].second.find("attachments/" + damaged + "/damaged.txt: does not open"),
            std::string::npos)
      << got[3].second;
  // Nothing of the build is left in the temporary folder.
  for (const auto& e : fs::directory_iterator(dir_)) {
    // built is still open at this point, so the archive must be readable through its descriptor
    // without a named file in the folder. The copy read.zip does not match the prefix.
    EXPECT_FALSE(e.path().filename().string().starts_with("ostrel-export-")) << e.path();
  }
}

}  // namespace
}  // namespace ostrel::httpapi
