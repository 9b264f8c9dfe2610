#include "host/server.h"

#include <thread>

#include "base/log.h"
#include "core/db/db.h"
#include "core/db/migrate.h"
#include "host/auth.h"
#include "host/embedded_pg.h"
#include "host/event_feed.h"
#include "host/routes.h"
#include "base/files.h"
#include "httpapi/blob_store.h"
#include "httpapi/pluginui.h"
#include "httpapi/s3_client.h"
#include "http/server.h"
#include "mcp/http_server.h"
#include "mcp/server.h"

namespace ostrel::host {

namespace {

// The room panel's document under its current versioned URI, on every /mcp variant. Any other
// ui:// URI, an older version among them, is answered resource-not-found by the MCP layer.
void addPanelResource(mcp::Server& server) {
  const std::string& uri = httpapi::pluginUIVersionURI();
  const JSON meta{{"ui", {{"csp", JSON::object()}, {"prefersBorder", true}}}};
  server.AddResource(JSON{{"uri", uri},
                          {"name", "ostrel-rooms"},
                          {"title", "Ostrel rooms"},
                          {"description", "The Ostrel room panel"},
                          {"mimeType", std::string(httpapi::kPluginUIMime)},
                          {"_meta", meta}},
                     [meta](mcp::RequestContext&, const std::string& at) -> mcp::Reply {
                       return JSON{{"contents", JSON::array({{{"uri", at},
                                                              {"mimeType", std::string(
                                                                   httpapi::kPluginUIMime)},
                                                              {"text", httpapi::pluginUIDocument()},
                                                              {"_meta", meta}}})}};
                     });
}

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
    HostServer* raw = h.get();
    h->embedded_->OnFailure([raw](const std::string& why) { raw->fail(why); });
    h->conninfo_ = h->embedded_->conninfo();
  } else {
    h->conninfo_ = settings.DatabaseURL;
  }
  try {
    core::ApplyMigrations(h->conninfo_);
  } catch (const std::exception& e) {
    return tl::unexpected(std::string("could not prepare the database: ") + e.what());
  }

  // The key that seals every attachment, and where the sealed objects go.
  const std::string dataDir = settings.DataDir.empty() ? DefaultDataDir() : settings.DataDir;
  const std::string keyFile =
      settings.BlobKeyFile.empty() ? dataDir + "/blob.key" : settings.BlobKeyFile;
  if (keyFile == dataDir + "/blob.key") {
    if (auto made = MakePrivateDirs(dataDir); !made) {
      return tl::unexpected("could not create the data folder " + dataDir + ": " + made.error());
    }
  }
  auto blobKey = httpapi::LoadOrCreateBlobKey(keyFile);
  if (!blobKey) {
    return tl::unexpected(blobKey.error());
  }
  std::unique_ptr<httpapi::ObjectStore> objects;
  if (!settings.S3Endpoint.empty()) {
    objects = httpapi::S3ObjectStore(httpapi::S3Options{settings.S3Endpoint, settings.S3Bucket,
                                                        settings.S3Region, settings.S3AccessKeyID,
                                                        settings.S3SecretAccessKey});
  } else {
    const std::string dir = dataDir + "/blobs";
    if (auto made = MakePrivateDirs(dir); !made) {
      return tl::unexpected("could not create the attachment folder " + dir + ": " +
                            made.error());
    }
    objects = httpapi::LocalObjectStore(dir);
  }
  auto blobs = std::make_shared<httpapi::BlobStore>(*blobKey, std::move(objects));
  blobKey->fill(0);

  h->service_ = std::make_shared<core::Service>();
  h->service_->DB =
      std::make_shared<core::Pool>(core::PoolOptions{h->conninfo_, settings.DatabasePool});
  h->service_->Semantics = MakeSemanticEngine(settings.Semantic);
  h->catalog_ = std::make_unique<httpapi::Server>();
  h->catalog_->Core = h->service_;
  h->catalog_->Blobs = std::move(blobs);
  h->catalog_->ChatGPTOrigin = settings.ChatGPTOrigin;

  http::Limits limits = settings.Http;
  limits.maxBody = settings.MaxJsonBody;
  limits.longWorkers = std::max(limits.longWorkers, kLongWorkers);
  if (limits.workers == 0) {
    limits.workers =
        DefaultWorkers(settings.DatabasePool, std::max(1U, std::thread::hardware_concurrency()));
  }
  h->http_ = std::make_unique<http::Server>(limits);
  // Tool calls that answer with pages of history are built where the REST routes build theirs.
  h->catalog_->RunLarge = [http = h->http_.get()](const ContextPtr& ctx,
                                                   const std::function<void()>& task) {
    return http->RunBulk(ctx, task);
  };
  h->http_->SetCommonHeaders({{"X-Content-Type-Options", "nosniff"}});
  // Bound first, so links name the port; requests are read only once every route is mounted.
  auto port = h->http_->Bind(settings.ListenHost, settings.ListenPort);
  if (!port) {
    return tl::unexpected("could not listen on " +
                          HostPort(settings.ListenHost, settings.ListenPort) + ": " +
                          port.error());
  }
  h->port_ = *port;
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
  MountFileRoutes(*h);
  MountEventFeed(*h);
  StartReviewSweep(*h);
  StartUploadSweep(*h);
  StartSemanticSweep(*h, settings.SemanticSweepInterval);
  MountEncryptionRoutes(*h);
  MountPublicPages(*h);
  MountAgentGuides(*h);
  MountPageLinks(*h);
  MountMCP(*h);
  // The pool's connections open before the first request is read, each with its caches loaded:
  // opened on demand, the first burst after a start paid for a cold server process per
  // connection and waited on one another's workspace locks meanwhile.
  h->service_->DB->Warm(std::min(settings.DatabaseWarm, settings.DatabasePool));
  h->http_->Start();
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
    addPanelResource(*slot->server);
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
    o.prepare = [hosted](const http::Request& req, mcp::CallValues& values) {
      values.Set<bool>(httpapi::directMCPKey, !hosted);
      values.Set<std::string>(httpapi::mcpIPKey, ClientAddress(req));
    };
    if (settings_.MaxMcpBody != 0) {
      o.max_body = settings_.MaxMcpBody;
    }
    o.session_idle = settings_.McpSessionIdle;
    o.sessions_per_owner = settings_.McpSessionsPerClient;
    // A session opened with a credential counts against its agent alone, wherever it comes
    // from: agents that share a machine or a NAT never end or refuse one another's sessions.
    // One opened without counts against its client's address, until a call names its agent
    // with a connection argument (the tool call wrapper claims it for that agent then).
    o.session_owner = [](const http::Request& req) {
      if (const auto* agent = std::any_cast<core::Agent>(&req.state)) {
        return mcp::SessionOwner::Agent(agent->ID);
      }
      return mcp::SessionOwner::Address(httpapi::RateAddress(ClientAddress(req)));
    };
    slot->handler = std::make_unique<mcp::StreamableHttpHandler>(*slot->server, std::move(o));
  }
  return *slot->handler;
}

size_t HostServer::mcpMaxBody() const {
  return settings_.MaxMcpBody != 0 ? settings_.MaxMcpBody : mcp::kMaxMessageBytes;
}

void HostServer::OnStop(std::function<void()> fn) {
  std::lock_guard l(stopMu_);
  stopHooks_.push_back(std::move(fn));
}

void HostServer::Serve() {
  std::unique_lock l(stopMu_);
  stopCv_.wait(l, [this] { return done_ || failure_; });
}

void HostServer::fail(const std::string& why) {
  LogError("the embedded database stopped and could not be restarted: " + why);
  {
    std::lock_guard l(stopMu_);
    failure_ = why;
  }
  stopCv_.notify_all();
}

std::optional<std::string> HostServer::failure() const {
  std::lock_guard l(stopMu_);
  return failure_;
}

void HostServer::Stop() {
  {
    std::unique_lock l(stopMu_);
    if (stopped_) {
      // Another thread is stopping: return once it is done.
      stopCv_.wait(l, [this] { return done_; });
      return;
    }
    stopped_ = true;
  }
  if (http_) {
    // New requests are refused with 503 while those under way finish.
    http_->Drain(settings_.StopGrace);
    // Streams and long polls end below, and their clients come straight back: refused by a
    // closed listener, not caught in its closing.
    http_->StopAccepting();
  }
  ctx_->Cancel();
  {
    std::lock_guard l(mcpMu_);
    for (auto& [options, endpoint] : mcp_) {
      endpoint->handler->Shutdown();
    }
  }
  if (http_) {
    http_->Stop();
  }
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
  {
    std::lock_guard l(stopMu_);
    done_ = true;
  }
  stopCv_.notify_all();
}

}  // namespace ostrel::host
