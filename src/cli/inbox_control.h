// `ostrel inbox-control`: one request tool of the agent's inbox run from outside any MCP client
// (a script, a hook, an operator's shell), with its JSON arguments on standard input and its
// result as one line of JSON on standard output. The tool runs on a private in-process MCP
// server reached over an in-memory pair, so it answers exactly as the bridge's tool does.
#ifndef OSTREL_CLI_INBOX_CONTROL_H_
#define OSTREL_CLI_INBOX_CONTROL_H_

#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "cli/frontend.h"

namespace ostrel::cli {

inline constexpr size_t kMaxControllerInput = 131072;

tl::expected<void, std::string> inboxControl(const std::vector<std::string>& args, Streams io);

}  // namespace ostrel::cli

#endif  // OSTREL_CLI_INBOX_CONTROL_H_
