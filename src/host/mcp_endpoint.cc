// /mcp: the tool catalog over streamable HTTP. The query picks the catalog's variant:
//   /mcp                          every tool; a connection argument may stand in for a bearer
//   /mcp?hosted=1                 hosted mode: bearer only, no bootstrap tools
//   /mcp?hosted=1&read_only=1     hosted mode with the read-only tools alone
//   /mcp?hosted=1&profile=quilm   the Quilm profile
// A request that carries a credential must carry a valid one: a wrong bearer is refused with
// 401 here instead of reaching the tools as an anonymous caller.
#include <httplib.h>

#include "host/auth.h"
#include "host/routes.h"
#include "host/server.h"
#include "httpapi/result.h"
#include "mcp/http_server.h"
#include "mcp/server.h"

namespace ostrel::host {

namespace {

std::vector<bool> variantOptions(const httplib::Request& req) {
  auto flag = [&](const char* key, const char* value) {
    return req.has_param(key) && req.get_param_value(key) == value;
  };
  std::vector<bool> options = {flag("hosted", "1"), flag("read_only", "1"),
                               flag("profile", "quilm")};
  while (!options.empty() && !options.back()) {
    options.pop_back();
  }
  return options;
}

}  // namespace

void MountMCP(HostServer& host) {
  HostServer* h = &host;
  auto handler = [h](const httplib::Request& req, httplib::Response& res) {
    mcp::CallValues preset;
    try {
      if (req.has_header("Authorization")) {
        auto ctx = Context::WithTimeout(h->context(), std::chrono::seconds(30));
        auto agent = authenticateRequest(h->service(), ctx, req, Activation::kSkip);
        if (!agent) {
          const auto reply = httpapi::problem(agent.error());
          res.status = reply.status;
          res.set_header("WWW-Authenticate", "Bearer");
          res.set_content(reply.body, reply.contentType);
          return;
        }
        preset.Set<core::Agent>(httpapi::identityKey, std::move(*agent));
      }
    } catch (const std::exception& e) {
      const auto reply = httpapi::problemUnexpected(httpapi::ErrorTypeName(e));
      res.status = reply.status;
      res.set_content(reply.body, reply.contentType);
      return;
    }
    h->mcpEndpoint(variantOptions(req)).Handle(req, res, std::move(preset));
  };
  host.http().Post("/mcp", handler);
  host.http().Get("/mcp", handler);
  host.http().Delete("/mcp", handler);
}

}  // namespace ostrel::host
