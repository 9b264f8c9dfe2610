// `ostrel inbox-control`: one request tool of the agent's inbox run from outside any MCP client
// (a script, a hook, an operator's shell), with its JSON arguments on standard input and its
// result as one line of JSON on standard output. The tool runs on a private in-process MCP
// server reached over an in-memory pair, so it answers exactly as the bridge's tool does.
#ifndef OSTREL_CLI_INBOX_CONTROL_H_
#define OSTREL_CLI_INBOX_CONTROL_H_

#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "base/json.h"
#include "cli/frontend.h"

namespace ostrel::mcp {
class Server;
}

namespace ostrel::cli {

inline constexpr size_t kMaxControllerInput = 131072;

tl::expected<void, std::string> inboxControl(const std::vector<std::string>& args, Streams io);

// Calls `tool` on `server` through an in-memory pair, as client "ostrel-controller": the
// structured result, or the error (a tool error as the JSON text of its content list).
tl::expected<JSON, std::string> callPrivately(mcp::Server& server, const std::string& tool,
                                              const JSON& arguments);

// How `-connection` reaches a plugin connection's inbox: given the `-state-dir` value, the
// handle, the tool and its arguments, the tool's structured result. Installed by the program
// that links the harness plugin; without it the flag is refused.
using ConnectionControlFn = tl::expected<JSON, std::string> (*)(const std::string& stateDir,
                                                                const std::string& handle,
                                                                const std::string& tool,
                                                                JSON arguments);
void SetConnectionControl(ConnectionControlFn fn);

}  // namespace ostrel::cli

#endif  // OSTREL_CLI_INBOX_CONTROL_H_
