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

// Temporaries of the same target left by writers that died are removed by the next write; one
// a live writer holds locked, one of another target and one that is not private stay.
TEST_F(NewFile, TakesAwayOnlyTheLeftoversOfDeadWriters) {
  const std::string path = dir_ + "/out.backup";
  auto plant = [&](const std::string& name, mode_t mode) {
    const std::string p = dir_ + "/" + name;
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    EXPECT_GE(fd, 0) << name;
    EXPECT_EQ(::write(fd, "part", 4), 4);
    ::fchmod(fd, mode);
    return fd;
  };
  ::close(plant(PartialPrefix(path) + "dead01", 0600));
  ::close(plant(PartialPrefix(path) + "dead02", 0600));
  const int live = plant(PartialPrefix(path) + "live01", 0600);
  ASSERT_EQ(::flock(live, LOCK_EX | LOCK_NB), 0);
  ::close(plant(PartialPrefix(path) + "shared", 0644));
  ::close(plant(PartialPrefix(dir_ + "/other.backup") + "dead03", 0600));
  ::close(plant(PartialPrefix(path) + "toolong7", 0600));

  ASSERT_TRUE(WriteNewPrivateFile(path, "whole\n"));
  EXPECT_EQ(namesIn(dir_),
            (std::vector<std::string>{"other.backup.partial-dead03", "out.backup",
                                      "out.backup.partial-live01", "out.backup.partial-shared",
                                      "out.backup.partial-toolong7"}));
  ::close(live);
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
