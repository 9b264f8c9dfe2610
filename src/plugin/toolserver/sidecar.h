// `ostrel sidecar`: the plugin tool server for a host that embeds the program as a child and
// speaks JSON lines instead of MCP. The host writes one request object per line on standard
// input; the sidecar writes a ready line, one reply per request in arrival order, and wake
// notices between replies, each line canonical JSON. Inside, the sidecar is an in-memory MCP
// client of its own plugin tool server, so every tool behaves exactly as it does for `plugin`.
#ifndef OSTREL_PLUGIN_SIDECAR_H_
#define OSTREL_PLUGIN_SIDECAR_H_

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/context.h"
#include "base/json.h"
#include "base/platform/streams.h"
#include "cli/frontend.h"
#include "plugin/broker/broker.h"

namespace ostrel::plugin {

inline constexpr size_t kSidecarMaxLine = size_t{2} << 20;
inline constexpr size_t kSidecarFirstBuffer = 4096;
inline constexpr std::string_view kSidecarProtocol = "ostrel/1";
inline constexpr std::string_view kSidecarClientName = "ostrel-sidecar";
inline constexpr std::string_view kSidecarBadRequest =
    "request requires id, method, and optional params object";
inline constexpr std::string_view kSidecarBadHostStatus =
    "host_status requires connection and boolean available";

// Lines from a file descriptor, with a stop that wakes a read blocked on it: the descriptor is
// polled together with a wake pipe (closing the descriptor alone does not end a blocked read).
// The buffer starts at 4 KiB and grows to the line limit.
class LineReader {
 public:
  explicit LineReader(int fd, size_t maxLine = kSidecarMaxLine);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its newline; nullopt at the end of input or once stopped (lines
  // already read but not yet taken are dropped then). A line longer
  // than the limit and a failed read are errors.
  tl::expected<std::optional<std::string>, std::string> next();
  // Ends the reading; safe from any thread, more than once.
  void Stop();

 private:
  int fd_;
  size_t maxLine_;
  platform::WakeableReader in_;  // woken by Stop
  std::atomic<bool> stopped_{false};
  std::string buf_;
  size_t start_ = 0;
  bool eof_ = false;
};

// The line loop over `in` and the output descriptor `outFd`. Installs the broker's notify; the
// broker is closed before the tool server goes away.
tl::expected<void, std::string> sidecar(const ContextPtr& ctx, PluginBroker& broker,
                                        const std::vector<JSON>& catalog, LineReader& in,
                                        int outFd);

// `ostrel sidecar [flags]`.
tl::expected<void, std::string> sidecarCommand(const std::vector<std::string>& args,
                                               cli::Streams io);

}  // namespace ostrel::plugin

#endif  // OSTREL_PLUGIN_SIDECAR_H_
