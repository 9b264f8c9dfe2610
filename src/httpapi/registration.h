// The per-tool registration step (schema, connection property, annotations, panel metadata,
// option filters, OAuth security schemes) and the tool call wrapper it installs.
#ifndef OSTREL_HTTPAPI_REGISTRATION_H_
#define OSTREL_HTTPAPI_REGISTRATION_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "httpapi/catalog.h"

namespace ostrel::mcp {
class Server;
struct RequestContext;
}  // namespace ostrel::mcp

namespace ostrel::httpapi {

struct CatalogOptions {
  bool Hosted = false;
  bool ReadOnly = false;
  bool Quilm = false;
  static CatalogOptions From(const std::vector<bool>& options);
};

// Sets the annotations of any tool and the panel metadata of the panel tools, by name.
void pluginInterfaceTool(JSON& tool);

// True for the tools whose annotation is read-only.
bool readOnlyTool(const JSON& tool);

// True for the tools that answer with a page of messages (megabytes, with envelopes): the
// same pages as the REST routes built on the HTTP server's bulk pool.
bool largeAnswerTool(std::string_view name);

// Everything one tool's wrapper is bound to.
struct WrappedTool {
  Server* server = nullptr;
  CatalogOptions options;
  bool bootstrap = false;
  JSON definition;
  std::string name;
  ClientToolFn handler;
  // Its answers are large (pages of history): the call runs through Server::RunLarge.
  bool large = false;
  OwnArguments own;
};

// Runs one call through the wrapper; always a tool result, never a protocol error.
JSON callTool(const WrappedTool& tool, mcp::RequestContext& rc, const JSON& arguments);

// The allowance per client address of a bootstrap tool: room_join_status 60 calls a minute, the
// others 30 an hour. The REST routes that do the same work count in the same windows, so one
// address gets one allowance whichever way it asks.
AddressLimit bootstrapLimit(const std::string& tool);
// Refusals the wrapper shares with the REST routes: a bootstrap call over its allowance (429
// rate_limit) and a read-only credential on a writing call (403 insufficient_scope).
core::Error bootstrapRateLimited();
core::Error insufficientScope();

// The registration step of one catalog build. With `own`, the arguments each registered tool
// judges itself are collected there by tool name (tools without any are left out).
class Registrar {
 public:
  Registrar(Server& server, mcp::Server* mcp, const std::vector<bool>& options,
            std::vector<JSON>& out, OwnArgumentsByTool* own = nullptr);

  void operator()(const std::string& name, const std::string& description,
                  std::optional<JSON> properties, const std::vector<std::string>& required,
                  bool bootstrap, ToolFn handler, OwnArguments own = {});
  void operator()(const std::string& name, const std::string& description,
                  std::optional<JSON> properties, const std::vector<std::string>& required,
                  bool bootstrap, ClientToolFn handler, OwnArguments own = {});

  [[nodiscard]] const CatalogOptions& options() const { return options_; }
  [[nodiscard]] Server& server() const { return server_; }
  [[nodiscard]] bool serving() const { return mcp_ != nullptr; }

 private:
  Server& server_;
  mcp::Server* mcp_;
  CatalogOptions options_;
  std::vector<JSON>& out_;
  OwnArgumentsByTool* own_;
};

// The alternative descriptions and kept names of the Quilm profile.
const std::string* quilmDescription(const std::string& name);
bool quilmKeeps(const std::string& name);

// Texts the wrapper puts into results.
const std::string& quilmOperatingGuide();
const std::string& welcomeInstructions();

}  // namespace ostrel::httpapi

#endif  // OSTREL_HTTPAPI_REGISTRATION_H_
