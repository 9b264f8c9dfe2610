// The device's history beside its state file: what a state counts is what it reads, an
// operation writes its own records and a small state whatever the history's length, and a state
// file of the single-file layout is carried forward with everything it held.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/base64.h"
#include "base/files.h"
#include "clientcrypto/archive.h"
#include "clientcrypto/backup.h"
#include "clientcrypto/history_store.h"
#include "clientcrypto/service_fixture.h"
#include "clientcrypto/testing.h"
#include "e2ee/local_seal.h"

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

// Keys of `count` records that share one file, in the order they are written, and one key of
// another file.
struct Keys {
  std::vector<std::string> same;
  std::string other;
};
Keys keysOfOneFile(size_t count) {
  Keys k{{"msg_a:1"}, ""};
  const int n = historyFileOf(k.same[0]);
  for (int i = 0; k.same.size() < count || k.other.empty(); ++i) {
    const std::string key = "msg_" + std::to_string(i) + ":1";
    if (historyFileOf(key) == n && k.same.size() < count) {
      k.same.push_back(key);
    } else if (historyFileOf(key) != n && k.other.empty()) {
      k.other = key;
    }
  }
  std::sort(k.same.begin(), k.same.end());  // the order of their lines in the file
  return k;
}

// A file cut short, removed, readable by the group, or with one bad bit in a record takes away
// the records it held and no others: the store reads on, says which file and why, and (but for
// the exposed file, which it does not touch) goes on writing after what is left.
TEST_F(HistoryStoreTest, ADamagedFileTakesAwayOnlyItsOwnRecords) {
  const Keys keys = keysOfOneFile(3);
  struct Case {
    std::string label;
    std::function<void(const std::string& file)> damage;
    std::vector<bool> readable;  // of keys.same after the damage
    std::string reason;
    bool writable;
    int64_t lost;  // archive values the damage took
  };
  auto flipInIndex = [&](const std::string& file) {
    std::string text = testing::ReadText(file);
    const size_t line = text.find("{\"id\":\"" + keys.same[1] + "\"");
    const size_t index = text.find("\"index\":\"", line);
    ASSERT_NE(index, std::string::npos);
    text[index + 12] ^= 0x40;  // one bit of one base64 digit
    testing::WriteText(file, text, 0600);
  };
  const std::vector<Case> cases = {
      {"cut inside its last record",
       [](const std::string& file) {
         std::filesystem::resize_file(file, std::filesystem::file_size(file) - 10);
       },
       {true, true, false}, "is shorter than its state records", true, 1},
      {"removed", [](const std::string& file) { std::filesystem::remove(file); },
       {false, false, false}, "is missing", true, 3},
      {"readable by the group", [](const std::string& file) { ::chmod(file.c_str(), 0640); },
       {false, false, false}, "is not a private regular file; make it one (0600", false, 3},
      {"one bad bit in a search index", flipInIndex, {true, false, true},
       "holds 1 unreadable record", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string state = dir_.path(c.label + ".e2ee.json");
    HistoryStore store;
    std::map<std::string, int64_t> committed;
    store.open(state, committed);
    for (const auto& key : keys.same) {
      auto r = record(key, 1);
      r.Index = Bytes(256, 3);
      ASSERT_TRUE(store.put(r));
    }
    ASSERT_TRUE(store.put(record(keys.other, 2)));
    ASSERT_TRUE(store.flush(state, committed));
    const std::string file = store.pathOfKey(keys.same[0]);
    c.damage(file);

    // The state that counts the bytes counts the file's archive values beside them.
    HistoryStore damaged;
    damaged.open(state, committed, store.counted());
    auto other = damaged.get(keys.other);
    ASSERT_TRUE(other && *other) << (other ? "absent" : other.error());
    for (size_t i = 0; i < keys.same.size(); ++i) {
      auto got = damaged.get(keys.same[i]);
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->has_value(), c.readable[i]) << keys.same[i];
    }
    auto damage = damaged.damageOf(keys.same[0]);
    ASSERT_TRUE(damage);
    EXPECT_EQ(damage->File, file);
    EXPECT_NE(damage->Reason.find(file), std::string::npos) << damage->Reason;
    EXPECT_NE(damage->Reason.find(c.reason), std::string::npos) << damage->Reason;
    // The flush counted the file's values, so what went is known however it went.
    EXPECT_EQ(damage->Records, c.lost);
    EXPECT_TRUE(damage->Exact);
    EXPECT_FALSE(damaged.damageOf(keys.other));
    std::vector<HistoryDamage> listed;
    size_t read = 0;
    ASSERT_TRUE(damaged.forEach(
        [&](const HistoryRecord&) -> tl::expected<void, std::string> {
          ++read;
          return {};
        },
        &listed));
    EXPECT_EQ(read,
              1 + static_cast<size_t>(std::count(c.readable.begin(), c.readable.end(), true)));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].Reason, damage->Reason);

    // The next record of the file is written after what is left, and the loss stays in view.
    ASSERT_TRUE(damaged.put(record(keys.same[0], 7)));
    auto next = committed;
    auto flushed = damaged.flush(state, next);
    if (!c.writable) {
      ASSERT_FALSE(flushed);
      EXPECT_EQ(flushed.error(), damage->Reason);
      continue;
    }
    ASSERT_TRUE(flushed) << flushed.error();
    HistoryStore after;
    after.open(state, next, damaged.counted());
    for (size_t i = 0; i < keys.same.size(); ++i) {
      auto got = after.get(keys.same[i]);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->has_value(), i == 0 || c.readable[i]) << keys.same[i];
    }
    auto rewritten = after.get(keys.same[0]);
    ASSERT_TRUE(rewritten && *rewritten);
    EXPECT_EQ((*rewritten)->Archive, Bytes(48, 7));
    auto still = after.damageOf(keys.same[0]);
    ASSERT_TRUE(still) << "a lost record is not forgotten";
    EXPECT_NE(still->Reason.find(file), std::string::npos) << still->Reason;
    EXPECT_EQ(still->Records, c.lost) << "nor how many went";
    EXPECT_TRUE(still->Exact);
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

// A new file's folder entry goes to disk beside the file's bytes; when that fails, the store
// says so and counts nothing more, as it does for the file's own flush.
TEST_F(HistoryStoreTest, AFolderThatCannotBeFlushedStopsTheStore) {
  HistoryStore store;
  std::map<std::string, int64_t> committed;
  store.open(state_, committed);
  ASSERT_TRUE(store.put(record("msg_a:1", 1)));
  ASSERT_TRUE(store.flush(state_, committed, HistoryStore::Sync::kLater));
  ASSERT_TRUE(store.unsynced());
  std::filesystem::remove_all(state_ + ".history");
  auto synced = store.sync();
  ASSERT_FALSE(synced);
  EXPECT_NE(synced.error().find("flush directory"), std::string::npos) << synced.error();
  EXPECT_FALSE(store.unsynced());
  ASSERT_TRUE(store.put(record("msg_b:1", 2)));
  auto again = store.flush(state_, committed);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), synced.error());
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
  // How many of the messages first..last-1 the state finds archived, and how many consumed.
  JSON held(const CryptoState& s, int first, int last) {
    int found = 0, consumed = 0;
    for (int i = first; i < last; ++i) {
      const e2ee::Envelope env = envelope("k" + std::to_string(i));
      auto got = archiveGet(s, cfg_, env);
      found += got && got->found;
      auto was = capsuleConsumed(s, archiveID(env));
      consumed += was && *was;
    }
    return JSON{{"found", found}, {"consumed", consumed}};
  }
  // Stores one bad bit in the archive value of `id`: a record that reads but does not open.
  tl::expected<JSON, std::string> spoil(const std::string& id) {
    return with([&](CryptoState& s) -> tl::expected<JSON, std::string> {
      auto r = historyRecord(s, id);
      if (!r || r->Archive.empty()) {
        return tl::unexpected("no archive value under " + id);
      }
      r->Archive[20] ^= 0x10;
      return s.History.put(std::move(*r)).map([] { return JSON(); });
    });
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
  std::map<std::string, bool> consumed;
  for (const auto& [id, r] : *records) {
    s.LegacyArchive[id] = r.Archive;
    s.LegacySearchIndex[id] = r.Index;
    consumed[id] = r.Consumed;
  }
  s.LegacyConsumed = RawJSON{Encode(consumed)};
  s.Protocol = e2ee::kProtocolMLS;
  s.Outbox["old-send"] = RawJSON{R"({"digest":"d1","input":{"channel_id":"ch_1","text":""}})"};
  s.HistoryLog.clear();
  std::filesystem::remove_all(cfg_.CryptoPath + ".history");
  const std::string old = Encode(s);
  ASSERT_NE(old.find("\"history_archive\""), std::string::npos);
  ASSERT_TRUE(privateJSONWithReplacement(cfg_.CryptoPath, std::string_view(old), replacePrivate));

  auto loaded = with([&](CryptoState& st) -> tl::expected<JSON, std::string> {
    return held(st, 0, 3);
  });
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, (JSON{{"found", 3}, {"consumed", 3}}));

  const std::string now = testing::ReadText(cfg_.CryptoPath);
  for (const char* key : {"\"history_archive\"", "\"history_search_index\"", "\"outbox\""}) {
    EXPECT_EQ(now.find(key), std::string::npos) << key;
  }
  // What stands there now only tells earlier clients that this state is not theirs to load.
  EXPECT_NE(now.find("\"consumed_capsules\":" + std::string(kHistoryLayout)), std::string::npos);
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

// A backup opens every value it copies and leaves out, and names, the one that does not; a
// restore takes every entry that opens, counts the one that does not, and blames the recovery key
// only when no entry opens under it.
TEST_F(DeviceHistory, ABackupCarriesOnlyWhatOpensAndARestoreTakesEveryGoodEntry) {
  ASSERT_TRUE(archive(0, 12));
  const std::string bad = archiveID(envelope("k3"));
  ASSERT_TRUE(spoil(bad));
  // The history shows that one message as unreadable, naming its file.
  auto opened = with([&](CryptoState& s) -> tl::expected<JSON, std::string> {
    auto got = archiveGet(s, cfg_, envelope("k3"));
    if (!got) {
      return tl::unexpected(got.error());
    }
    return JSON{{"found", got->found}, {"unreadable", got->unreadable},
                {"file", s.History.pathOfKey(bad)}};
  });
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_FALSE((*opened)["found"].get<bool>());
  const std::string file = (*opened)["file"];
  EXPECT_EQ((*opened)["unreadable"], "local history archive authentication failed: the record of " +
                                         bad + " in " + file + " does not open");

  const std::string backup = dir_.path("history.backup");
  auto made = backupHistory(ctx_, backup, cfg_);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ((*made)["entries"], 11);
  EXPECT_EQ((*made)["unreadable_records"], 1);
  ASSERT_EQ((*made)["unreadable"].size(), 1u);
  EXPECT_EQ((*made)["unreadable"][0]["file"], file);
  EXPECT_NE((*made)["warning"].get<std::string>().find(file), std::string::npos);
  JSON carried = *ParseGenericJSON(testing::ReadText(backup));
  EXPECT_FALSE(carried["archive"].contains(bad));

  // One more value goes bad inside the backup itself.
  const std::string hurt = archiveID(envelope("k5"));
  std::string value = carried["archive"][hurt];
  value[10] = value[10] == 'A' ? 'B' : 'A';
  carried["archive"][hurt] = value;
  testing::WriteText(backup, CanonicalJSON(carried) + "\n", 0600);

  // A device of the same workspace that joined anew takes the ten good entries.
  client::Config joined = cfg_;
  joined.CryptoPath = dir_.path("joined.e2ee.json");
  auto root = with([](CryptoState& s) -> tl::expected<JSON, std::string> {
    return JSON(Base64Encode(s.Root, Base64::kStd));
  });
  ASSERT_TRUE(root);
  ASSERT_TRUE(newCrypto(ctx_, joined.CryptoPath, joined.Server,
                        *Base64Decode(root->get<std::string>(), Base64::kStd)));
  ASSERT_TRUE(withCrypto(ctx_, joined, [](CryptoState& s) -> tl::expected<JSON, std::string> {
    s.WorkspaceID = "ws_1";
    return JSON();
  }));
  auto wrongKey = restoreHistory(ctx_, backup, joined.CryptoPath + ".history.key", joined);
  ASSERT_FALSE(wrongKey);
  EXPECT_EQ(wrongKey.error(), kBackupAuthFailed);
  auto restored = restoreHistory(ctx_, backup, cfg_.CryptoPath + ".history.key", joined);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ((*restored)["restored_entries"], 10) << "none was taken by the refused restore";
  EXPECT_EQ((*restored)["unreadable_entries"], 1);
  EXPECT_NE((*restored)["warning"].get<std::string>().find("1 of the backup's 11 entries"),
            std::string::npos);
  auto found = withCrypto(ctx_, joined, [&](CryptoState& s) -> tl::expected<JSON, std::string> {
    int n = 0;
    for (int i = 0; i < 12; ++i) {
      auto got = archiveGet(s, joined, envelope("k" + std::to_string(i)));
      n += got && got->found;
    }
    return JSON(n);
  });
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, 10);
}

// A restore onto the same device replaces a value of its own that no longer opens (a flipped
// bit) with the backup's, counts it as restored and keeps every value that opens.
TEST_F(DeviceHistory, ARestoreOntoTheSameDeviceMendsAValueThatDoesNotOpen) {
  ASSERT_TRUE(archive(0, 6));
  const std::string backup = dir_.path("before.backup");
  auto made = backupHistory(ctx_, backup, cfg_);
  ASSERT_TRUE(made) << made.error();
  ASSERT_EQ((*made)["entries"], 6);
  const std::string bad = archiveID(envelope("k2"));
  ASSERT_TRUE(spoil(bad));
  auto readK2 = [&]() {
    return with([&](CryptoState& s) -> tl::expected<JSON, std::string> {
      auto got = archiveGet(s, cfg_, envelope("k2"));
      if (!got) {
        return tl::unexpected(got.error());
      }
      return JSON{{"found", got->found}, {"text", ToString(got->payload)}};
    });
  };
  auto before = readK2();
  ASSERT_TRUE(before) << before.error();
  ASSERT_FALSE((*before)["found"].get<bool>());

  auto restored = restoreHistory(ctx_, backup, "", cfg_);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(*restored, (JSON{{"restored_entries", 1}, {"session_state_restored", false}}));
  auto after = readK2();
  ASSERT_TRUE(after) << after.error();
  EXPECT_TRUE((*after)["found"].get<bool>());
  EXPECT_NE((*after)["text"].get<std::string>().find("report number 2"), std::string::npos);
  auto searched = with([&](CryptoState& s) -> tl::expected<JSON, std::string> {
    auto index = searchIndexOf(s, bad);
    auto key = historyKey(cfg_);
    return JSON(index && *index && key && historyIndexMayMatch(**index, *key, "number 2"));
  });
  ASSERT_TRUE(searched);
  EXPECT_TRUE(searched->get<bool>()) << "the mended message is searchable again";
  auto twice = restoreHistory(ctx_, backup, "", cfg_);
  ASSERT_TRUE(twice) << twice.error();
  EXPECT_EQ((*twice)["restored_entries"], 0) << "a value that opens is kept";
}

// What a backup says it left out: a removed file's archived messages by count, and each bad
// record by name, two in one file as two entries. A state whose files were never counted (as
// an earlier client writes it back) still says how many bytes went, not that nothing did.
TEST_F(DeviceHistory, ABackupCountsWhatDamageTookAndNamesEachBadRecord) {
  // Messages by history file, until one file holds two and another file two as well.
  std::map<int, std::vector<int>> byFile;
  int removedFile = -1, badFile = -1, n = 0;
  for (; badFile < 0; ++n) {
    auto& in = byFile[historyFileOf(archiveID(envelope("k" + std::to_string(n))))];
    in.push_back(n);
    if (in.size() == 2) {
      const int file = historyFileOf(archiveID(envelope("k" + std::to_string(n))));
      (removedFile < 0 ? removedFile : badFile) = file;
    }
  }
  ASSERT_TRUE(archive(0, n));
  const std::vector<int>& removed = byFile[removedFile];
  const std::string opensNot = archiveID(envelope("k" + std::to_string(byFile[badFile][0])));
  const std::string decodesNot = archiveID(envelope("k" + std::to_string(byFile[badFile][1])));
  std::string removedPath, badPath;
  ASSERT_TRUE(spoil(opensNot));
  ASSERT_TRUE(with([&](CryptoState& s) -> tl::expected<JSON, std::string> {
    removedPath = s.History.pathOfKey(archiveID(envelope("k" + std::to_string(removed[0]))));
    badPath = s.History.pathOfKey(opensNot);
    return JSON();
  }));
  // The other's line no longer decodes: one base64 digit of its value becomes a stray byte.
  std::string text = testing::ReadText(badPath);
  const size_t line = text.find("{\"id\":\"" + decodesNot + "\"");
  ASSERT_NE(line, std::string::npos);
  text[text.find("\"archive\":\"", line) + 15] = '!';
  testing::WriteText(badPath, text, 0600);
  const auto removedBytes = static_cast<int64_t>(std::filesystem::file_size(removedPath));
  std::filesystem::remove(removedPath);

  const int64_t lost = static_cast<int64_t>(removed.size()) + 2;
  auto made = backupHistory(ctx_, dir_.path("counted.backup"), cfg_);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ((*made)["entries"], n - lost);
  EXPECT_EQ((*made)["unreadable_records"], lost);
  std::map<std::string, JSON> entries;  // by record, "" for the removed file
  for (const auto& e : (*made)["unreadable"]) {
    entries[e.value("record", "")] = e;
  }
  ASSERT_EQ(entries.size(), 3u) << (*made)["unreadable"].dump();
  EXPECT_EQ(entries[""]["file"], removedPath);
  EXPECT_EQ(entries[""]["records"], removed.size());
  EXPECT_FALSE(entries[""].contains("lost_bytes"));
  for (const auto& id : {opensNot, decodesNot}) {
    EXPECT_EQ(entries[id]["file"], badPath) << id;
    EXPECT_EQ(entries[id]["records"], 1) << id;
    EXPECT_NE(entries[id]["reason"].get<std::string>().find(id), std::string::npos) << id;
  }
  EXPECT_TRUE((*made)["warning"].get<std::string>().starts_with(
      "the backup leaves out " + std::to_string(lost) + " records it could not read: "))
      << (*made)["warning"];

  // The same damage under a state that never counted its files.
  JSON state = *ParseGenericJSON(testing::ReadText(cfg_.CryptoPath));
  ASSERT_TRUE(state.contains("history_records"));
  state.erase("history_records");
  ASSERT_TRUE(privateJSONWithReplacement(cfg_.CryptoPath, std::string_view(CanonicalJSON(state)),
                                         replacePrivate));
  auto uncounted = backupHistory(ctx_, dir_.path("uncounted.backup"), cfg_);
  ASSERT_TRUE(uncounted) << uncounted.error();
  EXPECT_EQ((*uncounted)["unreadable_records"], 2);
  JSON file;
  for (const auto& e : (*uncounted)["unreadable"]) {
    if (!e.contains("record")) {
      file = e;
    }
  }
  EXPECT_EQ(file["file"], removedPath);
  EXPECT_EQ(file["lost_bytes"], removedBytes);
  EXPECT_NE(file["reason"].get<std::string>().find("how many records they held is not recorded"),
            std::string::npos)
      << file["reason"];
  EXPECT_NE((*uncounted)["warning"].get<std::string>().find(
                "and whatever " + std::to_string(removedBytes) + " lost bytes of history held"),
            std::string::npos)
      << (*uncounted)["warning"];
}

// After a repair a backup counts only what the history still lacks. A removed file's values, a
// first line that no longer decodes (its key unknown, or still readable at its start): a
// restore of this device's backup made before takes each back, and the next backups leave
// nothing out and count the file's values as it holds them. A backup that held only one of a
// removed file's two values leaves the other counted.
TEST_F(DeviceHistory, ARestoreOfItsOwnBackupTakesBackWhatDamageCounted) {
  // Four history files that hold two messages each.
  std::map<int, std::vector<int>> byFile;
  const int n = 80;
  for (int i = 0; i < n; ++i) {
    byFile[historyFileOf(archiveID(envelope("k" + std::to_string(i))))].push_back(i);
  }
  std::vector<int> pairs;
  for (const auto& [file, in] : byFile) {
    if (in.size() == 2 && pairs.size() < 4) {
      pairs.push_back(file);
    }
  }
  ASSERT_EQ(pairs.size(), 4u);
  ASSERT_TRUE(archive(0, n));
  const std::string before = dir_.path("before.backup");
  auto made = backupHistory(ctx_, before, cfg_);
  ASSERT_TRUE(made) << made.error();
  ASSERT_EQ((*made)["entries"], n);
  ASSERT_FALSE(made->contains("unreadable"));
  const std::string dir = cfg_.CryptoPath + ".history/";
  auto fileOf = [&](int file) { return dir + historyFileName(file) + ".log"; };
  // The first line of a file, spoilt by `fn`.
  auto spoilFirstLine = [](const std::function<void(std::string&)>& fn) {
    return [fn](const std::string& path) {
      std::string text = testing::ReadText(path);
      fn(text);
      testing::WriteText(path, text, 0600);
    };
  };
  struct Case {
    std::string label;
    int file;
    std::function<void(const std::string& path)> damage;
    int64_t lost;          // what the backup after the damage leaves out
    int64_t restored;      // what the restore takes back
    int64_t stillMissing;  // what the backups after the restore leave out
    bool partialBackup = false;
  };
  const std::vector<Case> cases = {
      {"removed", pairs[0], [](const std::string& path) { std::filesystem::remove(path); }, 2, 2,
       0},
      {"first line without its key", pairs[1],
       spoilFirstLine([](std::string& text) { text[2] = '!'; }), 1, 1, 0},
      {"first line with its key", pairs[2],
       spoilFirstLine([](std::string& text) { text[text.find("\"archive\":\"") + 15] = '!'; }),
       1, 1, 0},
      {"removed, one value in the backup", pairs[3],
       [](const std::string& path) { std::filesystem::remove(path); }, 2, 1, 1, true},
  };
  int64_t entries = n;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string backup = before;
    if (c.partialBackup) {
      JSON carried = *ParseGenericJSON(testing::ReadText(before));
      carried["archive"].erase(archiveID(envelope("k" + std::to_string(byFile[c.file][0]))));
      backup = dir_.path("older.backup");
      testing::WriteText(backup, CanonicalJSON(carried) + "\n", 0600);
    }
    c.damage(fileOf(c.file));
    auto damaged = backupHistory(ctx_, dir_.path(c.label + ".damaged.backup"), cfg_);
    ASSERT_TRUE(damaged) << damaged.error();
    EXPECT_EQ((*damaged)["unreadable_records"], c.lost) << damaged->dump();

    auto restored = restoreHistory(ctx_, backup, "", cfg_);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ((*restored)["restored_entries"], c.restored);
    // Twice: the count that the first backup after the restore saves must hold for the next.
    for (const std::string round : {"first", "second"}) {
      SCOPED_TRACE(round);
      auto after = backupHistory(ctx_, dir_.path(c.label + "." + round + ".backup"), cfg_);
      ASSERT_TRUE(after) << after.error();
      EXPECT_EQ((*after)["entries"], entries - c.stillMissing);
      if (c.stillMissing == 0) {
        EXPECT_FALSE(after->contains("unreadable")) << after->dump();
        EXPECT_FALSE(after->contains("warning")) << after->dump();
      } else {
        EXPECT_EQ((*after)["unreadable_records"], c.stillMissing) << after->dump();
      }
    }
    JSON state = *ParseGenericJSON(testing::ReadText(cfg_.CryptoPath));
    EXPECT_EQ(state["history_records"][historyFileName(c.file)], 2 - c.stillMissing)
        << "the file's values as it holds them";
  }
  // A new message in a mended file counts once more, and nothing else.
  const int extra = [&] {
    for (int i = n;; ++i) {
      if (historyFileOf(archiveID(envelope("k" + std::to_string(i)))) == pairs[1]) {
        return i;
      }
    }
  }();
  ASSERT_TRUE(archive(extra, extra + 1));
  auto last = backupHistory(ctx_, dir_.path("last.backup"), cfg_);
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ((*last)["entries"], n + 1 - 1);
  EXPECT_EQ((*last)["unreadable_records"], 1) << last->dump();
  JSON state = *ParseGenericJSON(testing::ReadText(cfg_.CryptoPath));
  EXPECT_EQ(state["history_records"][historyFileName(pairs[1])], 3);
}

// What an earlier client makes of a state of this layout: it refuses it, because the consumed
// capsules are not the object it reads. A state it rewrote anyway (one written before that
// mark, without history_log, with what it archived itself inside) gets its whole history back:
// nothing is cut, and only the capsules the earlier client consumed stay marked.
TEST_F(DeviceHistory, AStateAnEarlierClientRewroteGetsItsHistoryBack) {
  ASSERT_TRUE(archive(0, 30));
  const std::string text = testing::ReadText(cfg_.CryptoPath);
  struct EarlierHistory {
    std::map<std::string, Bytes> Archive;
    std::map<std::string, Bytes> Index;
    std::map<std::string, bool> Consumed;
    static constexpr auto Fields() {
      return std::tuple{Field(&EarlierHistory::Archive, "history_archive", Omit::kEmpty),
                        Field(&EarlierHistory::Index, "history_search_index", Omit::kEmpty),
                        Field(&EarlierHistory::Consumed, "consumed_capsules", Omit::kEmpty)};
    }
  };
  EarlierHistory earlier;
  EXPECT_FALSE(Decode(text, earlier)) << "an earlier client must refuse this state";

  // The earlier client's own message, archived in the state as it kept them.
  JSON rewritten = *ParseGenericJSON(text);
  rewritten.erase("history_log");
  rewritten.erase("consumed_capsules");
  const e2ee::Envelope own = envelope("k-earlier");
  auto history = historyKey(cfg_);
  ASSERT_TRUE(history);
  CryptoState workspace;
  workspace.WorkspaceID = "ws_1";
  auto sealed = e2ee::SealLocal(*history, e2ee::View(Encode(ArchiveEntry{Bytes(32, 9), {}})),
                                e2ee::View(archiveAAD(workspace, archiveID(own))));
  ASSERT_TRUE(sealed);
  rewritten["history_archive"] = {{archiveID(own), Base64Encode(*sealed, Base64::kStd)}};
  rewritten["consumed_capsules"] = {{archiveID(own), true}};
  const std::string earlierText = CanonicalJSON(rewritten);
  ASSERT_TRUE(privateJSONWithReplacement(cfg_.CryptoPath, std::string_view(earlierText),
                                         replacePrivate));
  const auto sizes = fileSizes(cfg_.CryptoPath + ".history");

  auto count = [&]() {
    return with([&](CryptoState& s) -> tl::expected<JSON, std::string> {
      JSON out = held(s, 0, 30);
      auto mine = archiveGet(s, cfg_, own);
      auto marked = capsuleConsumed(s, archiveID(own));
      out["own"] = mine && mine->found;
      out["own_consumed"] = marked && *marked;
      return out;
    });
  };
  const JSON expected{{"found", 30}, {"consumed", 0}, {"own", true}, {"own_consumed", true}};
  auto first = count();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, expected);
  for (const auto& [name, size] : fileSizes(cfg_.CryptoPath + ".history")) {
    EXPECT_GE(size, sizes.count(name) ? sizes.at(name) : 0) << name << " was cut";
  }
  const std::string now = testing::ReadText(cfg_.CryptoPath);
  EXPECT_NE(now.find("\"history_log\""), std::string::npos);
  CryptoState reread;
  ASSERT_TRUE(Decode(now, reread));
  EXPECT_EQ(reread.LegacyConsumed.text, kHistoryLayout) << "the mark reads back as written";
  auto again = count();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, expected);
}

}  // namespace
}  // namespace ostrel::clientcrypto
