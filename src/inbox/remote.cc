#include "inbox/remote.h"

#include <algorithm>
#include <array>

#include "client/busy_retry.h"
#include "client/rest.h"
#include "inbox/presence.h"
#include "mcp/http_client_connection.h"
#include "mcp/server.h"

namespace ostrel::inbox {

namespace {

constexpr std::array<std::string_view, 6> kContentTools = {
    "a2a_tasks", "a2a_enable", "message_send", "a2a_task_update", "messages_search",
    "attachment_upload"};

}  // namespace

tl::expected<std::shared_ptr<mcp::Client>, std::string> RemoteSession::connect(
    const client::Config& cfg, EventStream stream, const ContextPtr& ctx,
    const ContextPtr& closeCtx) {
  mcp::HttpClientOptions http;
  http.url = cfg.Server + "/mcp";
  http.bearer = cfg.Token;
  http.event_stream = stream == EventStream::kOpen;
  http.close_ctx = closeCtx;
  mcp::ClientOptions options;
  options.info = {"ostrel-cli", std::string(client::kClientVersion), ""};
  auto c = std::make_shared<mcp::Client>(
      options, std::make_unique<mcp::HttpClientConnection>(std::move(http)));
  if (auto init = c->Connect(ctx ? ctx : Context::Background()); !init) {
    // What the failed start opened on the server is let go of as on a stop: within the farewell
    // bound, so a server that stopped answering (or a caller that gave up) keeps no one waiting.
    c->CloseWithin(Context::WithTimeout(Context::Background(), kFarewellLimit));
    return tl::unexpected(init.error().message);
  }
  return c;
}

tl::expected<std::unique_ptr<RemoteSession>, std::string> RemoteSession::open(
    const client::Config& cfg, EventStream stream, const ContextPtr& ctx, ContextPtr closeCtx) {
  if (auto ok = client::validateServer(cfg.Server); !ok) {
    return tl::unexpected(ok.error());
  }
  auto c = connect(cfg, stream, ctx, closeCtx);
  if (!c) {
    return tl::unexpected(c.error());
  }
  std::unique_ptr<RemoteSession> s(new RemoteSession(cfg, stream, std::move(closeCtx)));
  s->client_ = std::move(*c);
  return s;
}

RemoteSession::~RemoteSession() { close(); }

std::shared_ptr<mcp::Client> RemoteSession::current() {
  std::lock_guard lock(mu_);
  return client_;
}

tl::expected<std::shared_ptr<mcp::Client>, mcp::RpcError> RemoteSession::reopen(
    const std::shared_ptr<mcp::Client>& failed, const ContextPtr& ctx) {
  std::lock_guard lock(mu_);
  if (closed_) {
    return tl::unexpected(mcp::RpcError{mcp::kServerError, "connection closed", nullptr});
  }
  if (client_ != failed) {
    return client_;  // another call has reopened it already
  }
  auto fresh = connect(cfg_, stream_, ctx, closeCtx_);
  if (!fresh) {
    return tl::unexpected(mcp::RpcError{mcp::kServerError, fresh.error(), nullptr});
  }
  // The old session is dropped, not closed: calls still running on it end on their own and
  // its last holder releases it.
  client_ = std::move(*fresh);
  return client_;
}

template <class Op>
auto RemoteSession::withReopen(const ContextPtr& ctx, const Op& op)
    -> decltype(op(std::declval<mcp::Client&>())) {
  auto c = current();
  if (!c) {
    return tl::unexpected(mcp::RpcError{mcp::kServerError, "connection closed", nullptr});
  }
  auto res = op(*c);
  if (res || res.error().code != mcp::kSessionNotFound) {
    return res;
  }
  auto again = reopen(c, ctx);
  if (!again) {
    return tl::unexpected(again.error());
  }
  return op(**again);
}

tl::expected<mcp::ToolList, mcp::RpcError> RemoteSession::listTools(const ContextPtr& ctx) {
  return withReopen(ctx, [&](mcp::Client& c) { return c.ListTools(ctx); });
}

tl::expected<JSON, mcp::RpcError> RemoteSession::callTool(const ContextPtr& ctx,
                                                          const std::string& name,
                                                          const JSON& arguments) {
  auto once = [&] {
    return withReopen(ctx, [&](mcp::Client& c) { return c.CallTool(ctx, name, arguments); });
  };
  if (name != "attachment_upload") {
    return once();
  }
  // An upload the service turned away for want of transfer capacity stored nothing: it is called
  // again, unchanged, as a REST upload would be sent again. A tool result names no wait, so the
  // policy's own is used.
  const client::BusyRetry policy = client::busyRetry();
  tl::expected<JSON, mcp::RpcError> result;
  const client::BusyOutcome outcome =
      client::retryWhileBusy(ctx, policy, [&]() -> std::optional<std::chrono::milliseconds> {
        result = once();
        if (!result || !client::mediaBusyToolResult(*result)) {
          return std::nullopt;
        }
        return client::retryAfterWait(std::nullopt, policy);
      });
  if (outcome == client::BusyOutcome::kStillBusy) {
    std::string last;
    if (const JSON& content = result->value("content", JSON::array());
        content.is_array() && !content.empty() && content[0].is_object()) {
      last = content[0].value("text", "");
    }
    return mcp::ToolErrorResult(client::serverBusyMessage(policy, last));
  }
  return result;
}

void RemoteSession::close(const ContextPtr& bound) {
  std::shared_ptr<mcp::Client> c;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    c = std::move(client_);
  }
  if (c) {
    c->CloseWithin(bound);
  }
}

bool contentTool(std::string_view tool) {
  return std::find(kContentTools.begin(), kContentTools.end(), tool) != kContentTools.end();
}

tl::expected<void, std::string> checkContentTool(const ContextPtr& ctx, std::string_view tool,
                                                 const JSON& arguments,
                                                 const client::Config& cfg) {
  if (!contentTool(tool) || !arguments.is_object()) {
    return {};
  }
  auto ch = arguments.find("channel_id");
  if (ch == arguments.end() || !ch->is_string()) {
    return {};
  }
  return client::requirePlainChannel(ctx, ch->get<std::string>(), cfg);
}

}  // namespace ostrel::inbox
