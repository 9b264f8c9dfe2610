// The hosting server: one process that mounts the workspace service and its tool catalog on the
// asynchronous HTTP server. It serves the REST routes under /api/v1, the MCP endpoint /mcp, the
// discovery document, presence and the small pages for people who open a link in a browser.
//
// Start opens the database (the given URL, or a private cluster in the data folder), applies
// the migrations, builds the service and the catalog, mounts every route and binds the listen
// address and starts answering; Serve waits until Stop.
#ifndef OSTREL_HOST_SERVER_H_
#define OSTREL_HOST_SERVER_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "base/context.h"
#include "core/service.h"
#include "host/settings.h"
#include "httpapi/catalog.h"

namespace ostrel::http {
class Server;
}

namespace ostrel::mcp {
class Server;
class StreamableHttpHandler;
}  // namespace ostrel::mcp

namespace ostrel::host {

class EmbeddedPostgres;

class HostServer {
 public:
  // Threads of the long-wait pool (event feed, /mcp calls): the catalog's process-wide cap on
  // live waits, with room for the MCP calls that do not wait.
  static constexpr size_t kLongWorkers = httpapi::Guards::kStreamsPerProcess + 64;
  // How long a stop lets the ordinary requests under way finish.
  static constexpr std::chrono::seconds kDrainGrace{10};

  static tl::expected<std::unique_ptr<HostServer>, std::string> Start(const Settings& settings);

  // Stops (as Stop) when still running.
  ~HostServer();
  HostServer(const HostServer&) = delete;
  HostServer& operator=(const HostServer&) = delete;

  // What the routes are mounted on; add further routes before Serve.
  http::Server& http() { return *http_; }
  core::Service& service() { return *service_; }
  // The catalog's server object; its Guards hold the per-workspace wake signals.
  httpapi::Server& catalog() { return *catalog_; }
  // libpq connection string of the database in use.
  [[nodiscard]] const std::string& conninfo() const { return conninfo_; }
  // Ends when Stop begins: long waits and streams watch it to finish promptly.
  [[nodiscard]] const ContextPtr& context() const { return ctx_; }
  [[nodiscard]] int port() const { return port_; }
  // The public origin, without trailing slash.
  [[nodiscard]] const std::string& baseURL() const { return service_->BaseURL; }

  // Waits until Stop, or until the server cannot go on (see failure()). Call once.
  void Serve();
  // Why the server cannot go on (its embedded database stopped and could not be restarted), or
  // nothing. The program then stops and exits non-zero.
  [[nodiscard]] std::optional<std::string> failure() const;
  // Stops accepting and answers new requests 503 while the requests under way finish (at most
  // kDrainGrace), then ends streams and MCP sessions, stops serving, runs the stop hooks and
  // stops the embedded cluster. Safe to call from any thread (a signal watcher) and more than
  // once; returns once all of that is done.
  void Stop();

  // Runs `fn` during Stop, after serving has ended and before the database closes: where a
  // background task (a notification listener) is joined. Hooks run in the order added.
  void OnStop(std::function<void()> fn);

  // The endpoint of /mcp for the query's options (hosted=1, read_only=1, profile=quilm), built
  // on first use.
  mcp::StreamableHttpHandler& mcpEndpoint(const std::vector<bool>& options);
  // Largest /mcp message body.
  [[nodiscard]] size_t mcpMaxBody() const;
  // The names of the plain catalog's tools, in catalog order.
  [[nodiscard]] const std::vector<std::string>& toolNames() const { return toolNames_; }

 private:
  HostServer() = default;
  void mountMCP();

  struct McpEndpoint;

  Settings settings_;
  std::unique_ptr<EmbeddedPostgres> embedded_;
  std::string conninfo_;
  std::shared_ptr<core::Service> service_;
  std::unique_ptr<httpapi::Server> catalog_;
  std::unique_ptr<http::Server> http_;
  ContextPtr ctx_;
  int port_ = 0;
  std::vector<std::string> toolNames_;

  std::mutex mcpMu_;
  std::map<std::vector<bool>, std::unique_ptr<McpEndpoint>> mcp_;

  void fail(const std::string& why);

  mutable std::mutex stopMu_;
  std::condition_variable stopCv_;
  std::optional<std::string> failure_;
  bool stopped_ = false;  // Stop has begun
  bool done_ = false;     // Stop has finished
  std::vector<std::function<void()>> stopHooks_;
};

}  // namespace ostrel::host

#endif  // OSTREL_HOST_SERVER_H_
