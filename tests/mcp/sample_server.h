// A small MCP server for the tests and the interop peers: echo, add (structured output), fail,
// notify (two notifications during the call), wait (runs until cancelled), big (a reply of a
// given size), panel (title, icons, outputSchema and _meta), and one UI resource.
#ifndef OSTREL_TESTS_MCP_SAMPLE_SERVER_H_
#define OSTREL_TESTS_MCP_SAMPLE_SERVER_H_

#include <memory>

#include "mcp/server.h"

namespace ostrel::mcp::testing {

inline constexpr const char* kPanelUri = "ui://sample/panel.html";

std::unique_ptr<Server> MakeSampleServer();

}  // namespace ostrel::mcp::testing

#endif  // OSTREL_TESTS_MCP_SAMPLE_SERVER_H_
