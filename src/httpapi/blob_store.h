// Sealed attachment storage. Every object is stored as a fresh 12-byte nonce followed by the
// AES-256-GCM sealing of the file under the store's key, with the object key as additional
// data: the bytes at rest (a local file, an S3 object) are ciphertext, and an object copied or
// moved to another key no longer opens.
//
// Objects live either in a local folder (<data>/blobs, files 0600 written whole and then renamed
// into place) or in an S3 bucket (see s3_client.h). BlobStore keeps no mutable state; one
// instance serves every concurrent call.
#ifndef OSTREL_HTTPAPI_BLOB_STORE_H_
#define OSTREL_HTTPAPI_BLOB_STORE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/context.h"
#include "base/time.h"

namespace ostrel::httpapi {

inline constexpr size_t kBlobKeyBytes = 32;
inline constexpr size_t kBlobNonceBytes = 12;
inline constexpr size_t kBlobTagBytes = 16;
// Largest file an object holds: the encrypted-channel bound.
inline constexpr size_t kMaxBlobBytes = 16'777'216;
inline constexpr size_t kMaxSealedBlobBytes = kMaxBlobBytes + kBlobNonceBytes + kBlobTagBytes;

using BlobKey = std::array<uint8_t, kBlobKeyBytes>;
using StoreResult = tl::expected<void, std::string>;
// A removal: true when an object was there and went, false when there was none (which counts as
// removed too), or the store's error.
using RemoveResult = tl::expected<bool, std::string>;

// True for a key that names one object and nothing else: not empty, not "." or "..", and
// without "/", "\" or NUL (it equals its own base name).
[[nodiscard]] bool ValidObjectKey(std::string_view key);

// Where sealed objects are kept, by key. Keys reaching an ObjectStore have passed
// ValidObjectKey.
class ObjectStore {
 public:
  virtual ~ObjectStore() = default;
  // Stores the bytes under the key, replacing any object there.
  virtual StoreResult Put(const ContextPtr& ctx, const std::string& key, std::string_view bytes) = 0;
  // The object, nullopt when there is none, or an error; an object past `maxBytes` is an error.
  virtual tl::expected<std::optional<std::string>, std::string> Get(const ContextPtr& ctx,
                                                                    const std::string& key,
                                                                    size_t maxBytes) = 0;
  // Removes the object; one that does not exist counts as removed, and says so.
  virtual RemoveResult Delete(const ContextPtr& ctx, const std::string& key) = 0;
  // Removes what writes that never finished left behind and nothing has changed since `before`
  // (a local folder's temporary files; an S3 put is whole or absent, so there it is nothing).
  // Returns how many went.
  virtual tl::expected<size_t, std::string> RemoveUnfinishedWrites(Time before) {
    (void)before;
    return 0;
  }
};

// Files named by their key in `dir`, which must exist. A write goes to a private temporary file
// in the same folder (".tmp-" and a fresh identifier), is flushed, and is renamed over the key,
// so a reader sees a whole object or none. A process that dies mid-write leaves that file.
std::unique_ptr<ObjectStore> LocalObjectStore(std::string dir);

// What a read of a blob found.
enum class BlobFault {
  kMissing,   // no object under the key
  kUnopened,  // an object that does not open under the key (damaged, moved, another key)
  kStore,     // the store failed (I/O, network)
};
struct BlobError {
  BlobFault fault;
  std::string message;
};

class BlobStore {
 public:
  BlobStore(const BlobKey& key, std::unique_ptr<ObjectStore> objects);
  ~BlobStore();

  // The sealed form of `bytes` under `key` (nonce, ciphertext, tag). Depends on nothing but its
  // arguments and the store's key, so callers may seal before they take a lock.
  [[nodiscard]] std::string Seal(std::string_view key, std::string_view bytes) const;
  // The plaintext of a sealed object stored under `key`, or nothing when it does not open.
  [[nodiscard]] std::optional<std::string> Open(std::string_view key, std::string_view sealed) const;

  // Seals and stores. Refuses an invalid key with "invalid object key" and writes nothing.
  StoreResult Put(const ContextPtr& ctx, const std::string& key, std::string_view bytes);
  // Stores bytes that Seal made for this key.
  StoreResult PutSealed(const ContextPtr& ctx, const std::string& key, std::string_view sealed);
  // Reads and opens the object under the key.
  tl::expected<std::string, BlobError> Get(const ContextPtr& ctx, const std::string& key);
  // Removes the object: true when there was one. Refuses an invalid key with "invalid object
  // key" and touches nothing.
  RemoveResult Delete(const ContextPtr& ctx, const std::string& key);
  // The store's clean-up of unfinished writes (ObjectStore).
  tl::expected<size_t, std::string> RemoveUnfinishedWrites(Time before);

 private:
  BlobKey key_;
  std::unique_ptr<ObjectStore> objects_;
};

// The store's key from `path`: read when the file exists (it must hold exactly 32 bytes), else
// 32 fresh random bytes written there with mode 0600. Two processes starting at once end up
// with the same key: the file appears whole under its name or not at all.
tl::expected<BlobKey, std::string> LoadOrCreateBlobKey(const std::string& path);

}  // namespace ostrel::httpapi

#endif  // OSTREL_HTTPAPI_BLOB_STORE_H_
