// The sealed blob store on a local folder: what lies on disk, keys it refuses, opening under
// the wrong key, and the key file made at first start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/ids.h"
#include "e2ee/crypto.h"
#include "httpapi/blob_store.h"

namespace ostrel::httpapi {
namespace {

namespace fs = std::filesystem;

// Each test gets its own folder and a random key. The store is rooted in the "blobs" subfolder,
// which leaves room beside it for files the store must not reach, and for the key file.
class BlobStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ostrel-blobs-" + ID(""));
    fs::create_directories(dir_ / "blobs");
    RandomBytes(key_.data(), key_.size());
    store_ = std::make_unique<BlobStore>(key_, LocalObjectStore((dir_ / "blobs").string()));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Reads the file without going through the store, so the bytes are still sealed. A missing file
  // reads as an empty string, not as an error.
  std::string onDisk(const std::string& name) const {
    std::ifstream in(dir_ / "blobs" / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
  BlobKey key_{};
  std::unique_ptr<BlobStore> store_;
  ContextPtr ctx_ = Context::Background();
};

TEST_F(BlobStoreTest, StoresSealedPrivateFilesThatOpenOnlyUnderTheirKey) {
  const std::string body = "the quarterly numbers, in plain words";
  ASSERT_TRUE(store_->Put(ctx_, "blob_plain_a", body));

  const std::string sealed = onDisk("blob_plain_a");
  // GCM adds no padding: the 37 bytes of text stay 37, and only the nonce and the tag are added.
  EXPECT_EQ(sealed.size(), kBlobNonceBytes + body.size() + kBlobTagBytes);
  EXPECT_EQ(sealed.find("quarterly"), std::string::npos) << "stored bytes are ciphertext";
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "blobs" / "blob_plain_a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "blobs"), fs::directory_iterator()), 1);

  auto got = store_->Get(ctx_, "blob_plain_a");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, body);
  // The layout is plain AES-256-GCM: nonce, then ciphertext and tag, the key as additional data.
  const auto view = e2ee::View(sealed);
  Bytes opened;
  // Opened here without the store's own code. Sealing and opening could change together and still
  // agree with each other, but blobs already on disk would then no longer open; this check would
  // notice.
  ASSERT_TRUE(e2ee::AEADOpen(e2ee::AEAD::kAES256GCM, key_, view.first(kBlobNonceBytes),
                             view.subspan(kBlobNonceBytes), e2ee::View("blob_plain_a"), opened));
  EXPECT_EQ(std::string(opened.begin(), opened.end()), body);

  // The same bytes moved to another key do not open there; nor under another store key.
  std::ofstream(dir_ / "blobs" / "blob_plain_b", std::ios::binary) << sealed;
  // The blob's name is authenticated along with its bytes, so a copy under another name fails the
  // tag check even though the store key is right.
  auto moved = store_->Get(ctx_, "blob_plain_b");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().fault, BlobFault::kUnopened);
  EXPECT_FALSE(store_->Open("blob_plain_b", sealed));
  BlobKey other = key_;
  // A single flipped bit is enough, and the second store reads the same folder, so the key is the
  // only difference.
  other[0] ^= 1;
  BlobStore wrongKey(other, LocalObjectStore((dir_ / "blobs").string()));
  auto wrong = wrongKey.Get(ctx_, "blob_plain_a");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().fault, BlobFault::kUnopened);

  // Two seals of the same bytes differ (fresh nonce each time); both open.
  const std::string again = store_->Seal("k", body);
  EXPECT_NE(again, store_->Seal("k", body));
  EXPECT_EQ(store_->Open("k", again), body);
  // One byte shorter than a nonce and a tag together, which is the size of a sealed empty body;
  // nothing shorter can be a blob.
  EXPECT_FALSE(store_->Open("k", again.substr(0, kBlobNonceBytes + kBlobTagBytes - 1)));

  auto missing = store_->Get(ctx_, "blob_plain_none");
  ASSERT_FALSE(missing);
  // An absent blob has a fault of its own, apart from one that is there but won't open.
  EXPECT_EQ(missing.error().fault, BlobFault::kMissing);
}

TEST_F(BlobStoreTest, RefusesKeysWithDirectoryParts) {
  ASSERT_TRUE(store_->Put(ctx_, "keep", "x"));
  std::ofstream(dir_ / "outside") << "not a blob";
  for (const std::string& key : std::vector<std::string>{"a/b", "../outside", "..", ".", "", "a\\b", std::string("a\0b", 3)}) {
    auto del = store_->Delete(ctx_, key);
    ASSERT_FALSE(del) << key;
    EXPECT_EQ(del.error(), "invalid object key");
    auto put = store_->Put(ctx_, key, "y");
    ASSERT_FALSE(put) << key;
    EXPECT_EQ(put.error(), "invalid object key");
  }
  // "../outside" names this real file, so its survival shows that the refused delete did not reach
  // beyond the store's folder.
  EXPECT_TRUE(fs::exists(dir_ / "outside"));
  EXPECT_TRUE(fs::exists(dir_ / "blobs" / "keep"));
  // A key whose file is already gone counts as removed, and says that nothing was there.
  EXPECT_EQ(store_->Delete(ctx_, "keep"), RemoveResult(true));
  EXPECT_EQ(store_->Delete(ctx_, "keep"), RemoveResult(false));
  EXPECT_FALSE(fs::exists(dir_ / "blobs" / "keep"));
}

TEST_F(BlobStoreTest, RemovesOnlyOldTemporaryFilesOfUnfinishedWrites) {
  ASSERT_TRUE(store_->Put(ctx_, "blob_plain_a", "a"));
  ASSERT_TRUE(store_->Put(ctx_, "other", "b"));
  const fs::path blobs = dir_ / "blobs";
  std::ofstream(blobs / ".tmp-old") << "cut short";
  std::ofstream(blobs / ".tmp-new") << "being written";
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  fs::last_write_time(blobs / ".tmp-old", old);
  // As old as the stale temporary file, so that age alone can't be what gets a file removed.
  fs::last_write_time(blobs / "blob_plain_a", old);

  // The cutoff is one hour ago: the file dated two hours back falls before it, the one just
  // written after it.
  auto removed = store_->RemoveUnfinishedWrites(Time::Now().Add(-std::chrono::hours(1)));
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, 1U);
  EXPECT_FALSE(fs::exists(blobs / ".tmp-old"));
  EXPECT_TRUE(fs::exists(blobs / ".tmp-new")) << "a write under way keeps its file";
  EXPECT_TRUE(fs::exists(blobs / "blob_plain_a")) << "an object, however old, is no write";
  EXPECT_TRUE(fs::exists(blobs / "other"));
}

TEST_F(BlobStoreTest, KeyFileIsMadeOnceAndMustHold32Bytes) {
  const std::string path = (dir_ / "blob.key").string();
  // Several starts at once agree on one key.
  std::vector<BlobKey> seen(4);
  std::vector<std::thread> starts;
  for (auto& k : seen) {
    starts.emplace_back([&] {
      // A failed assertion leaves only this lambda; the test goes on, and the comparison after the
      // joins still runs.
      auto got = LoadOrCreateBlobKey(path);
      ASSERT_TRUE(got) << got.error();
      k = *got;
    });
  }
  for (auto& t : starts) {
    t.join();
  }
  for (const auto& k : seen) {
    EXPECT_EQ(k, seen[0]);
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  // A later start reads the key that is there. A new one would leave the blobs sealed before it
  // unreadable.
  EXPECT_EQ(*LoadOrCreateBlobKey(path), seen[0]);

  // One byte too few, one too many, and none at all: an empty file is refused as a bad key, not
  // taken as a missing one to be filled.
  for (size_t size : {size_t{0}, size_t{31}, size_t{33}}) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(size, 'k');
    auto bad = LoadOrCreateBlobKey(path);
    ASSERT_FALSE(bad) << size;
    EXPECT_NE(bad.error().find("must hold exactly 32 bytes"), std::string::npos);
  }
}

}  // namespace
}  // namespace ostrel::httpapi
