// A remote MCP session with the server's /mcp endpoint, carrying the identity's credential.
#ifndef OSTREL_CLI_REMOTE_H_
#define OSTREL_CLI_REMOTE_H_

#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "client/config.h"
#include "mcp/client.h"

namespace ostrel::cli {

// Opens and initialises a session as "ostrel-cli" with the client version. The server must pass
// the server rule first, so a credential never goes to a plain-HTTP remote host. The caller
// closes the session.
tl::expected<std::unique_ptr<mcp::Client>, std::string> remote(const client::Config& cfg);

}  // namespace ostrel::cli

#endif  // OSTREL_CLI_REMOTE_H_
