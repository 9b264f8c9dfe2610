/*
 * Prepares the client config for joining an encrypted workspace, and fills a join receipt from the
 * device's crypto state. The first function records the state's path in the config; the second
 * opens the state through a config that must already name it.
 */
#include "clientcrypto/connect.h"

#include "client/connect.h"
#include "clientcrypto/invite.h"
#include "clientcrypto/state.h"

namespace ostrel::clientcrypto {

tl::expected<void, std::string> prepareEncryptedConnect(const ContextPtr& ctx,
                                                        client::Config& cfg, std::string& invite,
                                                        bool e2ee, std::ostream& notice) {
  // Kept whole because invite is cut to its address below, while prepareAdmissionJoin takes the
  // full text.
  const std::string typed = invite;
  auto split = cryptoJoinAddress(invite);
  if (!split) {
    return tl::unexpected(split.error());
  }
  invite = split->first;
  const Bytes& root = split->second;
  if (root.empty() && !e2ee) {
    return {};
  }
  // An empty invite with e2ee set passes, and newCrypto then gets an empty root.
  if (root.empty() && !invite.empty()) {
    return tl::unexpected(
        std::string("encrypted joining requires the complete pinned E2EE invitation"));
  }
  auto addr = client::connectAddress(invite, cfg.Server);
  if (!addr) {
    return tl::unexpected(addr.error());
  }
  cfg.Server = addr->first;
  // An existing state is kept; the server change stays in cfg and is not saved here.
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
  if (auto ok = prepareAdmissionJoin(ctx, typed, cfg); !ok) {
    return ok;
  }
  // Saved last, so a failure above never records the new path.
  return client::save(cfg);
}

tl::expected<void, std::string> cryptoPendingJoin(const ContextPtr& ctx,
                                                  core::JoinReceipt& receipt,
                                                  const client::Config& cfg) {
  auto done = withCrypto(ctx, cfg, [&](CryptoState& s) -> tl::expected<JSON, std::string> {
    auto device = s.OwnDevice("");
    if (!device) {
      return tl::unexpected(device.error());
    }
    // Set only once the device lookup succeeds; the result travels through receipt, so the
    // returned JSON is empty.
    receipt.AutomaticAdmission = s.JoinAdmission.has_value();
    receipt.Fingerprint = device->Fingerprint();
    receipt.VerificationPhrase = receipt.Fingerprint;
    return JSON();
  });
  if (!done) {
    return tl::unexpected(done.error());
  }
  return {};
}

}  // namespace ostrel::clientcrypto
