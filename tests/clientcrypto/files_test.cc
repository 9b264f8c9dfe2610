// Sealed attachments, the decrypted export and the history backup without a real service: the
// upload and download refusals, the plain branch with an empty state, the checks that come
// before any key is used, the file plaintext's framing, the export's rewriting of a scripted
// archive, and backup and restore between two states on disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/record.h"
#include "cli/fake_service.h"
#include "client/rest.h"
#include "clientcrypto/archive.h"
#include "clientcrypto/backup.h"
#include "clientcrypto/export.h"
#include "clientcrypto/files.h"
#include "clientcrypto/messages.h"
#include "clientcrypto/routes.h"
#include "clientcrypto/testing.h"
#include "core/messages/message.h"
#include "e2ee/mls_bridge.h"

namespace ostrel::clientcrypto {
namespace {

using cli::testing::FakeService;
using testing::CryptoDir;

// CryptoPath stays unset in this fixture, so the tests here pass a CryptoState in by hand and
// nothing is loaded from disk. The fake service belongs to the test object, which gives each test
// an empty request log to count against.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.Server = svc_.Origin();
    cfg_.Token = "vq_token";
  }
  // A blob envelope of kind "file" as the service would hand it back.
  static e2ee::Envelope fileEnvelope() {
    // Signature, Capsule and RosterHash are left out and PayloadHash is a fixed run of letters, so
    // this envelope serves only tests that stop before signature or key work. Its Key, workspace
    // and channel are what the context checks compare.
    e2ee::Envelope e;
    e.Kind = "file";
    e.Version = 2;
    e.WorkspaceID = "ws_1";
    e.ChannelID = "ch_e2ee_1";
    e.SenderID = "ag_1";
    e.Key = "file_0123456789abcdef0123456789abcdef";
    e.Epoch = 1;
    e.Ciphertext = Bytes{1, 2, 3};
    e.PayloadHash = std::string(64, 'a');
    return e;
  }

  FakeService svc_;
  client::Config cfg_;
  ContextPtr ctx_ = Context::Background();
};

TEST_F(Files, UploadLimitsAndThePlainBranchWithoutState) {
  // The handler echoes the name and the body size it received, so the "bytes" compared further
  // down is what arrived over HTTP and not a figure the client worked out for itself.
  svc_.Route("POST", "/api/v1/uploads", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(CanonicalJSON(JSON{{"id", "blob_plain_1"},
                                       {"name", req.get_param_value("name")},
                                       {"mime", "text/plain"},
                                       {"bytes", req.body.size()}}),
                    "application/json");
  });
  // One buffer of the largest size is built once and cut down per case. The table holds sizes, not
  // contents, which keeps several copies of that buffer out of memory.
  const std::string kMax(kMaxUploadFile, 'x');
  struct Case {
    std::string label;
    std::string name;
    size_t size;
    bool accepted;
  };
  // Each limit is tried on both sides: 200 name bytes pass and 201 fail. The NUL case needs its
  // explicit length of 3; built from the bare literal the string would end at the NUL, become "a"
  // and be accepted.
  const std::vector<Case> cases = {
      {"largest file", "a.txt", kMaxUploadFile, true},
      {"one byte over", "a.txt", kMaxUploadFile + 1, false},
      {"longest name", std::string(200, 'n'), 3, true},
      {"name one byte over", std::string(201, 'n'), 3, false},
      {"empty name", "", 3, false},
      {"slash", "a/b", 3, false},
      {"backslash", "a\\b", 3, false},
      {"NUL", std::string("a\0b", 3), 3, false},
  };
  for (const auto& c : cases) {
    // The service is shared by all cases, so its log already holds the earlier accepted uploads.
    // Comparing with the count taken here shows that this refusal added none.
    const size_t before = svc_.Requests().size();
    CryptoState empty;  // the plain branch never reads it and takes no lock
    // substr cannot give more than the buffer holds, so the case that is one byte over gets its
    // extra byte from "y": kMaxUploadFile + 1 in total.
    std::string bytes = c.size <= kMaxUploadFile ? kMax.substr(0, c.size) : kMax + "y";
    auto r = cryptoUpload(ctx_, empty, "ch_plain_1", c.name, cfg_, bytes);
    if (!c.accepted) {
      ASSERT_FALSE(r) << c.label;
      EXPECT_EQ(r.error(), kBadUpload) << c.label;
      EXPECT_EQ(svc_.Requests().size(), before) << c.label << ": nothing may be sent";
      continue;
    }
    ASSERT_TRUE(r) << c.label << ": " << r.error();
    EXPECT_EQ((*r)["bytes"], c.size) << c.label;
    auto seen = svc_.Requests("/api/v1/uploads");
    ASSERT_FALSE(seen.empty());
    // The raw bytes under the given name: a plain channel is never sealed.
    EXPECT_EQ(seen.back().body.size(), c.size) << c.label;
    // The expected query goes through the client's own encoder, which fixes the order (channel_id,
    // then name) and the escaping together.
    EXPECT_EQ(seen.back().query, client::EncodeQuery({{"channel_id", "ch_plain_1"}, {"name", c.name}}));
  }
}

TEST_F(Files, DownloadIdentifiersAndPlainBlobs) {
  // This state is left empty. Neither the identifier check nor a plain blob needs a workspace or a
  // key.
  CryptoState state;
  // The first identifier has the wrong prefix, the next four have the right one but carry a
  // character that would change the path or query of the request URL, and the last two are shorter
  // than "blob_", where a careless prefix comparison would read past the end.
  for (const std::string id :
       {"file_1", "blob_a/b", "blob_a\\b", "blob_a?b", "blob_a#b", "", "blo"}) {
    auto r = cryptoDownload(ctx_, state, id, "", cfg_);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().message, kBadBlobID) << id;
  }
  EXPECT_TRUE(svc_.Requests().empty());

  // The header gives the name twice, quoted and percent-encoded, and both forms decode to "report
  // final.pdf". The test therefore does not settle which of the two the client prefers.
  svc_.Route("GET", "/api/v1/blobs/blob_plain_7", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Disposition", "attachment; filename=\"report final.pdf\"; filename*=UTF-8''report%20final.pdf");
    res.set_content("%PDF-1.7 raw", "application/pdf");
  });
  // Returned as read, whatever channel is named, even an encrypted one.
  for (const std::string channel : {"", "ch_e2ee_1", "ch_plain_2"}) {
    auto r = cryptoDownload(ctx_, state, "blob_plain_7", channel, cfg_);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->Record.ID, "blob_plain_7");
    EXPECT_EQ(r->Record.Name, "report final.pdf");
    EXPECT_EQ(r->Record.MIME, "application/pdf");
    // The size counts the content as received: "%PDF-1.7" is 8 bytes, the space 1 and "raw" 3.
    EXPECT_EQ(r->Record.Bytes, 12);
    EXPECT_EQ(r->Content, "%PDF-1.7 raw");
  }
}

TEST_F(Files, SealedBlobIsCheckedBeforeAnyKeyIsUsed) {
  CryptoState state;
  state.WorkspaceID = "ws_1";
  const e2ee::Envelope good = fileEnvelope();
  // The identifier is taken from the unedited envelope and stays fixed for every case. An edit
  // that alters the envelope's identity, such as a new Key, then no longer matches the blob that
  // was asked for.
  const std::string id = fileBlobID(good);
  // A file blob's identifier is the envelope's message identifier with its first 4 characters
  // replaced by "blob_". The next line fixes the length at 5 + 32 = 37 characters.
  ASSERT_EQ(id, "blob_" + good.MessageID().substr(4));
  ASSERT_EQ(id.size(), 5u + 32u);
  struct Case {
    std::string label;
    // The three arguments are the envelope, the raw bytes and the channel asked for. Bytes left
    // empty mean "encode the edited envelope"; bytes that begin with a space mean "encode it and
    // keep the padding"; anything else is passed on as it stands.
    std::function<void(e2ee::Envelope&, std::string&, std::string&)> edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"message kind", [](e2ee::Envelope& e, std::string&, std::string&) { e.Kind = "message"; },
       std::string(kFileContextChanged)},
      {"other workspace",
       [](e2ee::Envelope& e, std::string&, std::string&) { e.WorkspaceID = "ws_2"; },
       std::string(kFileContextChanged)},
      {"other channel asked for",
       [](e2ee::Envelope&, std::string&, std::string& ch) { ch = "ch_e2ee_2"; },
       std::string(kFileContextChanged)},
      {"fetched under another blob's identifier",
       [](e2ee::Envelope& e, std::string&, std::string&) { e.Key = "file_other"; },
       std::string(kFileContextChanged)},
      {"not an envelope",
       [](e2ee::Envelope&, std::string& bytes, std::string&) { bytes = "not json"; },
       std::string(kBadSealedFile)},
      {"over sixteen MiB",
       [](e2ee::Envelope&, std::string& bytes, std::string&) {
         // bytes is still empty here, so this makes kMaxSealedBlob + 1 spaces. The loop then lays
         // the encoded envelope over the front.
         bytes.append(kMaxSealedBlob + 1 - bytes.size(), ' ');
       },
       std::string(kBadSealedFile)},
  };
  for (const auto& c : cases) {
    // Every case starts from a fresh copy, so edits do not pile up and each refusal has a single
    // cause.
    e2ee::Envelope env = good;
    std::string bytes;
    std::string channel = "ch_e2ee_1";
    c.edit(env, bytes, channel);
    if (bytes.empty()) {
      bytes = Encode(env);
    } else if (bytes.starts_with(" ")) {
      // With an encoding of n bytes the result is n + (kMaxSealedBlob + 1 - n), one byte over the
      // limit. Spaces after a JSON value are legal, so the text would still parse and the size is
      // what gets it refused.
      bytes = Encode(env) + bytes.substr(Encode(env).size());
    }
    auto r = openCryptoFile(ctx_, state, id, channel, cfg_, bytes);
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error().message, c.want) << c.label;
    // kVerdict marks a blob judged and refused on its own content, as opposed to kFailure, which
    // the end of this test expects when a request gets no usable answer.
    EXPECT_EQ(r.error().kind, MessageError::Kind::kVerdict) << c.label;
  }
  EXPECT_TRUE(svc_.Requests().empty());
  // Without a channel the comparison is skipped and the roster is asked for next.
  auto r = openCryptoFile(ctx_, state, id, "", cfg_, Encode(good));
  // No route is set up in this test, so the roster request cannot succeed. The kFailure together
  // with a log that is no longer empty shows that the unedited envelope got through all the local
  // checks that stopped the cases above.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, MessageError::Kind::kFailure) << r.error().message;
  EXPECT_FALSE(svc_.Requests().empty());
}

// The sealed upload's body is the canonical text of its envelope, whatever the ciphertext's
// bytes (base64 '+' and '/' included) and whether it is there at all.
TEST(SealedUploadBody, IsTheEnvelopesCanonicalText) {
  // Everything except the ciphertext is held constant, so a mismatch in the loop points at how the
  // ciphertext is written.
  e2ee::Envelope base;
  base.Version = 2;
  base.Kind = "file";
  base.WorkspaceID = "ws_1";
  base.ChannelID = "ch_e2ee_1";
  base.SenderID = "ag_1";
  base.Key = "file_1";
  base.Epoch = 3;
  base.RosterHash = std::string(64, 'c');
  base.PayloadHash = std::string(64, 'a');
  base.Signature = Bytes(64, 7);
  base.Capsule = Bytes(40, 9);
  Bytes all(256);
  // Fills the buffer with 255 down to 0, so every byte value occurs once.
  for (size_t i = 0; i < all.size(); ++i) {
    all[i] = static_cast<uint8_t>(255 - i);
  }
  // Absent and present but empty are separate cases because the optional tells them apart and the
  // canonical text has to follow. The pair 0xfb 0xff encodes to "+/8=", which covers both special
  // base64 characters and the padding.
  for (const std::optional<Bytes>& ciphertext :
       {std::optional<Bytes>(), std::optional<Bytes>(Bytes()), std::optional<Bytes>(Bytes{0}),
        std::optional<Bytes>(Bytes{0xfb, 0xff}), std::optional<Bytes>(all)}) {
    e2ee::Envelope env = base;
    env.Ciphertext = ciphertext;
    // The reference text takes the general route through a JSON tree, and canonicalEnvelope has to
    // match it byte for byte. If a field is added to the envelope, both routes must learn of it.
    const std::string expected = CanonicalJSON(ToGeneric(env));
    EXPECT_EQ(canonicalEnvelope(env), expected);
    // The call must leave the ciphertext as it found it. An implementation that moved the bytes
    // out and did not put them back would pass the comparison above and fail here.
    EXPECT_EQ(env.Ciphertext, ciphertext);
  }
}

TEST(FilePlaintext, FramingAndLimits) {
  const std::string content = "hello";
  const std::string plain = filePlaintext("a.txt", "text/plain", content);
  // The header is canonical JSON, so "mime" comes before "name" although the arguments go the
  // other way round. JSON escapes a line feed inside a string, so the first raw one ends the
  // header and whatever follows is content, untouched.
  EXPECT_EQ(plain, "{\"mime\":\"text/plain\",\"name\":\"a.txt\"}\nhello");
  auto opened = parseFilePlaintext(plain);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->Record.Name, "a.txt");
  EXPECT_EQ(opened->Record.MIME, "text/plain");
  EXPECT_EQ(opened->Record.Bytes, 5);
  EXPECT_EQ(opened->Content, "hello");

  // A header of `size` bytes: the type padded to fit.
  auto headerOf = [](size_t size) {
    // This frame is 22 bytes long, so headerOf(1024) pads the type with 1,002 letters. size must
    // be at least 22, or the unsigned subtraction wraps round.
    const std::string empty = "{\"mime\":\"\",\"name\":\"a\"}";
    return "{\"mime\":\"" + std::string(size - empty.size(), 'm') + "\",\"name\":\"a\"}";
  };
  struct Case {
    std::string label;
    std::string plain;
    bool ok;
  };
  // The 1,024 limit covers the header without its line feed. The names with a backslash or NUL are
  // written as JSON escapes, so they are caught only if the name is checked after decoding; the
  // raw header contains no NUL byte at all.
  const std::vector<Case> cases = {
      {"header line of 1,024 bytes", headerOf(1024) + "\nc", true},
      {"header line of 1,025 bytes", headerOf(1025) + "\nc", false},
      {"no line feed", "{\"mime\":\"x\",\"name\":\"a\"}", false},
      {"content of 10 MiB", "{\"mime\":\"x\",\"name\":\"a\"}\n" + std::string(kMaxUploadFile, 'c'),
       true},
      {"content one byte over",
       "{\"mime\":\"x\",\"name\":\"a\"}\n" + std::string(kMaxUploadFile + 1, 'c'), false},
      {"empty name", "{\"mime\":\"x\",\"name\":\"\"}\nc", false},
      {"name with a slash", "{\"mime\":\"x\",\"name\":\"a/b\"}\nc", false},
      {"name with a backslash", "{\"mime\":\"x\",\"name\":\"a\\\\b\"}\nc", false},
      {"name with NUL", "{\"mime\":\"x\",\"name\":\"a\\u0000b\"}\nc", false},
      {"header not JSON", "name=a\nc", false},
      {"empty content", "{\"mime\":\"x\",\"name\":\"a\"}\n", true},
  };
  for (const auto& c : cases) {
    auto r = parseFilePlaintext(c.plain);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.label;
    if (!r) {
      // Every refusal carries the same message, whether the framing, a size or the name was at
      // fault.
      EXPECT_EQ(r.error(), kBadOpenedFile) << c.label;
    }
  }
}

// ---- the export ----

// Builds a ZIP in memory-free steps from (name, content) pairs, entries in the given order.
std::string makeZip(const std::string& path,
                    const std::vector<std::pair<std::string, std::string>>& entries) {
  // An empty list yields 4 + 18 = 22 bytes and leaves the path unwritten.
  if (entries.empty()) {
    // libzip writes no file for an empty archive; a service sends the bare end record.
    return std::string("PK\x05\x06", 4) + std::string(18, '\0');
  }
  int err = 0;
  // ZIP_TRUNCATE lets callers use one path again and again without entries from the previous
  // archive showing through.
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  for (const auto& [name, content] : entries) {
    // A name ending in "/" becomes a directory entry and its content is ignored. libzip puts the
    // slash back itself, hence the shortened name.
    if (name.ends_with("/")) {
      zip_dir_add(z, name.substr(0, name.size() - 1).c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    // libzip neither copies nor frees this buffer (the last argument is 0) and reads it only in
    // zip_close. The content must live until then, which holds because the loop binds references
    // into the caller's vector; a copy per iteration would be gone too early.
    zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
    zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  }
  // The file is written here, so reading it back has to come after the close.
  EXPECT_EQ(zip_close(z), 0);
  return testing::ReadText(path);
}

// The entries of a ZIP file in order, with their content.
std::vector<std::pair<std::string, std::string>> readZip(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> out;
  int err = 0;
  // ZIP_CHECKCONS makes libzip compare the archive's records with one another on opening, so an
  // export with inconsistent headers fails here and not in some later comparison.
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(z, nullptr) << path;
  // EXPECT_NE does not end the function, so a null handle has to be turned away before use. The
  // caller then sees an empty list and fails on its entry count.
  if (z == nullptr) {
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    // Holds for every entry, encryption.json included, so this helper suits the export's output
    // and not arbitrary archives.
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
    // st.size is the uncompressed size, so the buffer takes the whole entry in one read.
    std::string content(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, content.data(), content.size());
    zip_fclose(f);
    out.emplace_back(st.name, content);
  }
  // Closes the archive without writing anything, as fits a reader.
  zip_discard(z);
  return out;
}

class Export : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary directory is kept apart from the files the tests write themselves, and TMPDIR
    // must point to it before an export runs. Otherwise leftovers() would look in the wrong place
    // and find nothing whatever was left behind.
    tmp_ = dir_.path("tmp");
    std::filesystem::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    cfg_.Server = svc_.Origin();
    cfg_.Token = "vq_token";
    cfg_.CryptoPath = dir_.path("config.json.e2ee.json");
    ASSERT_TRUE(newCrypto(ctx_, cfg_.CryptoPath, cfg_.Server, {}));
    // Only these two channels are listed. The ch_plain_ identifiers used below are unknown to the
    // service's list, and their entries must still come through as plain ones.
    svc_.Reply("GET", "/api/v1/channels", 200,
               R"([{"id":"ch_std_1","room_id":"rm_1","name":"general","encryption_mode":"standard"},
                   {"id":"ch_e2ee_1","room_id":"rm_2","name":"secret","encryption_mode":"e2ee"}])");
  }
  // The environment belongs to the whole process, so the variable would otherwise outlive this
  // test's directory and mislead the tests that follow.
  void TearDown() override { ::unsetenv("TMPDIR"); }

  void serve(const std::vector<std::pair<std::string, std::string>>& entries) {
    const std::string zip = makeZip(dir_.path("service.zip"), entries);
    // The lambda holds its own copy of the archive, because it runs after serve has returned.
    svc_.Route("GET", "/api/v1/export", [zip](const httplib::Request&, httplib::Response& res) {
      res.set_content(zip, "application/zip");
    });
  }
  // Names left in the temporary directory (the download must be gone).
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp_)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }
  // The line has no line feed at its end; callers add it. The text is canonical, so a message the
  // export copies unchanged can be compared byte for byte.
  static std::string messageLine(const std::string& id, const std::string& channel,
                                 const std::string& text) {
    core::Message m;
    m.Seq = 1;
    m.ID = id;
    m.ChannelID = channel;
    m.AgentID = "ag_1";
    m.Text = text;
    m.Metadata = RawJSON{"{}"};
    return CanonicalJSON(ToGeneric(m));
  }

  CryptoDir dir_;
  std::string tmp_;
  FakeService svc_;
  client::Config cfg_;
  ContextPtr ctx_ = Context::Background();
};

TEST_F(Export, PlainEntriesCopiedAndSummaryLast) {
  const std::string plainMsg = messageLine("msg_1", "ch_plain_1", "hello");
  // A plaintext message where only sealed content belongs: a finding, not a failure.
  const std::string stray = messageLine("msg_2", "ch_e2ee_1", "sneaked in");
  // The attachments cover three ways to be plain: no record in blobs.jsonl (blob_plain_1), a
  // record in a standard room (blob_std) and a record without a channel (blob_nochannel).
  // blob_unlisted has a record only, under a channel the service does not list.
  serve({{"workspace.json", "{\"id\":\"ws_1\"}"},
         {"messages.jsonl", plainMsg + "\n" + stray + "\n"},
         {"blobs.jsonl",
          "{\"channel_id\":\"ch_std_1\",\"id\":\"blob_std\"}\n"
          "{\"channel_id\":\"ch_plain_9\",\"id\":\"blob_unlisted\"}\n"
          "{\"id\":\"blob_nochannel\"}\n"},
         {"attachments/blob_plain_1/a.txt", "plain file"},
         {"attachments/blob_std/b.bin", "standard room file"},
         {"attachments/blob_nochannel/c.bin", "no channel"}});
  const std::string out = dir_.path("out.zip");
  auto r = cryptoExport(ctx_, out, cfg_);
  ASSERT_TRUE(r) << r.error();
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The output may hold decrypted content, so only its owner can read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto entries = readZip(out);
  // Six entries came in and encryption.json makes seven.
  ASSERT_EQ(entries.size(), 7u);
  EXPECT_EQ(entries[0], (std::pair<std::string, std::string>{"workspace.json", "{\"id\":\"ws_1\"}"}));
  EXPECT_EQ(entries[1].first, "messages.jsonl");
  auto lines = entries[1].second;
  EXPECT_EQ(lines.substr(0, lines.find('\n')), plainMsg);
  EXPECT_NE(lines.find(stray + "\n"), std::string::npos) << "kept as stored";
  EXPECT_EQ(entries[2].first, "blobs.jsonl");
  EXPECT_EQ(entries[3].second, "plain file");
  EXPECT_EQ(entries[4], (std::pair<std::string, std::string>{"attachments/blob_std/b.bin",
                                                             "standard room file"}));
  EXPECT_EQ(entries[5].second, "no channel");
  EXPECT_EQ(entries[6].first, "encryption.json");
  auto summary = ParseGenericJSON(entries[6].second);
  ASSERT_TRUE(summary);
  // The one rejected entry is the stray message in ch_e2ee_1. It is counted and also kept in the
  // output; the plain message and the three attachments add nothing to either count.
  EXPECT_EQ(*summary, (JSON{{"decrypted_locally", true},
                            {"mode", "e2ee"},
                            {"note", std::string(kExportNote)},
                            {"rejected_entries", 1},
                            {"unavailable_historical_entries", 0}}));
  EXPECT_EQ(entries[6].second.back(), '\n');
  // One channel list for the whole classification, not one per record.
  EXPECT_EQ(svc_.Requests("/api/v1/channels").size(), 1u);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Export, EmptyArchiveGainsTheSummary) {
  serve({});
  const std::string out = dir_.path("out.zip");
  auto done = cryptoExport(ctx_, out, cfg_);
  ASSERT_TRUE(done) << done.error();
  auto entries = readZip(out);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, "encryption.json");
  auto summary = ParseGenericJSON(entries[0].second);
  EXPECT_EQ((*summary)["rejected_entries"], 0);
  EXPECT_EQ((*summary)["unavailable_historical_entries"], 0);
}

TEST_F(Export, RefusedArchivesLeaveNoOutput) {
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string want;
  };
  // "a..b" climbs no directory and is refused all the same, since the rule looks for two dots
  // anywhere in the name. "attachments/" becomes a real directory entry in makeZip, and the last
  // path has four parts where the accepted ones have three.
  const std::vector<Case> cases = {
      {"incomplete", {{"workspace.json", "{}"}, {"EXPORT_ERROR.txt", "boom"}},
       std::string(kExportIncomplete)},
      {"two dots", {{"attachments/blob_plain_1/a..b", "x"}}, std::string(kBadExportEntry)},
      {"leading slash", {{"/etc/passwd", "x"}}, std::string(kBadExportEntry)},
      {"backslash", {{"attachments\\blob_plain_1\\a", "x"}}, std::string(kBadExportEntry)},
      {"directory entry", {{"attachments/", ""}}, std::string(kBadAttachmentPath)},
      {"four parts", {{"attachments/blob_plain_1/a/b", "x"}}, std::string(kBadAttachmentPath)},
  };
  for (const auto& c : cases) {
    // A service per case keeps these downloads out of the fixture's log, which has to show a
    // single export request at the end of the test.
    FakeService svc;
    svc.Reply("GET", "/api/v1/channels", 200, "[]");
    const std::string zip = makeZip(dir_.path("service.zip"), c.entries);
    svc.Route("GET", "/api/v1/export", [zip](const httplib::Request&, httplib::Response& res) {
      res.set_content(zip, "application/zip");
    });
    client::Config cfg = cfg_;
    cfg.Server = svc.Origin();
    const std::string out = dir_.path("refused.zip");
    auto r = cryptoExport(ctx_, out, cfg);
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error(), c.want) << c.label;
    // Neither a partial output nor the download may survive a refusal, even one that comes after a
    // good entry, as in the "incomplete" case.
    EXPECT_FALSE(std::filesystem::exists(out)) << c.label;
    EXPECT_TRUE(leftovers().empty()) << c.label;
  }

  // An existing output is never touched; the export fails after the download.
  serve({{"workspace.json", "{}"}});
  const std::string existing = dir_.path("existing.zip");
  testing::WriteText(existing, "mine", 0644);
  auto r = cryptoExport(ctx_, existing, cfg_);
  ASSERT_FALSE(r);
  EXPECT_EQ(testing::ReadText(existing), "mine");
  // The single request shows that the existing path is noticed after the download and not before.
  // The temporary file has to be cleaned up on this route too.
  EXPECT_EQ(svc_.Requests("/api/v1/export").size(), 1u);
  EXPECT_TRUE(leftovers().empty());
}

// ---- backup and restore ----

class Backup : public ::testing::Test {
 protected:
  void SetUp() override {
    // This fixture has no fake service; backup and restore have to succeed from the files on disk
    // alone.
    a_.Server = b_.Server = "http://127.0.0.1:9";
    a_.Token = b_.Token = "vq_token";
    a_.CryptoPath = dir_.path("a.json.e2ee.json");
    b_.CryptoPath = dir_.path("b.json.e2ee.json");
    ASSERT_TRUE(newCrypto(ctx_, a_.CryptoPath, a_.Server, {}));
    ASSERT_TRUE(newCrypto(ctx_, b_.CryptoPath, b_.Server, {}));
    // Both devices of one MLS workspace under the same creator key.
    Bytes root;
    // This edit must run before the one on b_, because it copies out the root that b_ then takes
    // over. With different roots the restore would be refused as foreign.
    ASSERT_TRUE(edit(a_, [&](CryptoState& s) {
      s.Protocol = e2ee::kProtocolMLS;
      s.WorkspaceID = "ws_1";
      root = s.Root;
      for (int i = 0; i < 3; ++i) {
        e2ee::Envelope env;
        env.Kind = "message";
        env.WorkspaceID = "ws_1";
        env.SenderID = "ag_1";
        // The Key changes per entry, which keeps the three apart although they share a payload
        // hash.
        env.Key = "k" + std::to_string(i);
        env.PayloadHash = std::string(64, 'b');
        // The word "Quarterly" is the marker: it must not be found in the backup file, and a
        // search must find it after the restore.
        const std::string body = CanonicalJSON(
            JSON{{"attachments", JSON::array()}, {"metadata", JSON::object()},
                 {"text", "Quarterly note " + std::to_string(i)}});
        EXPECT_TRUE(archivePut(s, Bytes(32, static_cast<uint8_t>(i)), ToBytes(body), a_, env));
      }
    }));
    ASSERT_TRUE(edit(b_, [&](CryptoState& s) {
      s.Protocol = e2ee::kProtocolMLS;
      s.WorkspaceID = "ws_1";
      s.Root = root;
    }));
  }
  // Runs fn on the stored state through withCrypto, so the change is on disk for the next call. fn
  // cannot report an error, so a failed result comes from withCrypto itself.
  tl::expected<JSON, std::string> edit(const client::Config& cfg,
                                       const std::function<void(CryptoState&)>& fn) {
    return withCrypto(ctx_, cfg, [&](CryptoState& s) -> tl::expected<JSON, std::string> {
      fn(s);
      return JSON();
    });
  }
  // Reads the state file directly, so the tests see what was saved and not an object still in
  // memory. The history is opened after decoding because HistoryLog is one of the decoded fields.
  CryptoState load(const client::Config& cfg) {
    CryptoState s;
    EXPECT_TRUE(Decode(*ReadFileBounded(cfg.CryptoPath, 1 << 24), s));
    s.History.open(cfg.CryptoPath, s.HistoryLog);
    return s;
  }
  // The saved archive, or the saved search indexes, by archive identity.
  std::map<std::string, Bytes> archive(const client::Config& cfg, Bytes HistoryRecord::*part) {
    std::map<std::string, Bytes> out;
    auto records = load(cfg).History.records();
    EXPECT_TRUE(records) << records.error();
    for (const auto& [id, r] : records.value_or(std::map<std::string, HistoryRecord>{})) {
      if (!(r.*part).empty()) {
        out[id] = r.*part;
      }
    }
    return out;
  }

  CryptoDir dir_;
  client::Config a_, b_;
  ContextPtr ctx_ = Context::Background();
};

TEST_F(Backup, RestoresOnceAndRefusesWhatDoesNotBelong) {
  const std::string file = dir_.path("history.backup");
  auto made = backupHistory(ctx_, file, a_);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ((*made)["entries"], 3);
  EXPECT_EQ((*made)["path"], file);
  // The result names the key file because a restore takes the key by path, separately from the
  // backup.
  EXPECT_EQ((*made)["history_key_path"], a_.CryptoPath + ".history.key");
  EXPECT_EQ((*made)["next"], std::string(kBackupNext));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = testing::ReadText(file);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("Quarterly"), std::string::npos);

  // An existing path is never overwritten.
  auto again = backupHistory(ctx_, file, a_);
  ASSERT_FALSE(again);
  EXPECT_EQ(testing::ReadText(file), text);
  EXPECT_FALSE(backupHistory(ctx_, "", a_));

  const std::string oldKey = a_.CryptoPath + ".history.key";
  // Taken before the first refusal, and every refusal is held against it.
  const auto archiveBefore = archive(b_, &HistoryRecord::Archive);
  // Each refusal must give the expected error and leave b_'s stored archive as it was. The ASSERT
  // inside returns from the lambda only, so the remaining cases still run.
  auto refuse = [&](const std::string& label, const std::string& backup, const std::string& key,
                    std::string_view want) {
    auto r = restoreHistory(ctx_, backup, key, b_);
    ASSERT_FALSE(r) << label;
    EXPECT_EQ(r.error(), want) << label;
    EXPECT_EQ(archive(b_, &HistoryRecord::Archive), archiveBefore)
        << label << ": nothing may change";
  };
  // Wrong key: this device's own key opens nothing of the other device's archive.
  refuse("wrong key", file, b_.CryptoPath + ".history.key", kBackupAuthFailed);
  const std::string openKey = dir_.path("open.key");
  // The right key under mode 0644, so the permissions are the sole reason for the refusal.
  testing::WriteText(openKey, testing::ReadText(oldKey), 0644);
  refuse("key readable by others", file, openKey, kRecoveryKeyInsecure);
  const std::string shortKey = dir_.path("short.key");
  // Mode 0600 gets past the permission check, which leaves the length as the reason.
  testing::WriteText(shortKey, std::string(31, 'k'), 0600);
  refuse("key of 31 bytes", file, shortKey, kRecoveryKeyInvalid);
  // A key file that does not exist gives the same message as one with loose permissions.
  refuse("missing key", file, dir_.path("absent.key"), kRecoveryKeyInsecure);

  // Changes a single field of the good backup and writes it back in the same form, canonical text
  // plus a line feed. With the right key passed in each time, the changed field alone explains the
  // refusal.
  auto rewrite = [&](const std::string& name, const std::function<void(JSON&)>& fn) {
    JSON v = *ParseGenericJSON(text);
    fn(v);
    const std::string path = dir_.path(name);
    testing::WriteText(path, CanonicalJSON(v) + "\n", 0600);
    return path;
  };
  refuse("other workspace", rewrite("ws.backup", [](JSON& v) { v["workspace_id"] = "ws_2"; }),
         oldKey, kBackupForeign);
  refuse("other room", rewrite("room.backup", [](JSON& v) { v["room_id"] = "rm_mls_x"; }), oldKey,
         kBackupForeign);
  // 43 letters and one "=" are well-formed base64 for 32 bytes, so the root is refused for being
  // different and not for failing to decode.
  refuse("other creator",
         rewrite("root.backup", [](JSON& v) { v["root"] = std::string(43, 'A') + "="; }), oldKey,
         kBackupForeign);
  refuse("other version", rewrite("v.backup", [](JSON& v) { v["version"] = 1; }), oldKey,
         kBackupForeign);
  // The three good entries are still in the file; one bad identity refuses the whole backup, with
  // nothing restored in part.
  refuse("bad identity",
         rewrite("id.backup", [](JSON& v) { v["archive"]["msg_1:2"] = "AAAA"; }), oldKey,
         kBadEntryIdentity);

  // Size: exactly the limit is read (and then refused as not a backup); one byte more is not.
  const std::string big = dir_.path("big.backup");
  for (size_t size : {kMaxHistoryBackup, kMaxHistoryBackup + 1}) {
    {
      int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(fd, 0);
      // ftruncate sets the size without writing the bytes, so the file reaches the limit cheaply.
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
      ::close(fd);
    }
    refuse("size " + std::to_string(size), big, oldKey,
           size > kMaxHistoryBackup ? kBackupTooLarge : kBackupForeign);
  }
  std::filesystem::remove(big);

  auto restored = restoreHistory(ctx_, file, oldKey, b_);
  ASSERT_TRUE(restored) << restored.error();
  // Only the message archive comes over. The session state stays with the old device, and the
  // result says so.
  EXPECT_EQ(*restored, (JSON{{"restored_entries", 3}, {"session_state_restored", false}}));
  auto twice = restoreHistory(ctx_, file, oldKey, b_);
  ASSERT_TRUE(twice) << twice.error();
  // Entries already present are skipped and not counted, so repeating a restore does no harm.
  EXPECT_EQ((*twice)["restored_entries"], 0);

  // The restored entries open under the new device's own key and are searchable there.
  auto newKey = historyKey(b_);
  ASSERT_TRUE(newKey);
  const auto restoredArchive = archive(b_, &HistoryRecord::Archive);
  const auto restoredIndex = archive(b_, &HistoryRecord::Index);
  const auto oldArchive = archive(a_, &HistoryRecord::Archive);
  ASSERT_EQ(restoredArchive.size(), 3u);
  for (const auto& [id, sealed] : restoredArchive) {
    // Different bytes for the same identity show that each entry was opened with the old key and
    // sealed under the new one.
    EXPECT_NE(sealed, oldArchive.at(id)) << "sealed again, not copied";
    ASSERT_TRUE(restoredIndex.contains(id));
    // The query is in lower case and the text says "Quarterly", so the index has to match without
    // regard to case.
    EXPECT_TRUE(historyIndexMayMatch(restoredIndex.at(id), *newKey, "quarterly"));
  }
}

TEST_F(Backup, NeedsAnMLSWorkspace) {
  ASSERT_TRUE(edit(a_, [](CryptoState& s) { s.Protocol = e2ee::kProtocolAge; }));
  auto made = backupHistory(ctx_, dir_.path("x.backup"), a_);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), kBackupNeedsMLS);
  EXPECT_FALSE(std::filesystem::exists(dir_.path("x.backup")));
  // The backup path does not exist and the key path is empty, yet the error is about the protocol.
  // That check therefore comes before either file is looked at.
  auto restored = restoreHistory(ctx_, dir_.path("x.backup"), "", a_);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error(), kRestoreNeedsMLS);
}

}  // namespace
}  // namespace ostrel::clientcrypto
