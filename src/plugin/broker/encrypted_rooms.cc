// Independent encrypted rooms of a plugin connection: creating one with this device as its
// creator, joining one by its creator's invitation, and saving what they change into the
// connection record without losing what other tasks wrote meanwhile.
#include "clientcrypto/rooms.h"
#include "clientcrypto/tool.h"
#include "plugin/broker/broker.h"

namespace ostrel::plugin {

tl::expected<void, std::string> PluginBroker::saveCryptoConfig(const std::string& handle,
                                                               const client::Config& cfg,
                                                               CryptoSave what) {
  // Pairing, setup and bindings rewrite the same record from other threads, and other plugin
  // processes add rooms of their own: only the encryption fields move, onto the record as it is.
  std::lock_guard lock(mu_);
  auto fresh = store_.load(handle);
  if (!fresh) {
    return tl::unexpected(fresh.error());
  }
  client::Config& saved = fresh->Config;
  if (saved.Token != cfg.Token || saved.Server != cfg.Server) {
    return tl::unexpected(std::string(clientcrypto::kSavedConnectionChanged));
  }
  clientcrypto::mergeJoinedRooms(saved, cfg);
  if (what == CryptoSave::kWithPendingRoom) {
    saved.PendingEncryptedRoom = cfg.PendingEncryptedRoom;
  }
  return store_.save(*fresh);
}

tl::expected<JSON, std::string> PluginBroker::createEncryptedRoom(const ContextPtr& ctx,
                                                                  const PluginConnection& rec,
                                                                  const std::string& name) {
  client::Config cfg = rec.Config;
  const std::string handle = rec.Handle;
  return clientcrypto::createLocalEncryptedRoom(
      ctx, cfg, cryptoStatePath(handle), name,
      [this, &handle](const client::Config& c) -> tl::expected<void, std::string> {
        return saveCryptoConfig(handle, c, CryptoSave::kWithPendingRoom);
      });
}

tl::expected<JSON, std::string> PluginBroker::joinEncryptedRoom(const ContextPtr& ctx,
                                                                const PluginConnection& rec,
                                                                const std::string& invite) {
  client::Config cfg = rec.Config;
  const std::string handle = rec.Handle;
  return clientcrypto::joinIndependentRoom(
      ctx, cfg, invite, [this, &handle](const client::Config& c) -> tl::expected<void, std::string> {
        return saveCryptoConfig(handle, c, CryptoSave::kRoomsOnly);
      });
}

}  // namespace ostrel::plugin
