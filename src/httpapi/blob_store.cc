/*
 * Stores blobs encrypted, each as one object under its key, and loads or creates the encryption
 * key file. BlobStore checks the object key, seals or opens the bytes with AES-256-GCM and leaves
 * storage to an ObjectStore; LocalObjects is the one that keeps them as files in a folder. The
 * object key is also authenticated with the contents, so sealed bytes open only under the key they
 * were sealed for. Files are written whole under a temporary name before they get their real one,
 * so a reader does not find a half-written object or key file.
 */
#include "httpapi/blob_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/files.h"
#include "base/ids.h"

namespace ostrel::httpapi {

namespace {

// A write may take only part of the data, so the loop goes on with the rest until none is left.
// Empty data succeeds without a call.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The name prefix of a local write's temporary file.
constexpr std::string_view kTempPrefix = ".tmp-";

// Keeps each object as a file named by its key in one folder. Keys are joined to the path
// unchecked, so a caller must first pass them through ValidObjectKey, as BlobStore does.
class LocalObjects : public ObjectStore {
 public:
  explicit LocalObjects(std::string dir) : dir_(std::move(dir)) {}

  StoreResult Put(const ContextPtr&, const std::string& key, std::string_view bytes) override {
    // The temporary file lies in the same folder because rename replaces a file atomically only
    // within one file system.
    const std::string tmp = dir_ + "/" + std::string(kTempPrefix) + ID("");
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      return tl::unexpected(ErrnoText("create object"));
    }
    // Synced before the rename; otherwise a crash could leave the real name on a file whose data
    // never reached the disk.
    bool ok = writeAll(fd, bytes) && ::fsync(fd) == 0;
    // The error text is taken now because the close below may overwrite errno.
    std::string err = ok ? "" : ErrnoText("write object");
    if (::close(fd) != 0 && ok) {
      ok = false;
      err = ErrnoText("close object");
    }
    if (ok && ::rename(tmp.c_str(), (dir_ + "/" + key).c_str()) != 0) {
      ok = false;
      err = ErrnoText("rename object");
    }
    if (!ok) {
      ::unlink(tmp.c_str());
      return tl::unexpected(err);
    }
    return {};
  }

  tl::expected<std::optional<std::string>, std::string> Get(const ContextPtr&,
                                                            const std::string& key,
                                                            size_t maxBytes) override {
    // With O_NOFOLLOW a symbolic link under the key fails to open and is reported as an error, not
    // as a missing object.
    const int fd = ::open((dir_ + "/" + key).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      if (errno == ENOENT) {
        return std::optional<std::string>();
      }
      return tl::unexpected(ErrnoText("open object"));
    }
    std::string out;
    struct stat st {};
    // The size only serves to reserve memory once. The limit is enforced in the loop, on the bytes
    // actually read.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= maxBytes) {
      out.reserve(static_cast<size_t>(st.st_size));
      AdviseLargeBuffer(out.data(), out.capacity());
    }
    char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        const std::string err = ErrnoText("read object");
        ::close(fd);
        return tl::unexpected(err);
      }
      if (n == 0) {
        break;
      }
      // Checked before appending, so the result never outgrows maxBytes; an object of exactly that
      // size is still accepted.
      if (out.size() + static_cast<size_t>(n) > maxBytes) {
        ::close(fd);
        return tl::unexpected(std::string("object is larger than any blob"));
      }
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(out));
  }

  RemoveResult Delete(const ContextPtr&, const std::string& key) override {
    if (::unlink((dir_ + "/" + key).c_str()) == 0) {
      return true;
    }
    // An object that is already gone is no error but false, so a deletion can be repeated.
    if (errno == ENOENT) {
      return false;
    }
    return tl::unexpected(ErrnoText("remove object"));
  }

  tl::expected<size_t, std::string> RemoveUnfinishedWrites(Time before) override {
    size_t removed = 0;
    auto listed = eachFile([&](const std::string& name, const struct stat& st) {
      const Time changed =
          Time::FromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
      // A temporary file may belong to a write still under way, and the cutoff is all that spares
      // it: `before` must lie further back than any running write could have last touched its
      // file. A file that cannot be removed is left uncounted and the scan goes on.
      if (name.rfind(kTempPrefix, 0) == 0 && changed < before &&
          ::unlink((dir_ + "/" + name).c_str()) == 0) {
        ++removed;
      }
      return true;
    });
    if (!listed) {
      return tl::unexpected(listed.error());
    }
    return removed;
  }

 private:
  // Calls `fn` with the name and status of each regular file of the folder until it returns
  // false. Files that vanish meanwhile are skipped.
  template <class Fn>
  StoreResult eachFile(Fn&& fn) {
    DIR* d = ::opendir(dir_.c_str());
    if (d == nullptr) {
      return tl::unexpected(ErrnoText("list objects"));
    }
    const int dfd = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
      struct stat st {};
      // Looked up relative to the open folder and without following links, so links, subfolders,
      // "." and ".." all fail the regular-file test.
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        continue;
      }
      if (!fn(std::string(e->d_name), st)) {
        break;
      }
    }
    ::closedir(d);
    return {};
  }

  std::string dir_;
};

const auto kInvalidKey = tl::unexpected(std::string("invalid object key"));

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)>;

const unsigned char* bytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// AES-256-GCM straight into the text that leaves the store, so a file is not copied once more
// on its way: `out` gets the nonce, the ciphertext and the tag. False when the cipher fails.
bool sealInto(const BlobKey& key, std::string_view aad, std::string_view plain, std::string& out) {
  ReserveLarge(out, kBlobNonceBytes + plain.size() + kBlobTagBytes);
  // GCM ciphertext is as long as its plaintext, so the final size is known beforehand and each
  // part can be written in place.
  out.resize(kBlobNonceBytes + plain.size() + kBlobTagBytes);
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  // A fresh nonce for every call: repeating one under the same key would break both the secrecy
  // and the authentication of GCM.
  RandomBytes(dst, kBlobNonceBytes);
  CipherCtx c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  int tail = 0;
  // The order is fixed: the additional data goes in before the plaintext, with a null output
  // because it is authenticated but not encrypted, and the tag exists only after the final step.
  // The second update overwrites `n`, which then counts ciphertext bytes alone.
  return c && EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.data(), dst) == 1 &&
         EVP_EncryptUpdate(c.get(), nullptr, &n, bytesOf(aad), static_cast<int>(aad.size())) == 1 &&
         EVP_EncryptUpdate(c.get(), dst + kBlobNonceBytes, &n, bytesOf(plain),
                           static_cast<int>(plain.size())) == 1 &&
         EVP_EncryptFinal_ex(c.get(), dst + kBlobNonceBytes + n, &tail) == 1 &&
         static_cast<size_t>(n + tail) == plain.size() &&
         EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kBlobTagBytes),
                             dst + kBlobNonceBytes + plain.size()) == 1;
}

// The plaintext of nonce, ciphertext and tag, or nothing when it does not authenticate.
std::optional<std::string> openFrom(const BlobKey& key, std::string_view aad,
                                    std::string_view sealed) {
  // Guards the subtraction below from wrapping. Input of exactly nonce plus tag is valid and opens
  // to an empty text.
  if (sealed.size() < kBlobNonceBytes + kBlobTagBytes) {
    return std::nullopt;
  }
  const size_t length = sealed.size() - kBlobNonceBytes - kBlobTagBytes;
  std::string out;
  ReserveLarge(out, length);
  out.resize(length);
  CipherCtx c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  int tail = 0;
  // Copied because the control call takes a pointer to non-const data.
  std::string tag(sealed.substr(kBlobNonceBytes + length));
  const bool ok =
      c && EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytesOf(sealed)) == 1 &&
      EVP_DecryptUpdate(c.get(), nullptr, &n, bytesOf(aad), static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(c.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                        bytesOf(sealed) + kBlobNonceBytes, static_cast<int>(length)) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kBlobTagBytes),
                          tag.data()) == 1 &&
      EVP_DecryptFinal_ex(c.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) == 1;
  // The bytes are decrypted before the final step checks the tag, so on failure `out` may already
  // hold unauthenticated plaintext; it is wiped and not returned.
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

}  // namespace

bool ValidObjectKey(std::string_view key) {
  // The explicit length 3 keeps the NUL in the set. A key with a NUL inside would be cut short by
  // c_str() and name another file.
  return !key.empty() && key != "." && key != ".." &&
         key.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::unique_ptr<ObjectStore> LocalObjectStore(std::string dir) {
  return std::make_unique<LocalObjects>(std::move(dir));
}

BlobStore::BlobStore(const BlobKey& key, std::unique_ptr<ObjectStore> objects)
    : key_(key), objects_(std::move(objects)) {}

// Wiped so that the key does not linger in freed memory.
BlobStore::~BlobStore() { OPENSSL_cleanse(key_.data(), key_.size()); }

// `key` names the object and is the additional data of the cipher, so Open needs the very same
// name.
std::string BlobStore::Seal(std::string_view key, std::string_view bytes) const {
  std::string out;
  if (!sealInto(key_, key, bytes, out)) {
    // The cipher fails only when OpenSSL itself does; nothing can be stored safely then.
    throw std::runtime_error("sealing a blob failed");
  }
  return out;
}

std::optional<std::string> BlobStore::Open(std::string_view key, std::string_view sealed) const {
  return openFrom(key_, key, sealed);
}

StoreResult BlobStore::Put(const ContextPtr& ctx, const std::string& key, std::string_view bytes) {
  if (!ValidObjectKey(key)) {
    return kInvalidKey;
  }
  return objects_->Put(ctx, key, Seal(key, bytes));
}

StoreResult BlobStore::PutSealed(const ContextPtr& ctx, const std::string& key,
                                 std::string_view sealed) {
  if (!ValidObjectKey(key)) {
    return kInvalidKey;
  }
  // Stored as given: the bytes must come from Seal with this same key, or a later Get answers
  // kUnopened.
  return objects_->Put(ctx, key, sealed);
}

tl::expected<std::string, BlobError> BlobStore::Get(const ContextPtr& ctx, const std::string& key) {
  if (!ValidObjectKey(key)) {
    return tl::unexpected(BlobError{BlobFault::kMissing, "invalid object key"});
  }
  // Two layers of result: the outer one fails when the store does, the inner one is empty when the
  // object does not exist.
  auto sealed = objects_->Get(ctx, key, kMaxSealedBlobBytes);
  if (!sealed) {
    return tl::unexpected(BlobError{BlobFault::kStore, sealed.error()});
  }
  if (!*sealed) {
    return tl::unexpected(BlobError{BlobFault::kMissing, "no such object"});
  }
  auto plain = Open(key, **sealed);
  if (!plain) {
    return tl::unexpected(BlobError{BlobFault::kUnopened, "the object does not open"});
  }
  return std::move(*plain);
}

RemoveResult BlobStore::Delete(const ContextPtr& ctx, const std::string& key) {
  if (!ValidObjectKey(key)) {
    return kInvalidKey;
  }
  return objects_->Delete(ctx, key);
}

tl::expected<size_t, std::string> BlobStore::RemoveUnfinishedWrites(Time before) {
  return objects_->RemoveUnfinishedWrites(before);
}

tl::expected<BlobKey, std::string> LoadOrCreateBlobKey(const std::string& path) {
  BlobKey key{};
  // Usually the first pass finds no file and creates it, and the second reads it. Two passes bound
  // the loop should the file vanish in between.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      // One byte more than a key, so that a file that is too long shows: 33 bytes or more stop at
      // 33 and are refused, while 32 end at the end of the file.
      char buf[kBlobKeyBytes + 1];
      size_t got = 0;
      for (;;) {
        const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR) {
          continue;
        }
        if (n <= 0) {
          break;
        }
        got += static_cast<size_t>(n);
        if (got == sizeof buf) {
          break;
        }
      }
      ::close(fd);
      if (got != kBlobKeyBytes) {
        OPENSSL_cleanse(buf, sizeof buf);
        return tl::unexpected("the blob key file " + path + " must hold exactly 32 bytes");
      }
      std::memcpy(key.data(), buf, kBlobKeyBytes);
      OPENSSL_cleanse(buf, sizeof buf);
      return key;
    }
    if (errno != ENOENT) {
      return tl::unexpected(ErrnoText("read the blob key file " + path));
    }
    // A whole private file under a temporary name, then linked to the real one: link fails
    // when another process got there first, and then its key is read instead.
    const std::string tmp = path + ".tmp-" + ID("");
    const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
      return tl::unexpected(ErrnoText("create the blob key file " + path));
    }
    RandomBytes(key.data(), key.size());
    const bool written = writeAll(out, std::string_view(reinterpret_cast<const char*>(key.data()),
                                                        key.size())) &&
                         ::fsync(out) == 0;
    ::close(out);
    // The generated key is not returned from memory: the next pass reads the file, so processes
    // that start together all end up with the key that was linked.
    OPENSSL_cleanse(key.data(), key.size());
    if (!written) {
      ::unlink(tmp.c_str());
      return tl::unexpected(ErrnoText("write the blob key file " + path));
    }
    const int linked = ::link(tmp.c_str(), path.c_str());
    // Saved because the unlink that follows may change errno.
    const int linkErr = errno;
    ::unlink(tmp.c_str());
    if (linked != 0 && linkErr != EEXIST) {
      errno = linkErr;
      return tl::unexpected(ErrnoText("create the blob key file " + path));
    }
    // Read back what is now under the name, ours or the other process's.
  }
  return tl::unexpected("the blob key file " + path + " could not be created");
}

}  // namespace ostrel::httpapi
