#include "clientcrypto/room_states.h"

#include "base/files.h"
#include "base/platform/files.h"
#include "clientcrypto/membership.h"

namespace ostrel::clientcrypto {

struct RoomStates::Held {
  CryptoState state;
  std::string text;  // the file's bytes as decoded or as last written
  int fd = -1;       // that file, kept open so that its inode is not reused
  platform::FileInfo st{};
  bool trusted = false;
  // The state's folder as it was when its leftover temporary files were last cleared: a
  // temporary file made or removed since changes it, so a folder that looks the same needs no
  // new listing.
  platform::FileInfo swept{};
  bool sweptValid = false;

  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { drop(); }

  void release() {
    if (fd >= 0) {
      platform::CloseFd(fd);
    }
    fd = -1;
  }

  void drop() {
    release();
    SecureZero(text);
    text.clear();
    ZeroState(state);
    state = CryptoState();
    trusted = false;
    sweptValid = false;
  }

  [[nodiscard]] bool sweptSince(const std::string& path) const {
    platform::FileInfo now;
    return sweptValid && platform::StatPath(DirOf(path), &now) == 0 && now.device == swept.device &&
           now.inode == swept.inode && now.modifiedNs == swept.modifiedNs &&
           now.changedNs == swept.changedNs;
  }

  void noteSwept(const std::string& path) {
    sweptValid = platform::StatPath(DirOf(path), &swept) == 0;
  }

  // Whether the file at `path` is still the one held, unchanged and private.
  [[nodiscard]] bool current(const std::string& path) const {
    platform::FileInfo now;
    return fd >= 0 && platform::StatPath(path, &now) == 0 && now.regular && now.ownerOnly &&
           now.device == st.device && now.inode == st.inode && now.size == st.size &&
           now.modifiedNs == st.modifiedNs && now.changedNs == st.changedNs;
  }

  // Holds the file now at `path` (just written or just read under the lock).
  void hold(const std::string& path) {
    if (fd >= 0) {
      platform::CloseFd(fd);
    }
    fd = platform::OpenFile(path, platform::kOpenRead | platform::kOpenNoFollow);
    if (fd >= 0 && platform::StatFd(fd, &st) != 0) {
      platform::CloseFd(fd);
      fd = -1;
    }
  }
};

RoomStates::RoomStates() = default;
RoomStates::~RoomStates() = default;

const RosterCache::Entry* RoomStates::cachedRoster(const client::Config& cfg,
                                                   int64_t epoch) const {
  auto it = held_.find(cfg.CryptoPath);
  if (it == held_.end() || !it->second || it->second->fd < 0) {
    return nullptr;
  }
  return rosters_.cached(it->second->state, epoch, cfg);
}

tl::expected<JSON, std::string> RoomStates::run(const ContextPtr& ctx, const client::Config& cfg,
                                                bool trust, const ItemOp& op) {
  const std::string& path = cfg.CryptoPath;
  CryptoLock lock;
  if (auto ok = lock.acquire(ctx, path); !ok) {
    return tl::unexpected(ok.error());
  }
  auto& slot = held_[path];
  if (!slot) {
    slot = std::make_unique<Held>();
  }
  Held& h = *slot;
  if (h.current(path)) {
    if (cfg.Server != h.state.Server) {
      return tl::unexpected(std::string(kOtherServer));
    }
    if (!h.sweptSince(path)) {
      if (auto ok = cleanupPrivateTemps(path, &h.state.Identity); !ok) {
        return tl::unexpected(ok.error());
      }
      h.noteSwept(path);
    }
  } else {
    // New to this call, or written by someone else since: read as withCrypto reads it, and
    // checked again.
    h.drop();
    if (auto ok = loadCryptoState(cfg, h.text, h.state); !ok) {
      h.drop();
      return tl::unexpected(ok.error());
    }
    h.hold(path);
    h.noteSwept(path);  // loading cleared them
  }

  const bool check = trust && !h.trusted;
  if (!check) {
    bool wantsChange = false;
    auto result = op(h.state, &wantsChange);
    if (!wantsChange) {
      return result;
    }
  }
  // The file is written below only under the lock, so no other writer can come between: the
  // handle that keeps its identity from being reused between runs is closed until then, since
  // a Windows replace without POSIX semantics is refused while any handle holds the target.
  h.release();
  tl::expected<JSON, std::string> result = JSON();
  {
    // A save inside the item (the trust check's progress, a sealing) is the text compared below.
    HeldStateText held(path, h.text);
    if (check) {
      if (auto ok = ensureCrypto(ctx, h.state, cfg); !ok) {
        result = tl::unexpected(ok.error());
      } else {
        h.trusted = true;
      }
    }
    if (result) {
      result = op(h.state, nullptr);
    }
  }
  // As withCrypto: progress made before a failure is kept, an unchanged state not rewritten.
  auto written = commitState(path, h.state, h.text);
  if (written) {
    // The item may have saved progress itself: whatever is at the path now is this state.
    h.hold(path);
  } else {
    h.drop();
  }
  if (!result) {
    return result;
  }
  if (!written) {
    return tl::unexpected(written.error());
  }
  return result;
}

}  // namespace ostrel::clientcrypto
