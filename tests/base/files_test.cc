#include "base/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/exfat_stick.h"

namespace ostrel {
namespace {

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostrel-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

mode_t modeOf(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

using PrivateWrite = TempDir;

TEST_F(PrivateWrite, CreatesPrivateFileAndFoldersAndReplacesAtomically) {
  std::string path = dir_ + "/a/b/config.json";
  ASSERT_TRUE(WritePrivateFile(path, "one"));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir_ + "/a"), 0700u);
  EXPECT_EQ(modeOf(dir_ + "/a/b"), 0700u);
  ASSERT_TRUE(WritePrivateFile(path, "two", SyncDir::kYes));
  EXPECT_EQ(*ReadFileBounded(path, 100), "two");
  // No temporary file is left behind.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_ + "/a/b")) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(PrivateWrite, ReplacesAPlantedLinkInsteadOfWritingThroughIt) {
  std::string victim = dir_ + "/victim";
  ASSERT_TRUE(WritePrivateFile(victim, "untouched"));
  std::string path = dir_ + "/config.json";
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  ASSERT_TRUE(WritePrivateFile(path, "new"));
  EXPECT_EQ(*ReadFileBounded(victim, 100), "untouched");
  EXPECT_FALSE(std::filesystem::is_symlink(path));
}

TEST_F(PrivateWrite, ReadIsBoundedAndMissingFilesFail) {
  std::string path = dir_ + "/f";
  ASSERT_TRUE(WritePrivateFile(path, std::string(100, 'x')));
  EXPECT_TRUE(ReadFileBounded(path, 100));
  EXPECT_FALSE(ReadFileBounded(path, 99));
  EXPECT_FALSE(ReadFileBounded(dir_ + "/missing", 10));
  EXPECT_FALSE(WritePrivateFile(dir_ + "/f/inside", "x")) << "a file is not a folder";
}

using NewFile = TempDir;

// Names in a folder, sorted.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Starts writing a new file at `path` in a child that stops without committing or discarding,
// as a killed writer does; whether it got that far.
bool leaveDeadWriter(const std::string& path) {
  pid_t pid = fork();
  if (pid == 0) {
    NewPrivateFile file;
    if (!file.Create(path) || ::write(file.fd(), "{\"version\":", 11) != 11) {
      _exit(1);
    }
    _exit(0);  // no destructor runs
  }
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A new file appears complete and private under its name, never over an existing one, and
// leaves nothing else in the folder.
TEST_F(NewFile, AppearsWholeAndNeverReplacesAnything) {
  const std::string path = dir_ + "/out.backup";
  ASSERT_TRUE(WriteNewPrivateFile(path, "first\n"));
  EXPECT_EQ(*ReadFileBounded(path, 100), "first\n");
  EXPECT_EQ(modeOf(path), 0600u);
  auto again = WriteNewPrivateFile(path, "second\n");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "create " + path + ": File exists");
  EXPECT_EQ(*ReadFileBounded(path, 100), "first\n");
  const std::string planted = dir_ + "/planted";
  ASSERT_EQ(::symlink((dir_ + "/nowhere").c_str(), planted.c_str()), 0);
  EXPECT_FALSE(WriteNewPrivateFile(planted, "x")) << "a dangling link is an existing name";
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/nowhere"));
  EXPECT_FALSE(WriteNewPrivateFile(dir_ + "/missing/out", "x"));
  EXPECT_EQ(namesIn(dir_), (std::vector<std::string>{"out.backup", "planted"}));
}

// A file written in steps shows nothing under its name until it is committed, then the whole
// of it, private and without the unfinished mark; one discarded, or one whose name was taken
// meanwhile, leaves nothing of its own behind.
TEST_F(NewFile, WrittenInStepsAppearsOnlyWhenCommitted) {
  const std::string path = dir_ + "/export.zip";
  {
    NewPrivateFile file;
    ASSERT_TRUE(file.Create(path));
    ASSERT_EQ(::write(file.fd(), "PK", 2), 2);
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_EQ(namesIn(dir_).size(), 1u);
    EXPECT_TRUE(namesIn(dir_)[0].starts_with(PartialPrefix(path))) << namesIn(dir_)[0];
    ASSERT_EQ(::write(file.fd(), " whole", 6), 6);
    ASSERT_TRUE(file.Commit());
  }
  EXPECT_EQ(*ReadFileBounded(path, 100), "PK whole");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(namesIn(dir_), std::vector<std::string>{"export.zip"});

  const std::string other = dir_ + "/other.zip";
  {
    NewPrivateFile dropped;
    ASSERT_TRUE(dropped.Create(other));
    ASSERT_EQ(::write(dropped.fd(), "part", 4), 4);
  }
  NewPrivateFile raced;
  ASSERT_TRUE(raced.Create(other));
  ASSERT_EQ(::write(raced.fd(), "late", 4), 4);
  ::close(::open(other.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));  // someone else's, meanwhile
  auto committed = raced.Commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error(), "create " + other + ": File exists");
  EXPECT_EQ(*ReadFileBounded(other, 100), "");
  EXPECT_EQ(namesIn(dir_), (std::vector<std::string>{"export.zip", "other.zip"}));
}

// The next write to a target takes away only the temporaries its own writers left when they
// stopped midway (private regular files of this user, still marked unfinished, that no live
// writer holds locked) and leaves whatever else goes by such a name: a complete file kept under
// it, a hand-made file, a link, a FIFO (which it never waits on), another user's file.
TEST_F(NewFile, TakesAwayOnlyTheLeftoversOfDeadWriters) {
  const std::string path = dir_ + "/out.backup";
  auto plant = [&](const std::string& name, mode_t mode, std::string_view content = "part") {
    const std::string p = dir_ + "/" + name;
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0) << name;
    EXPECT_EQ(::write(fd, content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
    EXPECT_EQ(::fchmod(fd, mode), 0) << name;
    return fd;
  };
  const std::string prefix = PartialPrefix(path);
  ASSERT_TRUE(leaveDeadWriter(path));
  ASSERT_EQ(namesIn(dir_).size(), 1u);
  const int live = plant(prefix + "live01", S_ISVTX | 0600);
  ASSERT_EQ(::flock(live, LOCK_EX | LOCK_NB), 0);
  ::close(plant(prefix + "saved1", 0600, "{\"version\":2,\"workspace_id\":\"ws_1\"}\n"));
  ::close(plant(prefix + "handmd", 0600, "notes"));
  ::close(plant(prefix + "shared", S_ISVTX | 0644));
  ::close(plant(PartialPrefix(dir_ + "/other.backup") + "dead03", S_ISVTX | 0600));
  ::close(plant(prefix + "toolong7", S_ISVTX | 0600));
  ::close(plant("elsewhere", S_ISVTX | 0600));
  ASSERT_EQ(::symlink((dir_ + "/elsewhere").c_str(), (dir_ + "/" + prefix + "linked").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_ + "/" + prefix + "fifo12").c_str(), 0600), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    const int others = plant(prefix + "others", S_ISVTX | 0600);
    ASSERT_EQ(::fchown(others, 65534, 65534), 0);
    ASSERT_EQ(::fchmod(others, S_ISVTX | 0600), 0);  // chown clears it
    ::close(others);
  }

  ASSERT_TRUE(WriteNewPrivateFile(path, "whole\n"));
  std::vector<std::string> kept = {"elsewhere",
                                   "other.backup.partial-dead03",
                                   "out.backup",
                                   "out.backup.partial-fifo12",
                                   "out.backup.partial-handmd",
                                   "out.backup.partial-linked",
                                   "out.backup.partial-live01",
                                   "out.backup.partial-saved1",
                                   "out.backup.partial-shared",
                                   "out.backup.partial-toolong7"};
  if (root) {
    kept.insert(kept.begin() + 7, "out.backup.partial-others");
  }
  EXPECT_EQ(namesIn(dir_), kept);
  EXPECT_EQ(*ReadFileBounded(dir_ + "/elsewhere", 100), "part");
  ::close(live);
}

// A USB stick's file system (exFAT) takes no mode bit but the permission ones (the unfinished
// mark is refused) and no second name for a file. A new file is saved there all the same: whole,
// only under its name, never over anything there, and of several writers racing for one name
// exactly one wins. A writer stopped midway leaves its temporary, unmarked, which no later save
// takes for its own: it is the user's to remove.
TEST(NewFileOnAStick, SavesWholeOnlyUnderItsNameAndLeavesWhatItCannotTell) {
  testing::ExfatStick stick;
  if (!stick.available()) {
    GTEST_SKIP() << "no exFAT stick here: " << stick.why();
  }
  const std::string dir = stick.path() + "/backups";
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  const std::string path = dir + "/out.backup";
  ASSERT_TRUE(leaveDeadWriter(path));
  const auto leftover = namesIn(dir);
  ASSERT_EQ(leftover.size(), 1u);

  ASSERT_TRUE(WriteNewPrivateFile(path, "whole\n"));
  EXPECT_EQ(*ReadFileBounded(path, 100), "whole\n");
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"out.backup", leftover[0]}));
  auto again = WriteNewPrivateFile(path, "second\n");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "create " + path + ": File exists");
  EXPECT_EQ(*ReadFileBounded(path, 100), "whole\n");

  // Someone else's file under the name meanwhile: the commit leaves it and nothing of its own.
  const std::string other = dir + "/other.zip";
  {
    NewPrivateFile raced;
    ASSERT_TRUE(raced.Create(other));
    ASSERT_EQ(::write(raced.fd(), "late", 4), 4);
    ::close(::open(other.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
    auto committed = raced.Commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error(), "create " + other + ": File exists");
  }
  EXPECT_EQ(*ReadFileBounded(other, 100), "");
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"other.zip", "out.backup", leftover[0]}));

  // Writers racing for one name: one saves, each other one is told the name is taken.
  int status = 0;
  const std::string contested = dir + "/contested.zip";
  constexpr int kWriters = 6;
  std::vector<pid_t> writers;
  for (int i = 0; i < kWriters; ++i) {
    pid_t w = fork();
    if (w == 0) {
      auto saved = WriteNewPrivateFile(contested, "writer " + std::to_string(i));
      _exit(saved ? 0 : saved.error() == "create " + contested + ": File exists" ? 3 : 1);
    }
    writers.push_back(w);
  }
  std::string winner;
  int refused = 0;
  for (int i = 0; i < kWriters; ++i) {
    waitpid(writers[i], &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 0) {
      EXPECT_TRUE(winner.empty()) << "two writers saved " << contested;
      winner = "writer " + std::to_string(i);
    } else {
      EXPECT_EQ(WEXITSTATUS(status), 3);
      ++refused;
    }
  }
  EXPECT_EQ(refused, kWriters - 1);
  EXPECT_EQ(*ReadFileBounded(contested, 100), winner);
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"contested.zip", "other.zip", "out.backup",
                                                    leftover[0]}));
}

using LockFiles = TempDir;

TEST_F(LockFiles, SecondTakerIsBusyUntilReleaseAndTheFileStays) {
  std::string target = dir_ + "/state.json";
  LockFile first;
  ASSERT_EQ(first.TryLock(target), LockFile::Result::kAcquired);
  EXPECT_EQ(modeOf(target + ".lock"), 0600u);
  LockFile second;
  EXPECT_EQ(second.TryLock(target), LockFile::Result::kBusy);
  EXPECT_FALSE(second.Held());

  // Another process sees it busy too.
  pid_t pid = fork();
  if (pid == 0) {
    LockFile other;
    _exit(other.TryLock(target) == LockFile::Result::kBusy ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  first.Unlock();
  EXPECT_EQ(second.TryLock(target), LockFile::Result::kAcquired);
  EXPECT_TRUE(std::filesystem::exists(target + ".lock"));
  LockFile moved = std::move(second);
  EXPECT_TRUE(moved.Held());
  EXPECT_EQ(first.TryLock(target), LockFile::Result::kBusy);
}

}  // namespace
}  // namespace ostrel
