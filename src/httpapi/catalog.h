// The tool catalog: the server object whose handlers call the workspace service, the ordered
// list of MCP tool definitions and its registration on an MCP server.
#ifndef OSTREL_HTTPAPI_CATALOG_H_
#define OSTREL_HTTPAPI_CATALOG_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "core/accounts/agent.h"
#include "core/service.h"
#include "httpapi/guards.h"
#include "httpapi/result.h"

namespace ostrel::mcp {
class Server;
}

namespace ostrel::httpapi {

class BlobStore;

// Call values the hosting server attaches to each tool call (mcp::CallValues):
// the core::Agent of the request's bearer credential (absent without one),
inline const std::string identityKey = "ostrel.identity";
// bool true where a connection argument may stand in for client authorization,
inline const std::string directMCPKey = "ostrel.direct_mcp";
// the client's address as a std::string.
inline const std::string mcpIPKey = "ostrel.client_ip";

// A tool's handler: the call's context, the effective caller (empty for the bootstrap tools) and
// the arguments as the text of one JSON object without `connection`.
using ToolFn =
    std::function<ToolReturn(const ContextPtr& ctx, const core::Agent& agent, const std::string& args)>;
// A handler that also takes the call's client address (the value under mcpIPKey; empty when
// none is known): a tool whose work counts against its client, as the same work over REST does.
using ClientToolFn = std::function<ToolReturn(const ContextPtr& ctx, const core::Agent& agent,
                                              const std::string& args, const std::string& client)>;

// An argument its tool judges itself when a call gives it another JSON type than its property
// declares: the general type check leaves it to the tool, whose own answer callers rely on.
// `refusal` is that answer when the tool refuses such a value (the device's tool dispatcher
// gives it too when it answers the tool there); without one the tool reads the value as absent
// and refuses what that means (a room name read as empty: invalid_name).
struct OwnArgument {
  std::string name;
  std::optional<core::Error> refusal;
};
using OwnArguments = std::vector<OwnArgument>;
using OwnArgumentsByTool = std::map<std::string, OwnArguments, std::less<>>;

// How long one events_wait call waits for new events, and how often it looks again when no
// wake signal arrives. Tests shorten them; the hosting server keeps the defaults.
struct EventWaitBounds {
  std::chrono::milliseconds deadline{25000};
  std::chrono::milliseconds tick{1000};
};

// True when message protection is on: MESSAGE_PROTECTION_ENABLED is exactly "true", read
// through `env` (the service's injected reader; empty: the process environment). Read again at
// every catalog build, so a changed environment takes effect at the next build only.
bool messageProtectionEnabled(const core::EnvReader& env = {});

// The catalog's server object. Handlers capture the Server they were built for; the client's
// empty Server has no Core and its handlers are never called.
class Server {
 public:
  std::shared_ptr<core::Service> Core;
  // Where attachments are stored sealed; absent in the client's empty Server.
  std::shared_ptr<BlobStore> Blobs;
  Guards guards;
  EventWaitBounds eventWait;
  // The ChatGPT web application's origin, where the panel's chatgpt deep links point.
  std::string ChatGPTOrigin = "https://chatgpt.com";
  // Runs a tool call whose answer is large (a page of history) where such answers are built,
  // and returns once it has run; false when it could not run (no room, the server stopping,
  // the call's context ended while it waited). Unset, the call runs where it is.
  std::function<bool(const ContextPtr&, const std::function<void()>&)> RunLarge;

  // The ordered tool definitions that pass the options (by position: hosted OAuth mode,
  // read-only mode, Quilm profile mode; missing ones are off). With an MCP server each listed
  // tool is also added to it behind the tool call wrapper, and the panel tools are included.
  // With `own`, the arguments each listed tool judges itself are collected there as well.
  std::vector<JSON> registerMCPTools(mcp::Server* mcp, const std::vector<bool>& options = {},
                                     OwnArgumentsByTool* own = nullptr);
};

// The client's copy: no MCP server, no options, no connection property, no wrapper. With `own`,
// the arguments each tool judges itself, which the device's tool dispatcher must know too.
std::vector<JSON> MCPTools(OwnArgumentsByTool* own = nullptr);

}  // namespace ostrel::httpapi

#endif  // OSTREL_HTTPAPI_CATALOG_H_
