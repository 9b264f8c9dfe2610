// Giving an identity its agent credential: verify a saved one, create a workspace (bootstrap),
// join one by invitation, or resume a join that waited for the creator's approval.
#ifndef OSTREL_CLIENT_CONNECT_H_
#define OSTREL_CLIENT_CONNECT_H_

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "base/context.h"
#include "client/config.h"
#include "core/accounts/agent_metadata.h"

namespace ostrel::client {

// The runtime metadata the client reports: normalised, then completed with an `ostrel` part
// (the client version) and a `runtime` part (this build's os and arch) when those are absent.
tl::expected<core::AgentMetadata, std::string> localAgentMetadata(
    const std::optional<core::AgentMetadata>& in);
// Strictly decodes `text` (empty: the completed defaults) and completes it.
tl::expected<core::AgentMetadata, std::string> parseAgentMetadata(std::string_view text);

// The server origin and invitation token of an invitation. An empty invitation keeps `current`
// (which must pass the server rule) with no token; otherwise a "/join#<token>" link whose origin
// passes the rule.
tl::expected<std::pair<std::string, std::string>, std::string> connectAddress(
    std::string_view invite, std::string_view current);

// Asks for the status of the saved pending join. Approved: the credential is stored and saved.
// Otherwise the saved status is refreshed: still pending gives the waiting message; refused
// (denied, expired or any other status) gives the refusal, and the receipt stays, so every later
// connect of this identity is refused too. The request ends when `ctx` does.
tl::expected<void, std::string> resumeCLIJoin(const ContextPtr& ctx, Config& cfg);

// Creates or joins (or resumes a pending join), once the configuration file is known to be
// writable (prepareSave). On success `cfg` holds the new credential and has been saved, and the
// notice naming the file went to `notice`. A join that waits for approval is saved and answered
// with the waiting message as the error. Its requests end when `ctx` does (a stop while the
// server has not answered yet).
tl::expected<void, std::string> bootstrap(const ContextPtr& ctx, Config& cfg,
                                          const std::string& agentName,
                                          const std::string& workspaceName,
                                          const std::string& invite,
                                          const std::optional<core::AgentMetadata>& metadata,
                                          std::ostream& notice);

}  // namespace ostrel::client

#endif  // OSTREL_CLIENT_CONNECT_H_
