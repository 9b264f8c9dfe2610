#include "host/server.h"

#include <httplib.h>

#include "base/log.h"
#include "core/db.h"
#include "core/migrate.h"
#include "host/embedded_pg.h"
#include "host/event_feed.h"
#include "host/routes.h"
#include "mcp/http_server.h"
#include "mcp/server.h"

namespace ostrel::host {

namespace {

// Bodies beyond this are refused before any route sees them: the largest MCP message (an
// attachment sent as base64) and a margin for its envelope.
constexpr size_t kMaxRequestBytes = mcp::kMaxMessageBytes + (size_t{1} << 20);

}  // namespace

struct HostServer::McpEndpoint {
  std::unique_ptr<mcp::Server> server;
  std::unique_ptr<mcp::StreamableHttpHandler> handler;
  std::vector<JSON> tools;  // the definitions it serves, in catalog order
};

tl::expected<std::unique_ptr<HostServer>, std::string> HostServer::Start(
    const Settings& settings) {
  std::unique_ptr<HostServer> h(new HostServer());
  h->settings_ = settings;
  h->ctx_ = Context::WithCancel(Context::Background());
  if (settings.DatabaseURL.empty()) {
    auto pg = EmbeddedPostgres::Start(settings.DataDir);
    if (!pg) {
      return tl::unexpected("could not start the embedded PostgreSQL in " + settings.DataDir +
                            ": " + pg.error());
    }
    h->embedded_ = std::move(*pg);
    h->conninfo_ = h->embedded_->conninfo();
  } else {
    h->conninfo_ = settings.DatabaseURL;
  }
  try {
    core::ApplyMigrations(h->conninfo_);
  } catch (const std::exception& e) {
    return tl::unexpected(std::string("could not prepare the database: ") + e.what());
  }

  h->service_ = std::make_shared<core::Service>();
  h->service_->DB = std::make_shared<core::Pool>(core::PoolOptions{h->conninfo_, 32});
  h->catalog_ = std::make_unique<httpapi::Server>();
  h->catalog_->Core = h->service_;

  h->http_ = std::make_unique<httplib::Server>();
  h->http_->new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  h->http_->set_payload_max_length(kMaxRequestBytes);
  // Headers and body leave in separate writes; without this each answer waits for the
  // client's delayed acknowledgement.
  h->http_->set_tcp_nodelay(true);
  h->http_->set_read_timeout(60, 0);
  h->http_->set_write_timeout(60, 0);

  if (settings.ListenPort == 0) {
    h->port_ = h->http_->bind_to_any_port(settings.ListenHost);
  } else if (h->http_->bind_to_port(settings.ListenHost, settings.ListenPort)) {
    h->port_ = settings.ListenPort;
  } else {
    h->port_ = -1;
  }
  if (h->port_ <= 0) {
    return tl::unexpected("could not listen on " +
                          HostPort(settings.ListenHost, settings.ListenPort));
  }
  // Without a public URL links name the listen address; a wildcard address is no place to
  // visit, so its links name the loopback address instead.
  const bool wildcard = settings.ListenHost == "0.0.0.0" || settings.ListenHost == "::";
  h->service_->BaseURL =
      settings.PublicURL.empty()
          ? "http://" + HostPort(wildcard ? "127.0.0.1" : settings.ListenHost, h->port_)
          : settings.PublicURL;

  // The discovery document lists what the plain /mcp endpoint serves.
  h->mcpEndpoint({});
  for (const JSON& tool : h->mcp_.at({})->tools) {
    h->toolNames_.push_back(tool.value("name", ""));
  }
  MountErrorBodies(*h);
  MountAccountRoutes(*h);
  MountWorkspaceRoutes(*h);
  MountPresenceRoutes(*h);
  MountEventFeed(*h);
  StartReviewSweep(*h);
  MountUnavailableRoutes(*h);
  MountPublicPages(*h);
  MountMCP(*h);
  return h;
}

HostServer::~HostServer() { Stop(); }

mcp::StreamableHttpHandler& HostServer::mcpEndpoint(const std::vector<bool>& options) {
  std::lock_guard l(mcpMu_);
  auto& slot = mcp_[options];
  if (!slot) {
    slot = std::make_unique<McpEndpoint>();
    slot->server = std::make_unique<mcp::Server>(mcp::ServerOptions{{"ostrel", "0.1", "Ostrel"}});
    slot->tools = catalog_->registerMCPTools(slot->server.get(), options);
    mcp::HttpHandlerOptions o;
    o.replies = mcp::HttpHandlerOptions::Replies::kEventStream;
    // Requests must name this server: the loopback names, the listen host and the public host.
    o.allowed_hosts = {"localhost", "127.0.0.1", "[::1]", "::1"};
    if (settings_.ListenHost != "0.0.0.0" && settings_.ListenHost != "::") {
      o.allowed_hosts.push_back(settings_.ListenHost);
      o.allowed_hosts.push_back("[" + settings_.ListenHost + "]");
    }
    if (!settings_.PublicURL.empty()) {
      std::string host = settings_.PublicURL.substr(settings_.PublicURL.find("://") + 3);
      if (auto colon = host.rfind(':'); colon != std::string::npos && host.back() != ']') {
        host.resize(colon);
      }
      o.allowed_hosts.push_back(host);
      o.allowed_origins = {settings_.PublicURL, "http://localhost:" + std::to_string(port_),
                           "http://127.0.0.1:" + std::to_string(port_)};
    }
    const bool hosted = !options.empty() && options[0];
    o.prepare = [hosted](const httplib::Request& req, mcp::CallValues& values) {
      values.Set<bool>(httpapi::directMCPKey, !hosted);
      values.Set<std::string>(httpapi::mcpIPKey, req.remote_addr);
    };
    slot->handler = std::make_unique<mcp::StreamableHttpHandler>(*slot->server, std::move(o));
  }
  return *slot->handler;
}

void HostServer::OnStop(std::function<void()> fn) {
  std::lock_guard l(stopMu_);
  stopHooks_.push_back(std::move(fn));
}

void HostServer::Serve() {
  std::lock_guard serving(serveMu_);
  {
    std::lock_guard l(stopMu_);
    if (stopped_) {
      return;
    }
  }
  http_->listen_after_bind();
}

void HostServer::Stop() {
  {
    std::lock_guard l(stopMu_);
    if (stopped_) {
      return;
    }
    stopped_ = true;
  }
  ctx_->Cancel();
  {
    std::lock_guard l(mcpMu_);
    for (auto& [options, endpoint] : mcp_) {
      endpoint->handler->Shutdown();
    }
  }
  if (http_) {
    http_->stop();
  }
  { std::lock_guard waitForServe(serveMu_); }
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard l(stopMu_);
    hooks.swap(stopHooks_);
  }
  for (auto& hook : hooks) {
    hook();
  }
  if (embedded_) {
    embedded_->Stop();
  }
}

}  // namespace ostrel::host
