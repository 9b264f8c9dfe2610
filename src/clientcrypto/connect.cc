#include "clientcrypto/connect.h"

#include "base/base64.h"
#include "client/connect.h"
#include "clientcrypto/state.h"

namespace ostrel::clientcrypto {

tl::expected<std::pair<std::string, Bytes>, std::string> cryptoJoinAddress(
    std::string_view invite) {
  const size_t hash = invite.find('#');
  if (hash == std::string_view::npos) {
    return std::pair{std::string(invite), Bytes()};
  }
  std::string_view fragment = invite.substr(hash + 1);
  // The automatic-admission part follows the root; this build does not admit by it.
  fragment = fragment.substr(0, fragment.find(".auto."));
  const size_t sep = fragment.find(".e2ee.");
  if (sep == std::string_view::npos) {
    return std::pair{std::string(invite.substr(0, hash + 1)) + std::string(fragment), Bytes()};
  }
  std::string_view code = fragment.substr(0, sep);
  auto root = Base64Decode(fragment.substr(sep + 6), Base64::kUrlRaw);
  if (code.empty() || !root || root->size() != 32) {
    return tl::unexpected(std::string("invalid encrypted invitation"));
  }
  return std::pair{std::string(invite.substr(0, hash + 1)) + std::string(code), std::move(*root)};
}

tl::expected<void, std::string> prepareEncryptedConnect(const ContextPtr& ctx,
                                                        client::Config& cfg, std::string& invite,
                                                        bool e2ee, std::ostream& notice) {
  auto split = cryptoJoinAddress(invite);
  if (!split) {
    return tl::unexpected(split.error());
  }
  invite = split->first;
  const Bytes& root = split->second;
  if (root.empty() && !e2ee) {
    return {};
  }
  if (root.empty() && !invite.empty()) {
    return tl::unexpected(
        std::string("encrypted joining requires the complete pinned E2EE invitation"));
  }
  if (!root.empty()) {
    return tl::unexpected(std::string(
        "joining an encrypted workspace is not supported by this build of ostrel yet"));
  }
  auto addr = client::connectAddress(invite, cfg.Server);
  if (!addr) {
    return tl::unexpected(addr.error());
  }
  cfg.Server = addr->first;
  if (!cfg.CryptoPath.empty()) {
    return {};
  }
  auto path = client::configPath();
  if (!path) {
    return tl::unexpected(path.error());
  }
  cfg.CryptoPath = *path + ".e2ee.json";
  if (auto ok = newCrypto(ctx, cfg.CryptoPath, cfg.Server, root, &notice); !ok) {
    return ok;
  }
  return client::save(cfg);
}

}  // namespace ostrel::clientcrypto
