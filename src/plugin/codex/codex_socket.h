// The WebSocket transport of the Codex client: an app-server that is already running, reached
// over ws or wss, or over its Unix control socket (dialled whatever the URL says, with the URL
// "ws://localhost"). The whole connection is bound to the context it was opened under.
#ifndef OSTREL_PLUGIN_CODEX_SOCKET_H_
#define OSTREL_PLUGIN_CODEX_SOCKET_H_

#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "base/context.h"
#include "plugin/codex/codex_rpc.h"
#include "plugin/broker/record.h"

namespace ostrel::plugin {

// $CODEX_HOME (when set and non-empty, else ~/.codex)/app-server-control/app-server-control.sock.
tl::expected<std::string, std::string> defaultCodexSocket();

// Validates `target`, reads its credential and opens the WebSocket: "Authorization: Bearer ..."
// only for a non-empty credential; wss checks the certificate against the system's roots and
// the host name; a redirect is never followed (the upgrade fails); incoming messages are bounded
// at 8 MiB. `close()` on the client ends the connection with the WebSocket closing handshake,
// waiting a moment at most for the app-server's side of it; an ended context drops it at once.
tl::expected<std::unique_ptr<CodexRPC>, std::string> openCodexTarget(const ContextPtr& ctx,
                                                                     const CodexTarget& target);

}  // namespace ostrel::plugin

#endif  // OSTREL_PLUGIN_CODEX_SOCKET_H_
