// The encrypted preparation of a connect: the device's crypto state is made, beside the
// configuration file, before the service is contacted, so the creation or join that follows can
// carry the device. `connect` and `mcp` call it for an identity without a credential.
#ifndef OSTREL_CLIENTCRYPTO_CONNECT_H_
#define OSTREL_CLIENTCRYPTO_CONNECT_H_

#include <iosfwd>
#include <string>

#include <tl/expected.hpp>

#include "base/context.h"
#include "client/config.h"
#include "core/rooms/invite_link.h"

namespace ostrel::clientcrypto {

// For an identity with neither a credential nor a pending join: strips `invite` (changed in
// place) of its encryption parts and, when it pins a root or `e2ee` is set, makes the crypto
// state at the configuration file's path + ".e2ee.json" for the server origin (pinning the
// root when joining), stores any automatic-admission proof the invitation as typed carries, and
// saves the configuration. What was written stays when a later step fails.
tl::expected<void, std::string> prepareEncryptedConnect(const ContextPtr& ctx,
                                                        client::Config& cfg, std::string& invite,
                                                        bool e2ee, std::ostream& notice);

// Completes the pending receipt of an encrypted join from the crypto state: whether an
// admission proof went with it, this device's fingerprint, and that fingerprint as the phrase
// the user shows the creator.
tl::expected<void, std::string> cryptoPendingJoin(const ContextPtr& ctx,
                                                  core::JoinReceipt& receipt,
                                                  const client::Config& cfg);

}  // namespace ostrel::clientcrypto

#endif  // OSTREL_CLIENTCRYPTO_CONNECT_H_
