#include "cli/remote.h"

#include "mcp/http_client_connection.h"

namespace ostrel::cli {

using client::Config;
using client::validateServer;
using client::kClientVersion;

tl::expected<std::unique_ptr<mcp::Client>, std::string> remote(const Config& cfg) {
  if (auto ok = validateServer(cfg.Server); !ok) {
    return tl::unexpected(ok.error());
  }
  mcp::HttpClientOptions http;
  http.url = cfg.Server + "/mcp";
  http.bearer = cfg.Token;
  mcp::ClientOptions options;
  options.info = {"ostrel-cli", std::string(kClientVersion), ""};
  auto client = std::make_unique<mcp::Client>(
      options, std::make_unique<mcp::HttpClientConnection>(std::move(http)));
  if (auto init = client->Connect(Context::Background()); !init) {
    client->Close();
    return tl::unexpected(init.error().message);
  }
  return client;
}

}  // namespace ostrel::cli
