// A connection over a pair of byte streams carrying one JSON message per line: the standard
// input and output of an MCP server, or the pipes to a server child process.
#ifndef OSTREL_MCP_STREAM_CONNECTION_H_
#define OSTREL_MCP_STREAM_CONNECTION_H_

#include <atomic>
#include <mutex>
#include <thread>

#include "base/platform/streams.h"
#include "mcp/connection.h"
#include "mcp/jsonrpc.h"

namespace ostrel::mcp {

class StreamConnection : public Connection {
 public:
  // Reads lines from `read_fd` and writes lines to `write_fd`; the descriptors stay owned by the
  // caller. A line longer than `max_line` bytes is skipped and reported through on_invalid.
  // REQUIRES: SIGPIPE is ignored by the process (a write to a closed pipe is then an error).
  StreamConnection(int read_fd, int write_fd, size_t max_line = kMaxMessageBytes);
  ~StreamConnection() override;

  void Start(ConnectionHandlers handlers) override;
  // Writes the message and a newline under the one writer lock of this connection.
  tl::expected<void, std::string> Send(const ContextPtr& ctx, const std::string& message) override;
  // Stops reading (the reader wakes at once) and refuses further sends.
  void Close() override;

 private:
  void read();

  int readFd_;
  int writeFd_;
  size_t maxLine_;
  platform::WakeableReader in_;  // woken by Close
  ConnectionHandlers handlers_;
  std::mutex writeMu_;
  std::atomic<bool> closed_{false};
  std::thread reader_;
};

}  // namespace ostrel::mcp

#endif  // OSTREL_MCP_STREAM_CONNECTION_H_
