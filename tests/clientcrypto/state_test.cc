// The crypto state file on disk: creation, the checks of every locked load, the lock across
// processes, and the clean-up of temporary files an interrupted write left behind.
#include "clientcrypto/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/ids.h"
#include "clientcrypto/testing.h"

namespace ostrel::clientcrypto {
namespace {

namespace fs = std::filesystem;
using testing::CryptoDir;
using testing::ReadText;
using testing::WriteText;

// The inode serves as a rewrite detector. A state write puts a new file in the place of the old
// one, so the number changes with a write and stays the same when nothing was written.
struct StatInfo {
  ino_t inode = 0;
  mode_t mode = 0;
};

// Uses lstat, so a symbolic link reports its own bits and not those of its target. A failed call
// leaves the zeroed struct, so a missing file shows as mode 0 and fails a comparison with 0600.
StatInfo lstatOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  // The mask drops the file type bits, so the result compares directly with octal permissions such
  // as 0600.
  return {st.st_ino, st.st_mode & 07777};
}

// The default server must stay the same text as the one the tests give to newCrypto, because a
// load refuses a state made for a different server.
client::Config configFor(const std::string& path, std::string server = "http://127.0.0.1:1") {
  client::Config cfg;
  cfg.Server = std::move(server);
  cfg.CryptoPath = path;
  return cfg;
}

// Runs an operation that changes nothing. Success means the locked load accepted the state, and
// since nothing changed, the file should also stay unwritten.
tl::expected<JSON, std::string> noop(const client::Config& cfg) {
  return withCrypto(Context::Background(), cfg,
                    [](CryptoState&) -> tl::expected<JSON, std::string> { return JSON(true); });
}

// The last argument of newCrypto decides the role: an empty root makes a creator with automatic
// invites, a given root makes a joiner without them.
TEST(CryptoState, NewCreatorAndJoinerStates) {
  CryptoDir dir;
  const std::string creator = dir.path("config.json.e2ee.json");
  ASSERT_TRUE(newCrypto(Context::Background(), creator, "http://127.0.0.1:1", {}));
  for (const std::string& p : {creator, creator + ".history.key", creator + ".lock"}) {
    EXPECT_EQ(lstatOf(p).mode, 0600u) << p;
  }
  // The key is stored as raw bytes, with the exact length that historyKey demands when it reads
  // the file.
  EXPECT_EQ(fs::file_size(creator + ".history.key"), 32u);
  CryptoState s;
  ASSERT_TRUE(Decode(ReadText(creator), s));
  EXPECT_EQ(s.Protocol, e2ee::kProtocolMLS);
  EXPECT_TRUE(s.AutomaticInvites);
  EXPECT_TRUE(s.IsCreator());
  EXPECT_FALSE(s.KeyPackage.empty());
  EXPECT_FALSE(s.MLS.text.empty());
  // Always written, even before any roster or key update.
  EXPECT_NE(ReadText(creator).find("\"active_roster\":"), std::string::npos);
  EXPECT_NE(ReadText(creator).find("\"last_mls_update\":"), std::string::npos);

  const Bytes root(32, 7);
  // The "agents" folder does not exist yet, so creation has to make it, and it must come out
  // closed to other users (0700).
  const std::string joiner = dir.path("agents/b.json.e2ee.json");
  ASSERT_TRUE(newCrypto(Context::Background(), joiner, "http://127.0.0.1:1", root));
  CryptoState j;
  ASSERT_TRUE(Decode(ReadText(joiner), j));
  EXPECT_EQ(j.Root, root);
  EXPECT_FALSE(j.AutomaticInvites);
  EXPECT_FALSE(j.IsCreator());
  EXPECT_EQ(lstatOf(dir.path("agents")).mode, 0700u);
}

TEST(CryptoState, CreationRefusesAnExistingStateAndKeepsAnOrphanKeyAside) {
  CryptoDir dir;
  const std::string path = dir.path("s.e2ee.json");
  ASSERT_TRUE(newCrypto(Context::Background(), path, "http://127.0.0.1:1", {}));
  const std::string before = ReadText(path);
  const std::string keyBefore = ReadText(path + ".history.key");
  // A second creation must fail before it touches anything: both the state and its history key are
  // compared with their earlier content, since a replaced key beside an old state would no longer
  // belong to it.
  auto again = newCrypto(Context::Background(), path, "http://127.0.0.1:1", {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kStateExists);
  EXPECT_EQ(ReadText(path), before);
  EXPECT_EQ(ReadText(path + ".history.key"), keyBefore);
  {
    // Another creation under way holds the state's lock.
    auto held = TakeLock(path);
    // The state file still exists here, yet the expected error is about the lock and not
    // kStateExists. Creation therefore has to take the lock before it looks for an existing state.
    ASSERT_TRUE(held) << held.error();
    auto busy = newCrypto(Context::Background(), path, "http://127.0.0.1:1", {});
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "lock " + path + ".lock: held by another ostrel process");
  }

  // A crash between the key and the state: the key stays, under another name, and a new
  // identity is made.
  fs::remove(path);
  // Collects the message for the user, which must name the file the old key was moved to.
  std::ostringstream notice;
  ASSERT_TRUE(newCrypto(Context::Background(), path, "http://127.0.0.1:1", {}, &notice));
  EXPECT_NE(notice.str().find(".history.key.orphan-"), std::string::npos) << notice.str();
  int orphans = 0;
  for (const auto& e : fs::directory_iterator(dir.root())) {
    std::string name = e.path().filename();
    if (name.starts_with("s.e2ee.json.history.key.orphan-")) {
      ++orphans;
      EXPECT_EQ(ReadText(e.path()), keyBefore);
      // The prefix "s.e2ee.json.history.key.orphan-" is 31 characters long (11 + 12 + 8), so
      // substr(31) is the suffix, which may hold digits only.
      EXPECT_TRUE(name.substr(31).find_first_not_of("0123456789") == std::string::npos) << name;
    }
  }
  EXPECT_EQ(orphans, 1);
  EXPECT_NE(ReadText(path + ".history.key"), keyBefore);
  // The replacement state must also pass the checks of a normal load, not just exist.
  EXPECT_TRUE(noop(configFor(path)));
}

// Each case prepares one bad state, then tries an operation on it. The load has to fail with the
// exact error, the operation must not run, and a regular file must keep its content.
TEST(CryptoState, LoadRefusalsLeaveTheFileAlone) {
  CryptoDir dir;
  const std::string good = dir.path("good.e2ee.json");
  ASSERT_TRUE(newCrypto(Context::Background(), good, "http://127.0.0.1:1", {}));
  const std::string content = ReadText(good);

  struct Case {
    std::string name;
    std::function<std::string(const std::string&)> prepare;  // returns the state path
    std::string server;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"group readable",
       [&](const std::string& p) {
         // WriteText sets the mode with fchmod after opening, so the group bit is there whatever
         // the umask of the test run is.
         WriteText(p, content, 0640);
         return p;
       },
       "http://127.0.0.1:1", std::string(kStateNotPrivate)},
      {"link to a private file",
       [&](const std::string& p) {
         // The target is private and valid, so the link itself is the one thing left to refuse.
         fs::create_symlink(good, p);
         return p;
       },
       "http://127.0.0.1:1", std::string(kStateNotPrivate)},
      {"directory",
       [&](const std::string& p) {
         fs::create_directory(p);
         return p;
       },
       "http://127.0.0.1:1", std::string(kStateNotPrivate)},
      {"missing", [&](const std::string& p) { return p; }, "http://127.0.0.1:1",
       std::string(kStateMissing)},
      {"corrupt",
       [&](const std::string& p) {
         WriteText(p, "{\"identity\":", 0600);
         return p;
       },
       "http://127.0.0.1:1", std::string(kStateInvalid)},
      {"wrong type",
       [&](const std::string& p) {
         // Well-formed JSON with a string where a number belongs gets the same error as text that
         // is cut off.
         WriteText(p, R"({"epoch":"one"})", 0600);
         return p;
       },
       "http://127.0.0.1:1", std::string(kStateInvalid)},
      {"broken identity",
       [&](const std::string& p) {
         // This text parses and its types fit, so it gets past decoding and fails on the identity,
         // which has an error of its own.
         WriteText(p, R"({"identity":{"age":"x","signing_key":""}})", 0600);
         return p;
       },
       "http://127.0.0.1:1", "invalid encryption identity"},
      {"server with a trailing slash",
       [&](const std::string& p) {
         // The file is good; the configured server differs from the stored one by its final slash.
         // The comparison is of plain text, with no clean-up of the address.
         WriteText(p, content, 0600);
         return p;
       },
       "http://127.0.0.1:1/", std::string(kOtherServer)},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = c.prepare(dir.path("case" + std::to_string(n++) + ".e2ee.json"));
    // symlink_status does not follow links, so the link case counts as existing by itself. The
    // is_regular_file call after it does follow them, so for that case the text compared is that
    // of the good file.
    const bool existed = fs::exists(fs::symlink_status(path));
    const std::string before = existed && fs::is_regular_file(path) ? ReadText(path) : "";
    bool ran = false;
    auto r = withCrypto(Context::Background(), configFor(path, c.server),
                        [&](CryptoState& s) -> tl::expected<JSON, std::string> {
                          ran = true;
                          // A change that would reach the disk if the operation ran in spite of
                          // the refusal.
                          s.Epoch = 99;
                          return JSON(true);
                        });
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
    EXPECT_FALSE(ran) << c.name;
    if (existed && fs::is_regular_file(path)) {
      EXPECT_EQ(ReadText(path), before) << c.name;
    }
  }
  // The link case pointed at this file, so it would show a write that went through the link.
  EXPECT_EQ(ReadText(good), content);

  // A default config names no state path at all, which is reported separately from a path with no
  // file behind it.
  auto none = withCrypto(Context::Background(), client::Config{},
                         [](CryptoState&) -> tl::expected<JSON, std::string> { return JSON(); });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kNoCryptoPath);
}

// Two rules of withCrypto's end: it writes when the state changed, even if the operation failed,
// and skips the write when nothing changed.
TEST(CryptoState, FailedOperationKeepsItsProgressAndUnchangedStateIsNotRewritten) {
  CryptoDir dir;
  const std::string path = dir.path("s.e2ee.json");
  ASSERT_TRUE(newCrypto(Context::Background(), path, "http://127.0.0.1:1", {}));
  const client::Config cfg = configFor(path);

  const ino_t before = lstatOf(path).inode;
  ASSERT_TRUE(noop(cfg));
  EXPECT_EQ(lstatOf(path).inode, before) << "an unchanged state was rewritten";

  auto r = withCrypto(Context::Background(), cfg,
                      [](CryptoState& s) -> tl::expected<JSON, std::string> {
                        // Changes the state first and fails afterwards. The new value must be on
                        // disk, and the caller must get the operation's error as it was, not one
                        // about saving.
                        s.SyncSeq = 41;
                        return tl::unexpected(std::string("the operation's own error"));
                      });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the operation's own error");
  CryptoState s;
  ASSERT_TRUE(Decode(ReadText(path), s));
  EXPECT_EQ(s.SyncSeq, 41);
  EXPECT_EQ(lstatOf(path).mode, 0600u);
}

TEST(CryptoState, SaveInsideAnOperationIsNotWrittenAgainAtItsEnd) {
  CryptoDir dir;
  const std::string path = dir.path("s.e2ee.json");
  ASSERT_TRUE(newCrypto(Context::Background(), path, "http://127.0.0.1:1", {}));
  const client::Config cfg = configFor(path);

  // Saved in the operation and left as saved: the save is the only write.
  ino_t saved = 0;
  ASSERT_TRUE(withCrypto(Context::Background(), cfg,
                         [&](CryptoState& s) -> tl::expected<JSON, std::string> {
                           s.SyncSeq = 7;
                           if (auto ok = saveState(path, s); !ok) {
                             return tl::unexpected(ok.error());
                           }
                           // Taken right after the inner save. A second write would create its
                           // temporary file while this one still exists, so the final inode would
                           // have to differ.
                           saved = lstatOf(path).inode;
                           return JSON();
                         }));
  EXPECT_EQ(lstatOf(path).inode, saved) << "the saved state was written a second time";

  // Changed again after the save: the end still writes the final state.
  ASSERT_TRUE(withCrypto(Context::Background(), cfg,
                         [&](CryptoState& s) -> tl::expected<JSON, std::string> {
                           s.SyncSeq = 8;
                           if (auto ok = saveState(path, s); !ok) {
                             return tl::unexpected(ok.error());
                           }
                           saved = lstatOf(path).inode;
                           // The state now differs from what was last saved (9 against 8), so the
                           // write at the end is needed and the inode must change.
                           s.SyncSeq = 9;
                           return JSON();
                         }));
  EXPECT_NE(lstatOf(path).inode, saved);
  CryptoState s;
  ASSERT_TRUE(Decode(ReadText(path), s));
  EXPECT_EQ(s.SyncSeq, 9);

  // A save of another file inside the operation is no stand-in for this one.
  const std::string other = dir.path("other.e2ee.json");
  ASSERT_TRUE(withCrypto(Context::Background(), cfg,
                         [&](CryptoState& s) -> tl::expected<JSON, std::string> {
                           // The save goes to another path, so the value 10 is nowhere in this
                           // operation's own file yet. If any save counted as done, the file would
                           // keep 9.
                           s.SyncSeq = 10;
                           if (auto ok = saveState(other, s); !ok) {
                             return tl::unexpected(ok.error());
                           }
                           return JSON();
                         }));
  ASSERT_TRUE(Decode(ReadText(path), s));
  EXPECT_EQ(s.SyncSeq, 10);
}

// Compares two ways of encoding a state: the general Encode and encodeState. The raw JSON fields
// hold texts in several spellings, with spaces, escapes, angle brackets, UTF-8 and nothing at all,
// and both ways must give the same bytes for them.
TEST(CryptoState, EncodedStateIsTheCanonicalTextWhateverItsHeldTexts) {
  CryptoState s;
  s.WorkspaceID = "ws_1";
  s.Root = Bytes{1, 2, 3};
  s.MLS = RawJSON{R"({"group":"g","epoch":3})"};
  s.PrivateMLS = RawJSON{"{ \"spaced\" : [1, 2] }"};
  s.Outbox["compact"] = RawJSON{R"({"digest":"d","input":{"text":"","n":[1,2.5e3,null,true]}})"};
  s.Outbox["escaped"] = RawJSON{R"({"t":"quote \" backslash \\ \u00e9 tab \t"})"};
  s.Outbox["angle"] = RawJSON{R"({"t":"<b>&amp;</b>"})"};
  s.Outbox["spaced"] = RawJSON{"{\"a\": {\"b\" :\t[ 1 ,2 ]}\n}"};
  s.Outbox["utf8"] = RawJSON{"{\"t\":\"caf\xc3\xa9 \xe2\x80\xa8 line\"}"};
  s.Outbox["empty"] = RawJSON{};
  s.AdmissionInvites["inv"] = RawJSON{R"(["x",{"y":"z"}])"};
  s.HistoryLog["00"] = 100;
  const std::string expected = Encode(s);
  EXPECT_EQ(encodeState(s), expected);
  // The size argument must not influence the text, here tried with the exact final length.
  EXPECT_EQ(encodeState(s, expected.size()), expected);
  CryptoState back;
  ASSERT_TRUE(Decode(expected, back));
  // Decoding and encoding again must be stable, so a state that was only loaded does not look
  // changed because of its spelling.
  EXPECT_EQ(encodeState(back), expected);
}

// A child process holds the lock file until told to let go.
class LockHolder {
 public:
  // Two pipes keep the processes in step. The child reports 'y' or 'n' on "ready" once it has
  // tried the lock, then blocks reading "release". The parent waits for that report, so the lock
  // is held when the constructor returns. It uses EXPECT because a fatal ASSERT cannot be used in
  // a constructor.
  explicit LockHolder(const std::string& state) {
    int ready[2], release[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      LockFile lock;
      char c = lock.TryLock(state) == LockFile::Result::kAcquired ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(release[0], &c, 1);
      // Leaves without destructors or exit handlers, which belong to the test process the child
      // was copied from. The lock goes when the system closes the child's files.
      _exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    ::close(ready[0]);
  }
  // Sends a byte, since closing alone would not wake the child: it holds a copy of the write end
  // itself. Waiting for its exit ensures the lock is free on return. With release_ set to -1, a
  // second call, such as the destructor's, does nothing.
  void Release() {
    if (release_ >= 0) {
      (void)!::write(release_, "x", 1);
      ::close(release_);
      release_ = -1;
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  ~LockHolder() { Release(); }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

TEST(CryptoState, WaitsForTheLockOfAnotherProcessUntilItsContextEnds) {
  CryptoDir dir;
  const std::string path = dir.path("s.e2ee.json");
  ASSERT_TRUE(newCrypto(Context::Background(), path, "http://127.0.0.1:1", {}));
  const client::Config cfg = configFor(path);

  {
    // The inner scope ends this child before the second holder starts; otherwise that one could
    // not get the lock and would report 'n'.
    LockHolder holder(path);
    // The holder does not let go within these 100 ms, so the deadline has to end the wait, and its
    // error must come through unchanged.
    auto ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(100));
    auto r = withCrypto(ctx, cfg, [](CryptoState&) -> tl::expected<JSON, std::string> {
      return JSON(true);
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Context::kDeadlineExceeded);
    // Creating a state never waits.
    auto created = newCrypto(Context::Background(), path, "http://127.0.0.1:1", {});
    ASSERT_FALSE(created);
    EXPECT_NE(created.error().find("lock"), std::string::npos) << created.error();
  }

  // Forks before the waiting thread below is started, so the child is not copied from a process in
  // the middle of that thread's work.
  LockHolder holder(path);
  // Atomic because the waiting thread sets it while this thread reads it.
  std::atomic<bool> entered{false};
  // The async policy forces a thread of its own. A deferred call would not start before get(), and
  // wait_for would not report a timeout.
  auto waiting = std::async(std::launch::async, [&] {
    return withCrypto(Context::Background(), cfg,
                      [&](CryptoState& s) -> tl::expected<JSON, std::string> {
                        entered = true;
                        s.SyncSeq = 7;
                        return JSON(true);
                      });
  });
  // Still waiting while the other process holds the lock.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(60)), std::future_status::timeout);
  EXPECT_FALSE(entered);
  holder.Release();
  auto r = waiting.get();
  ASSERT_TRUE(r) << r.error();
  CryptoState s;
  ASSERT_TRUE(Decode(ReadText(path), s));
  EXPECT_EQ(s.SyncSeq, 7);
}

// Each write of the state also clears leftovers. It may remove those that belong to this state,
// has to leave others alone, and refuses to write when a current-style leftover is open to other
// users.
TEST(CryptoState, TemporaryFilesOfInterruptedWrites) {
  CryptoDir dir;
  const std::string path = dir.path("s.e2ee.json");
  ASSERT_TRUE(newCrypto(Context::Background(), path, "http://127.0.0.1:1", {}));
  const client::Config cfg = configFor(path);
  CryptoState own;
  ASSERT_TRUE(Decode(ReadText(path), own));
  auto other = e2ee::NewIdentity();
  ASSERT_TRUE(other);
  const std::string prefix = privateTempPrefix(path);
  // The hash covers the file name without its folder, so states with different names in one folder
  // have different prefixes.
  EXPECT_EQ(prefix, ".e2ee-" + HexEncode(Sha256("s.e2ee.json")) + "-");

  // The older names carry no hash of the target, so the age value inside is what ties such a file
  // to a device.
  const std::string ownLegacy = Encode(JSON{{"identity", {{"age", own.Identity.Age}}}});
  const std::string otherLegacy = Encode(JSON{{"identity", {{"age", other->Age}}}});
  struct Case {
    std::string name;
    std::string file;
    std::string content;
    mode_t mode;
    bool kept;
    std::string error;  // of the next write
  };
  // The order matters: the last file stays and blocks later writes, so no case may follow it. The
  // spaced legacy text is also cut off before its closing braces, as an interrupted write would
  // leave it, and must still be recognised by its age value.
  const std::vector<Case> cases = {
      {"current private", prefix + "123", "{}", 0600, false, ""},
      {"current of another target", privateTempPrefix("x.json") + "5", "{}", 0600, true, ""},
      {"legacy of this device", ".e2ee-42", ownLegacy, 0600, false, ""},
      {"legacy spaced", ".e2ee-43", "  {\n \"identity\" : { \"age\" : \"" + own.Identity.Age + "\"",
       0600, false, ""},
      {"legacy of another device", ".e2ee-44", otherLegacy, 0600, true, ""},
      {"legacy with letters", ".e2ee-4a", ownLegacy, 0600, true, ""},
      {"legacy readable by others", ".e2ee-45", ownLegacy, 0644, true, ""},
      {"current readable by others", prefix + "9", "{}", 0644, true, std::string(kInsecureTemp)},
  };
  for (const auto& c : cases) {
    WriteText(dir.path(c.file), c.content, c.mode);
    const std::string before = ReadText(path);
    auto r = withCrypto(Context::Background(), cfg,
                        [](CryptoState& s) -> tl::expected<JSON, std::string> {
                          // A real change is needed, because an unchanged state is not written and
                          // the leftovers would then not be dealt with.
                          s.SyncSeq += 1;
                          return JSON(true);
                        });
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
      EXPECT_EQ(ReadText(path), before) << c.name;
    }
    EXPECT_EQ(fs::exists(fs::symlink_status(dir.path(c.file))), c.kept) << c.name;
  }
  // Nothing of this process's own writes is left over.
  for (const auto& e : fs::directory_iterator(dir.root())) {
    std::string name = e.path().filename();
    // The exception is the readable leftover of the last case, which the refused write had to
    // keep.
    EXPECT_FALSE(name.starts_with(prefix) && name != prefix + "9") << name;
  }
}

TEST(PrivateFiles, PrefixedWriteNamesItsTemporaryAndUsesTheReplacement) {
  CryptoDir dir;
  const std::string target = dir.path("out.json");
  std::string seenTmp;
  // The callback takes the place of the final step, so it must move the file itself. That lets the
  // test see the temporary name and check that the file is already private before it appears under
  // its target name.
  auto ok = WritePrivateFile(target, "{\"a\":1}", SyncDir::kYes, ".e2ee-pfx-",
                             [&](const std::string& tmp, const std::string& to) {
                               seenTmp = tmp;
                               EXPECT_EQ(lstatOf(tmp).mode, 0600u);
                               return replacePrivate(tmp, to);
                             });
  ASSERT_TRUE(ok) << ok.error();
  const std::string base = fs::path(seenTmp).filename();
  ASSERT_TRUE(base.starts_with(".e2ee-pfx-")) << base;
  // The prefix ".e2ee-pfx-" has 10 characters; what follows must be digits, the form the clean-up
  // of leftovers recognises.
  EXPECT_EQ(base.substr(10).find_first_not_of("0123456789"), std::string::npos) << base;
  EXPECT_EQ(ReadText(target), "{\"a\":1}");
  EXPECT_EQ(lstatOf(target).mode, 0600u);

  // A refused replacement leaves the old file and no temporary behind.
  auto refused = WritePrivateFile(target, "{}", SyncDir::kYes, ".e2ee-pfx-",
                                  [](const std::string&, const std::string&)
                                      -> tl::expected<void, std::string> {
                                    return tl::unexpected(std::string("no"));
                                  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(ReadText(target), "{\"a\":1}");
  for (const auto& e : fs::directory_iterator(dir.root())) {
    EXPECT_FALSE(std::string(e.path().filename()).starts_with(".e2ee-pfx-"));
  }
}

// Permission and link problems give the "insecure" message, while a private file of the wrong
// length, 31 or 33 bytes, gives the "invalid" one.
TEST(PrivateFiles, HistoryKeyMustBePrivateAndExactly32Bytes) {
  CryptoDir dir;
  struct Case {
    std::string name;
    std::string content;
    mode_t mode;
    bool link;
    std::string want;
  };
  const std::string insecure =
      "local history key is missing or insecure; restore the separate history backup";
  const std::vector<Case> cases = {
      {"good", std::string(32, 'k'), 0600, false, ""},
      {"short", std::string(31, 'k'), 0600, false, "invalid local history key"},
      {"long", std::string(33, 'k'), 0600, false, "invalid local history key"},
      {"readable by the group", std::string(32, 'k'), 0640, false, insecure},
      {"a link", std::string(32, 'k'), 0600, true, insecure},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string state = dir.path("k" + std::to_string(n++) + ".json");
    if (c.link) {
      // The real key is private and has the right length, so this case can fail on nothing but the
      // link.
      WriteText(state + ".real", c.content, c.mode);
      fs::create_symlink(state + ".real", state + ".history.key");
    } else {
      WriteText(state + ".history.key", c.content, c.mode);
    }
    // No state file exists in this test: historyKey needs just the path, to which it adds
    // ".history.key".
    auto key = historyKey(configFor(state));
    if (c.want.empty()) {
      ASSERT_TRUE(key) << c.name << ": " << key.error();
      EXPECT_EQ(key->size(), 32u);
    } else {
      ASSERT_FALSE(key) << c.name;
      EXPECT_EQ(key.error(), c.want) << c.name;
    }
  }
  // A missing key gets the same message as an insecure one, since both call for restoring the
  // backup.
  auto missing = historyKey(configFor(dir.path("none.json")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), insecure);
}

}  // namespace
}  // namespace ostrel::clientcrypto
