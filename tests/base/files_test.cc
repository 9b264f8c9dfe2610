#include "base/files.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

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
