// The inbox state file on disk: lock, first save, upgrade, recovery, crashes and failed saves.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "base/record.h"
#include "inbox_fixture.h"

namespace ostrel::inbox::testing {
namespace {

// Checks how an inbox keeps its state file across closing, reopening, killed processes and failed
// saves. The tests open inboxes through the fixture, file events with ingest, then compare the
// bytes on disk with what snapshot reports in memory. An open inbox holds a lock on the file, so a
// test that reopens it first closes the earlier one or lets it leave its scope. The helper lists
// names in a folder that begin with ".inbox-", which shows whether a failed save left a temporary
// file behind.
std::vector<std::string> tempFiles(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(".inbox-", 0) == 0) {
      out.push_back(e.path().filename().string());
    }
  }
  return out;
}

TEST_F(InboxTest, SecondOpenerFailsAtOnceNamingTheFile) {
  auto first = mustOpen();
  ASSERT_TRUE(first);
  auto second = open();
  ASSERT_FALSE(second);
  const std::string busy = "inbox already in use or unavailable (" + statePath().string() +
                           "); stop the other consumer before restarting: lock " +
                           statePath().string() + ".lock: held by another ostrel process";
  EXPECT_EQ(second.error(), busy);
  // The lock must be free before the fork, or the child's own open would fail and it would report
  // '0'.
  first->close();

  // Another process holding it.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child takes the lock, reports the outcome as one byte and then sleeps still holding it. It
  // leaves only by the kill or by _exit, so it never runs on into the rest of the test.
  if (child == 0) {
    auto held = open();
    char c = held ? '1' : '0';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  // This read blocks until the child has finished opening. Without it the parent could reach its
  // own open first and take the lock itself.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');
  // The attempt is made while the child still holds the lock, but its result is checked only after
  // the child is killed and reaped, so a failed assertion leaves no process behind.
  auto refused = open();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), busy);
  // SIGKILL gives the child no chance to clean up, so this passes only if the lock ends with its
  // holder.
  EXPECT_TRUE(open()) << "free again once that process is gone";
}

TEST_F(InboxTest, NoStateFileBeforeTheFirstSave) {
  auto in = mustOpen();
  // Opening takes the lock and makes the folder, but the state file appears only with the first
  // accepted event.
  EXPECT_FALSE(fs::exists(statePath()));
  EXPECT_TRUE(fs::exists(statePath().string() + ".lock"));
  // Masking with perms::all leaves the nine read, write and execute bits: 0700 for the folder
  // here, 0600 for the state file below.
  EXPECT_EQ((fs::status(dir_).permissions() & fs::perms::all), fs::perms::owner_all);
  ASSERT_TRUE(in->ingest(true, Message(1)));
  EXPECT_TRUE(fs::exists(statePath()));
  EXPECT_EQ((fs::status(statePath()).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
}

// What came before the agent joined is history: a new inbox starts at the join point and files
// nothing at or below it. An inbox that already exists keeps its cursor and is not asked again.
TEST_F(InboxTest, ANewInboxStartsAtTheJoinPointAndAnOldOneKeepsItsCursor) {
  joined_ = joinPointAt(7);
  {
    auto in = mustOpen(Peers::kWorkspace, {});
    EXPECT_EQ(in->snapshot()->After, 7);
    EXPECT_FALSE(fs::exists(statePath())) << "learning the join point writes nothing";
    std::vector<Inbox::Intake> feed;
    // With the join point at 7, events 3 and 7 are dropped and only 8 is filed, so the count is 1
    // and the cursor moves from 7 to 8.
    for (int64_t seq : {3, 7, 8}) {
      feed.push_back({true, Message(seq)});
    }
    auto filed = in->ingestAll(std::move(feed));
    ASSERT_TRUE(filed) << filed.error();
    EXPECT_EQ(*filed, 1u);
    EXPECT_EQ(in->snapshot()->size(), 1u);
    EXPECT_TRUE(in->snapshot()->find(8).has_value());
    EXPECT_EQ(in->snapshot()->After, 8);
  }
  int asked = 0;
  // If reopening asked for the join point again, the counter would show it, and a cursor of 100
  // would stand out against the saved 8.
  joined_ = [&asked]() -> tl::expected<int64_t, std::string> {
    ++asked;
    return 100;
  };
  auto reopened = mustOpen(Peers::kWorkspace, {});
  EXPECT_EQ(reopened->snapshot()->After, 8);
  EXPECT_EQ(asked, 0);
}

TEST_F(InboxTest, ANewInboxWhoseJoinPointIsUnknownDoesNotOpen) {
  // The lookup's error text must come back from open unchanged, and no state file may be left that
  // would make the next attempt look like an existing inbox.
  joined_ = []() -> tl::expected<int64_t, std::string> {
    return tl::unexpected(std::string("HTTP 503"));
  };
  auto failed = open();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "HTTP 503");
  EXPECT_FALSE(fs::exists(statePath()));
  joined_ = joinPointAt(0);
  EXPECT_TRUE(open()) << "the lock was released";
}

TEST_F(InboxTest, VersionOneFileIsBackedUpOnceAndMigrated) {
  fs::create_directories(dir_);
  // The old layout has one pending event with its claim beside it, here event 5 after cursor 4.
  // Migration has to turn that pair into request 5 with the same token.
  std::string v1 = R"({"after":4,"pending":)" + Encode(Message(5)) +
                   R"(,"claim":{"worker_id":"w1","token":"claim_1"}})";
  WriteAll(statePath(), v1);
  auto in = mustOpen();
  ASSERT_TRUE(in);
  EXPECT_EQ(ReadAll(statePath().string() + ".v1.bak"), v1);
  const InboxRequest& r = request(*in, 5);
  EXPECT_EQ(r.Status, kNeedsRecovery) << "it was running in the process that wrote the file";
  EXPECT_EQ(r.Claim->Token, "claim_1");
  std::string saved = ReadAll(statePath());
  EXPECT_NE(saved.find(R"("version":2)"), std::string::npos);
  in->close();

  // An existing backup is never overwritten.
  WriteAll(statePath(), v1);
  // The state file is put back in the old layout, so this open has to migrate again while a backup
  // with different content is already there.
  WriteAll(statePath().string() + ".v1.bak", "older backup");
  ASSERT_TRUE(open());
  EXPECT_EQ(ReadAll(statePath().string() + ".v1.bak"), "older backup");
}

TEST_F(InboxTest, RunningRequestNeedsRecoveryAfterReopeningAndTheFileIsRewritten) {
  {
    auto in = mustOpen();
    // The scope ends with the claim neither released nor completed, so the file still says
    // "running" when the next open reads it.
    fileAndClaim(*in, 3);
    EXPECT_NE(ReadAll(statePath()).find(R"("status":"running")"), std::string::npos);
  }
  auto in = mustOpen();
  EXPECT_EQ(request(*in, 3).Status, kNeedsRecovery);
  EXPECT_TRUE(request(*in, 3).Claim) << "the worker keeps ownership";
  // Nothing was called on the reopened inbox that would save, so the new status on disk was
  // written by opening itself.
  EXPECT_NE(ReadAll(statePath()).find(R"("status":"needs_recovery")"), std::string::npos);
}

TEST_F(InboxTest, KilledWhileSavingLeavesTheOldOrTheNewState) {
  std::mt19937 rng(std::random_device{}());
  int64_t lastSeen = 0;
  for (int round = 0; round < 12; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Exit code 3 marks a failed open. The parent tells it from the kill with WIFSIGNALED, which
      // is false for a normal exit.
      auto in = open(Peers::kWorkspace, {});
      if (!in) {
        ::_exit(3);
      }
      // Each round goes on from the saved cursor and completes nothing, so the requests pile up
      // without gaps from 1.
      int64_t seq = (*in)->snapshot()->After;
      for (;;) {
        ++seq;
        (void)(*in)->ingest(true, Message(seq, "ag_" + std::to_string(seq % 5)));
      }
    }
    // The first save may come late on a loaded machine: kill only once there is a file.
    for (int i = 0; i < 1000 && ::access(statePath().c_str(), F_OK) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The extra 5 to 44 ms varies the moment of the kill, so the rounds interrupt saving at
    // different points.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 40));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child could not open the inbox";
    auto in = open(Peers::kWorkspace, {});
    ASSERT_TRUE(in) << in.error();
    int64_t after = (*in)->snapshot()->After;
    // A saved cursor may never fall back: what one round recovered is the least the next may find.
    EXPECT_GE(after, lastSeen);
    // Cursor and request must be saved together. After 37 events, for example, the cursor is 37
    // and 37 requests are held; a file with one but not the other breaks the equality.
    EXPECT_EQ(static_cast<int64_t>((*in)->snapshot()->size()), after)
        << "every saved cursor came with its request";
    lastSeen = after;
  }
  // Without this, rounds that saved nothing would pass as 0 equal to 0.
  EXPECT_GT(lastSeen, 0);
}

TEST_F(InboxTest, FailedSaveLeavesFileAndMemoryUnchanged) {
  auto in = mustOpen();
  ASSERT_TRUE(in->ingest(true, Message(1)));
  auto before = in->snapshot();
  // The state file turned into a folder that holds something: the rename cannot replace it.
  fs::remove(statePath());
  fs::create_directories(statePath());
  WriteAll(statePath() / "keep", "x");
  auto filed = in->ingest(true, Message(2));
  ASSERT_FALSE(filed);
  EXPECT_EQ(in->snapshot(), before);
  EXPECT_EQ(in->snapshot()->After, 1);
  EXPECT_TRUE(fs::is_directory(statePath()));
  EXPECT_EQ(ReadAll(statePath() / "keep"), "x");
  // The failed save must also remove the temporary file it wrote.
  EXPECT_TRUE(tempFiles(dir_).empty());
  // Later saves still fail the same way and a replay of the event is taken in once it works.
  fs::remove_all(statePath());
  // Event 2 counts as new only because the cursor stayed at 1. Had memory moved on despite the
  // failed save, the replay would be taken for a duplicate and give false.
  EXPECT_TRUE(in->ingest(true, Message(2)).value_or(false));
}

TEST_F(InboxTest, EveryFileHoldsTheGuardClaimAndNoProjection) {
  auto in = mustOpen();
  std::string token = fileAndClaim(*in, 1);
  ASSERT_TRUE(in->ingest(true, Message(2)));
  ASSERT_TRUE(in->snapshot()->Pending) << "the projection lives in memory";
  // The first pass reads the file while request 1 is claimed, the second after its release; the
  // guard claim must be there in both states.
  for (int step = 0; step < 2; ++step) {
    std::string text = ReadAll(statePath());
    EXPECT_NE(text.find(
                  R"("claim":{"worker_id":"controller-v2-required","token":"format-guard-not-a-claim"}})"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("\"pending\""), std::string::npos);
    // The parsed object is asked for a top-level "reply" member, which a plain text search could
    // confuse with the same word deeper in the file.
    auto generic = ParseGenericJSON(text);
    ASSERT_TRUE(generic);
    EXPECT_FALSE(generic->contains("reply"));
    if (step == 0) {
      ASSERT_TRUE(in->release(1, token));
    }
  }
}

TEST_F(InboxTest, DamagedFilesFailToOpenUntouchedAndReleaseTheLock) {
  fs::create_directories(dir_);
  // The four cases are an empty file, JSON cut short, a version that is not accepted and a cursor
  // of the wrong type.
  for (std::string bad : {std::string(), std::string("{\"after\":"),
                          std::string(R"({"version":3,"after":1})"),
                          std::string(R"({"after":"x"})")}) {
    SCOPED_TRACE(bad);
    WriteAll(statePath(), bad);
    auto in = open();
    ASSERT_FALSE(in);
    EXPECT_EQ(in.error().find("inbox already in use"), std::string::npos) << in.error();
    EXPECT_EQ(ReadAll(statePath()), bad);
    auto again = open();
    ASSERT_FALSE(again);
    // Had the first failure kept the lock, this second error would be the "already in use" text
    // instead of the same one.
    EXPECT_EQ(again.error(), in.error()) << "the lock was released";
  }
}

TEST_F(InboxTest, ServerTextNamesTheFileExactly) {
  std::string a = inboxStatePath(beside(), "https://ostrel.example", kAgent);
  // The trailing slash alone gives another file: the server text is not normalized before the name
  // is made from it.
  std::string b = inboxStatePath(beside(), "https://ostrel.example/", kAgent);
  std::string c = inboxStatePath(beside(), "https://ostrel.example", "ag_other");
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  std::string name = fs::path(a).filename().string();
  // The name is 6 + 24 + 5 = 35 characters long, whatever the length of the server text or agent
  // ID.
  EXPECT_EQ(name.size(), std::string("inbox-").size() + 24 + std::string(".json").size());
  EXPECT_EQ(name.rfind("inbox-", 0), 0u);
  EXPECT_EQ(fs::path(a).parent_path(), dir_);
}

TEST_F(InboxTest, OpeningChecksIdentityAndEncryption) {
  auto noAgent =
      Inbox::openInboxIdentity({kPeer}, beside(), Peers::kTrustedOnly, "", false, cfg_, joined_);
  ASSERT_FALSE(noAgent);
  EXPECT_EQ(noAgent.error(), "saved agent identity required");
  // A list of only blanks and commas yields no sender and is refused like an unset one.
  auto noSenders = Inbox::openInboxAt(" , ", beside(), Peers::kTrustedOnly, cfg_);
  ASSERT_FALSE(noSenders);
  EXPECT_EQ(noSenders.error(),
            "set OSTREL_ALLOW_SENDERS to trusted agent IDs (comma separated) before listening");
  client::Config encrypted = cfg_;
  // Only the crypto path differs from the working configuration, so the refusal comes from it.
  encrypted.CryptoPath = (dir_ / "config.json.e2ee.json").string();
  auto e = Inbox::openInboxIdentity({kPeer}, beside(), Peers::kTrustedOnly, kAgent, false,
                                    encrypted, joined_);
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().find("not supported by this build"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::inbox::testing
