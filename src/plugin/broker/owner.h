// The inbox owner bridge. Only one process may hold a connection's inbox (its state file is
// locked), yet a harness often runs several plugin processes for one task. The process that
// opened an inbox serves that handle's inbox tools to its siblings: it listens on a loopback
// port and publishes the port and a per-run bearer secret in an owner file beside the connection
// record; every other process forwards those tools there instead of opening the inbox itself.
// Nobody ever takes an inbox over from a live or a dead owner.
//
// While it serves, the owner holds an exclusive lock beside each owner file. A file outlives an
// owner that died, and the port it names may by then belong to any other program: a sibling
// probes the lock before it sends anything (the secret, claim tokens, reply texts) and, finding
// it free, stops with the unavailable answer instead of connecting.
#ifndef OSTREL_PLUGIN_OWNER_H_
#define OSTREL_PLUGIN_OWNER_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <tl/expected.hpp>

#include "base/context.h"
#include "base/files.h"
#include "base/json.h"
#include "base/record.h"
#include "plugin/broker/session_runtime.h"

namespace ostrel::http {
class Server;
}
namespace ostrel::mcp {
class Client;
class Server;
class Connection;
}  // namespace ostrel::mcp

namespace ostrel::plugin {

class PluginBroker;

inline constexpr std::string_view kOwnerClientName = "ostrel-inbox-owner";
inline constexpr std::string_view kOwnerClientVersion = "0.2.17";
inline constexpr size_t kOwnerMaxRequest = size_t{2} << 20;
inline constexpr size_t kOwnerMaxReply = size_t{4} << 20;
// Longer than the longest delegated wait (an hour), so neither side cuts one short.
inline constexpr std::chrono::seconds kOwnerCallLimit{3610};
inline constexpr std::chrono::seconds kOwnerConnectLimit{5};

// What the owner answers over HTTP.
inline constexpr std::string_view kOwnerUnsupported = "unsupported inbox request";
inline constexpr std::string_view kOwnerInvalid = "invalid inbox request";
inline constexpr std::string_view kOwnerUnavailable = "inbox owner unavailable";
inline constexpr std::string_view kOwnerControllerOnly =
    "owned worker bridge only accepts controller decisions";

// What a sibling's tool answers when it cannot reach the owner.
inline constexpr std::string_view kBridgeUnreadable =
    "cannot read the parent's inbox bridge; stop without taking over";
inline constexpr std::string_view kBridgeInvalid =
    "invalid parent inbox bridge; stop without taking over";
inline constexpr std::string_view kBridgeUnavailable =
    "parent inbox bridge unavailable or cancelled; stop without retrying or taking over; retain "
    "any worker claim for recovery";
inline constexpr std::string_view kBridgeFailed =
    "parent inbox bridge failed; stop without retrying or taking over; retain any worker claim "
    "for recovery";

// The owner file: where a sibling finds the owner of one handle's inbox.
struct OwnerReference {
  bool ControllerOnly = false;
  int64_t Port = 0;
  std::string Secret;
  static constexpr auto Fields() {
    using R = OwnerReference;
    return std::tuple{Field(&R::ControllerOnly, "controller_only", Omit::kEmpty,
                            "the bridge accepts controller decisions only"),
                      Field(&R::Port, "port", "the owner's loopback port"),
                      Field(&R::Secret, "secret", "the bearer secret of this publication")};
  }
};

// The 13 tools the bridge carries, and the four a controller-only bridge accepts.
[[nodiscard]] bool inboxOwnerTool(std::string_view name);
[[nodiscard]] bool controllerDecision(std::string_view name);
// The `connection` string of raw tool arguments; empty when absent or not a string.
[[nodiscard]] std::string inboxOwnerHandle(const JSON& arguments);
// The owner file of a connection record.
[[nodiscard]] inline std::string ownerReferencePath(const std::string& recordPath) {
  return recordPath + ".owner";
}

// Whether the owner behind an owner file still serves: its lock is held.
enum class OwnerPresence { kServing, kGone };
// Takes and releases the lock at once. A lock that cannot be taken for another reason than
// being held counts as gone: nothing is sent to a port nobody vouches for.
[[nodiscard]] OwnerPresence probeOwner(const std::string& ownerPath);

// Reads and checks an owner file. The error is the tool answer; a missing file is nullopt.
tl::expected<std::optional<OwnerReference>, std::string> readOwnerReference(
    const std::string& ownerPath);

// Posts one tool call (`params`: name and arguments) to the owner and returns its tool result;
// every failure becomes an error result. No redirect is followed.
[[nodiscard]] JSON forwardInboxOwner(const ContextPtr& ctx, bool controllerOnly, int64_t port,
                                     const std::string& secret, const JSON& params);

// The running owner of one broker: the loopback server, an in-memory MCP session of the
// broker's tool server, and the published references with their locks. Thread-safe.
class InboxOwner {
 public:
  // Listens on 127.0.0.1:0 and connects the in-memory client to `tools`, which the owner keeps
  // alive until it has stopped serving.
  static tl::expected<std::unique_ptr<InboxOwner>, std::string> start(
      PluginBroker& broker, std::shared_ptr<mcp::Server> tools);
  ~InboxOwner();
  InboxOwner(const InboxOwner&) = delete;
  InboxOwner& operator=(const InboxOwner&) = delete;

  [[nodiscard]] int port() const { return port_; }
  // Writes a fresh reference for `handle` to the owner file beside `recordPath`, holding the
  // lock beside it from now until close.
  tl::expected<void, std::string> publish(const std::string& handle,
                                          const std::string& recordPath, bool controllerOnly);
  // The handle's published reference.
  [[nodiscard]] std::optional<OwnerReference> reference(const std::string& handle) const;
  // Writes this process's runtime file at `path` (runtime-<pid>.json) with the owner's port and
  // a fresh secret, replacing it atomically, and holds the lock beside it until close. Once;
  // refused once retired. At close the file stays, without port and secret: the mark that this
  // harness's plugin has stopped.
  tl::expected<void, std::string> publishRuntime(const std::string& path,
                                                 RuntimeReference ref);
  [[nodiscard]] bool runtimePublished() const;
  // Marks the runtime file stopped, as close leaves it, while this process may still be
  // serving: the first step of a stop, since the harness that asked for it may kill the process
  // at any moment now. The mark is one write over the published file in place, without a flush:
  // it waits neither for the disk (a new file and a rename wait on the file system's journal
  // while other processes flush theirs) nor for a publication under way, which writes the mark
  // itself once its file is in place. Its lock stays held until close. Later calls do nothing.
  void retireRuntime();
  // The runtime file's secret; empty before publishRuntime and once retired.
  [[nodiscard]] std::string runtimeSecret() const;
  // Runs one tool call on the broker's tool server.
  [[nodiscard]] JSON call(const ContextPtr& ctx, const std::string& name, const JSON& arguments);
  // Stops serving, closes the sessions, removes the owner files and releases their locks. Once.
  void close();

 private:
  InboxOwner() = default;

  std::unique_ptr<http::Server> http_;
  std::shared_ptr<mcp::Server> tools_;
  std::unique_ptr<mcp::Client> client_;
  std::unique_ptr<mcp::Connection> serverEnd_;
  ContextPtr serving_;
  std::thread serve_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::map<std::string, OwnerReference> refs_;
  std::map<std::string, std::string> paths_;
  std::map<std::string, LockFile> locks_;
  bool closed_ = false;

  // The runtime file has locks of its own, apart from mu_ (held while owner files are written
  // and flushed): publishMu_ orders its publication, which writes and flushes, before close;
  // runtimeMu_ guards what the mark needs and is never held across anything slower than the
  // mark's own write, so that a stop never waits behind the disk. Order: publishMu_, then
  // runtimeMu_.
  std::mutex publishMu_;
  LockFile runtimeLock_;  // guarded by publishMu_
  mutable std::mutex runtimeMu_;
  std::string runtimePath_;
  std::string runtimeSecret_;
  std::string runtimeMark_;  // runtimeStopMark of the published record
  int runtimeFd_ = -1;       // the published file, open for the mark; -1 when it could not be
  bool runtimeRetired_ = false;

  // Writes the stop mark over the published file. REQUIRES: runtimeMu_ held, runtimePath_ set.
  void markRuntimeStoppedLocked();
};

}  // namespace ostrel::plugin

#endif  // OSTREL_PLUGIN_OWNER_H_
