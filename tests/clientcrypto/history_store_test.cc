// The device's history beside its state file: what a state counts is what it reads, an
// operation writes its own records and a small state whatever the history's length, and a state
// file of the single-file layout is carried forward with everything it held.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/files.h"
#include "clientcrypto/archive.h"
#include "clientcrypto/backup.h"
#include "clientcrypto/history_store.h"
#include "clientcrypto/service_fixture.h"
#include "clientcrypto/testing.h"

namespace ostrel::clientcrypto {
namespace {

HistoryRecord record(const std::string& id, uint8_t fill) {
  HistoryRecord r;
  r.ID = id;
  r.Archive = Bytes(48, fill);
  return r;
}

// Sizes of the store's files by name.
std::map<std::string, uintmax_t> fileSizes(const std::string& dir) {
  std::map<std::string, uintmax_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out[e.path().filename().string()] = e.file_size();
  }
  return out;
}

class HistoryStoreTest : public ::testing::Test {
 protected:
  testing::CryptoDir dir_;
  const std::string state_ = dir_.path("config.json.e2ee.json");
};

TEST_F(HistoryStoreTest, ReadsWhatTheStateCountsAndCutsOffTheRest) {
  HistoryStore store;
  std::map<std::string, int64_t> committed;
  store.open(state_, committed);
  ASSERT_TRUE(store.put(record("msg_a:1", 1)));
  ASSERT_TRUE(store.put(record("msg_b:2", 2)));
  ASSERT_TRUE(store.flush(state_, committed));
  const auto counted = committed;

  // A later version of a, and c, are appended but their state is never written (a crash, or
  // an older copy of the state file put back).
  auto later = record("msg_a:1", 9);
  later.Consumed = true;
  ASSERT_TRUE(store.put(later));
  ASSERT_TRUE(store.put(record("msg_c:3", 3)));
  std::map<std::string, int64_t> lost;
  ASSERT_TRUE(store.flush(state_, lost));
  ASSERT_NE(lost, counted);

  HistoryStore reopened;
  reopened.open(state_, counted);
  auto a = reopened.get("msg_a:1");
  ASSERT_TRUE(a && *a) << (a ? "absent" : a.error());
  EXPECT_EQ((*a)->Archive, Bytes(48, 1));
  EXPECT_FALSE((*a)->Consumed);
  auto c = reopened.get("msg_c:3");
  ASSERT_TRUE(c);
  EXPECT_FALSE(*c) << "a record its state never counted";
  auto all = reopened.records();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);

  // The next append to a file first cuts off what the state does not count.
  const std::string fileOfA = state_ + ".history/" + historyFileName(historyFileOf("msg_a:1")) +
                              ".log";
  ASSERT_TRUE(reopened.put(record("msg_a:1", 5)));
  std::map<std::string, int64_t> next = counted;
  ASSERT_TRUE(reopened.flush(state_, next));
  const auto name = historyFileName(historyFileOf("msg_a:1"));
  EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(fileOfA)), next[name]);
  HistoryStore again;
  again.open(state_, next);
  a = again.get("msg_a:1");
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->Archive, Bytes(48, 5)) << "the last record of a key wins";
}

TEST_F(HistoryStoreTest, RefusesADamagedOrExposedFile) {
  HistoryStore store;
  std::map<std::string, int64_t> committed;
  store.open(state_, committed);
  ASSERT_TRUE(store.put(record("msg_a:1", 1)));
  ASSERT_TRUE(store.flush(state_, committed));
  const std::string name = historyFileName(historyFileOf("msg_a:1"));
  const std::string file = state_ + ".history/" + name + ".log";

  struct Case {
    std::string label;
    std::function<void(std::map<std::string, int64_t>&)> damage;
  };
  const std::vector<Case> cases = {
      {"counted past its end", [&](auto& c) { c[name] += 10; }},
      {"readable by the group", [&](auto&) { ::chmod(file.c_str(), 0640); }},
      {"missing", [&](auto&) { std::filesystem::remove(file); }},
  };
  for (const auto& c : cases) {
    auto counted = committed;
    c.damage(counted);
    HistoryStore damaged;
    damaged.open(state_, counted);
    auto got = damaged.get("msg_a:1");
    ASSERT_FALSE(got) << c.label;
    EXPECT_NE(got.error().find("local encryption history is damaged"), std::string::npos)
        << c.label << ": " << got.error();
    ::chmod(file.c_str(), 0600);
  }
}

TEST_F(HistoryStoreTest, AStateWithAHistorySavesOnlyBesideItsOwnFile) {
  HistoryStore store;
  std::map<std::string, int64_t> committed;
  store.open(state_, committed);
  ASSERT_TRUE(store.put(record("msg_a:1", 1)));
  auto elsewhere = store.flush(dir_.path("other.e2ee.json"), committed);
  ASSERT_FALSE(elsewhere);
  EXPECT_FALSE(std::filesystem::exists(dir_.path("other.e2ee.json.history")));
}

class DeviceHistory : public testing::ServicedDevice {
 protected:
  tl::expected<JSON, std::string> with(const CryptoOp<JSON>& op) {
    return withCrypto(ctx_, cfg_, op);
  }
  // An envelope of this device's workspace under `key`.
  static e2ee::Envelope envelope(const std::string& key) {
    e2ee::Envelope env;
    env.Kind = "message";
    env.WorkspaceID = "ws_1";
    env.SenderID = "ag_1";
    env.Key = key;
    env.PayloadHash = Hash(key);
    return env;
  }
  static Bytes payload(const std::string& text) {
    return ToBytes(Encode(EncryptedBody{text, RawJSON{"{}"}, {}}));
  }
  // Archives (with text) and marks consumed the messages first..last-1, as sending them does.
  tl::expected<JSON, std::string> archive(int first, int last) {
    return with([&](CryptoState& s) -> tl::expected<JSON, std::string> {
      s.WorkspaceID = "ws_1";
      for (int i = first; i < last; ++i) {
        const e2ee::Envelope env = envelope("k" + std::to_string(i));
        if (auto ok = archivePut(s, Bytes(32, 7), payload("report number " + std::to_string(i)),
                                 cfg_, env);
            !ok) {
          return tl::unexpected(ok.error());
        }
        if (auto ok = markConsumed(s, archiveID(env)); !ok) {
          return tl::unexpected(ok.error());
        }
      }
      return JSON();
    });
  }
};

// One more archived message writes its own record into one file and a state whose size does not
// depend on how many messages came before.
TEST_F(DeviceHistory, AnOperationWritesItsOwnRecordsAndASmallState) {
  ASSERT_TRUE(archive(0, 10));
  const uintmax_t small = std::filesystem::file_size(cfg_.CryptoPath);
  ASSERT_TRUE(archive(10, 2000));
  const uintmax_t large = std::filesystem::file_size(cfg_.CryptoPath);
  // What differs is only the count of committed bytes per file, once for each of 256 files.
  EXPECT_LT(large, small + 256 * 20);

  const std::string dir = cfg_.CryptoPath + ".history";
  const auto before = fileSizes(dir);
  uintmax_t total = 0;
  for (const auto& [name, size] : before) {
    total += size;
  }
  EXPECT_GT(total, uintmax_t{2000} * 256) << "each message keeps its key and index";
  ASSERT_TRUE(archive(2000, 2001));
  const auto after = fileSizes(dir);
  int changed = 0;
  for (const auto& [name, size] : after) {
    if (before.at(name) != size) {
      ++changed;
      EXPECT_LT(size - before.at(name), 2048u) << name;
    }
  }
  EXPECT_EQ(changed, 1) << "one message, one file";
  EXPECT_LE(std::filesystem::file_size(cfg_.CryptoPath), large + 20);

  // Every message is still there to read and to search.
  auto read = with([&](CryptoState& s) -> tl::expected<JSON, std::string> {
    auto history = historyKey(cfg_);
    int found = 0, matched = 0;
    for (int i = 0; i <= 2000; i += 50) {
      const e2ee::Envelope env = envelope("k" + std::to_string(i));
      auto got = archiveGet(s, cfg_, env);
      auto index = searchIndexOf(s, archiveID(env));
      found += got && got->found && ToString(got->payload).find("report number") !=
                                        std::string::npos;
      matched += index && *index &&
                 historyIndexMayMatch(**index, *history, "number " + std::to_string(i));
    }
    return JSON{{"found", found}, {"matched", matched}};
  });
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, (JSON{{"found", 41}, {"matched", 41}}));
}

// A state file of the single-file layout, with its archive, search index, consumed capsules and
// outbox inside, loads; the first operation moves them beside it and the state file no longer
// holds them. Backup still finds every archived message.
TEST_F(DeviceHistory, AStateOfTheSingleFileLayoutIsCarriedForward) {
  ASSERT_TRUE(archive(0, 3));
  // Rewrite the state as the single-file layout wrote it.
  CryptoState s;
  ASSERT_TRUE(Decode(*ReadFileBounded(cfg_.CryptoPath, 1 << 20), s));
  s.History.open(cfg_.CryptoPath, s.HistoryLog);
  auto records = s.History.records();
  ASSERT_TRUE(records);
  for (const auto& [id, r] : *records) {
    s.LegacyArchive[id] = r.Archive;
    s.LegacySearchIndex[id] = r.Index;
    s.LegacyConsumed[id] = r.Consumed;
  }
  s.Protocol = e2ee::kProtocolMLS;
  s.Outbox["old-send"] = RawJSON{R"({"digest":"d1","input":{"channel_id":"ch_1","text":""}})"};
  s.HistoryLog.clear();
  std::filesystem::remove_all(cfg_.CryptoPath + ".history");
  const std::string old = Encode(s);
  ASSERT_NE(old.find("\"history_archive\""), std::string::npos);
  ASSERT_TRUE(privateJSONWithReplacement(cfg_.CryptoPath, std::string_view(old), replacePrivate));

  auto loaded = with([&](CryptoState& st) -> tl::expected<JSON, std::string> {
    int found = 0, consumed = 0;
    for (int i = 0; i < 3; ++i) {
      const e2ee::Envelope env = envelope("k" + std::to_string(i));
      auto got = archiveGet(st, cfg_, env);
      found += got && got->found;
      auto was = capsuleConsumed(st, archiveID(env));
      consumed += was && *was;
    }
    return JSON{{"found", found}, {"consumed", consumed}};
  });
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, (JSON{{"found", 3}, {"consumed", 3}}));

  const std::string now = testing::ReadText(cfg_.CryptoPath);
  for (const char* key : {"\"history_archive\"", "\"history_search_index\"",
                          "\"consumed_capsules\"", "\"outbox\""}) {
    EXPECT_EQ(now.find(key), std::string::npos) << key;
  }
  EXPECT_NE(now.find("\"history_log\""), std::string::npos);
  EXPECT_LT(now.size(), old.size());
  CryptoState after;
  ASSERT_TRUE(Decode(now, after));
  after.History.open(cfg_.CryptoPath, after.HistoryLog);
  auto sent = after.History.get(sentKey("old-send"));
  ASSERT_TRUE(sent && *sent && (*sent)->Sent);
  EXPECT_EQ((*sent)->Sent->Saved.text, R"({"digest":"d1","input":{"channel_id":"ch_1","text":""}})")
      << "the entry is kept whole for a retry";

  const std::string backup = dir_.path("carried.backup");
  auto made = backupHistory(ctx_, backup, cfg_);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ((*made)["entries"], 3);
}

}  // namespace
}  // namespace ostrel::clientcrypto
