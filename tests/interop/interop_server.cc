// The sample MCP server on standard input and output, for the SDK's client to start.
#include <csignal>

#include <unistd.h>

#include "mcp/stream_connection.h"
#include "sample_server.h"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  auto server = ostrel::mcp::testing::MakeSampleServer();
  ostrel::mcp::StreamConnection conn(STDIN_FILENO, STDOUT_FILENO);
  server->Serve(ostrel::Context::Background(), conn);
  return 0;
}
