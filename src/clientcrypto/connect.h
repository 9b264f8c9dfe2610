// The encrypted preparation of a connect: the device's crypto state is made, beside the
// configuration file, before the service is contacted, so the creation or join that follows can
// carry the device. `connect` calls it today; `mcp` calls the same function before its bridge.
#ifndef OSTREL_CLIENTCRYPTO_CONNECT_H_
#define OSTREL_CLIENTCRYPTO_CONNECT_H_

#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "base/bytes.h"
#include "base/context.h"
#include "client/config.h"

namespace ostrel::clientcrypto {

// Splits an invitation into the invitation without its encryption parts and the creator's
// pinned 32-byte key (empty when the fragment pins none). A pinned part that is not unpadded
// base64url of 32 bytes after a non-empty code is "invalid encrypted invitation".
tl::expected<std::pair<std::string, Bytes>, std::string> cryptoJoinAddress(std::string_view invite);

// For an identity with neither a credential nor a pending join: strips `invite` (changed in
// place) and, when it pins a root or `e2ee` is set, makes the crypto state at the configuration
// file's path + ".e2ee.json" for the server origin and saves the configuration with it. Only the
// creation of a new encrypted workspace is supported by this build; what was written stays when
// a later step fails.
tl::expected<void, std::string> prepareEncryptedConnect(const ContextPtr& ctx,
                                                        client::Config& cfg, std::string& invite,
                                                        bool e2ee, std::ostream& notice);

}  // namespace ostrel::clientcrypto

#endif  // OSTREL_CLIENTCRYPTO_CONNECT_H_
