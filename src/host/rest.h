// How a REST route of /api/v1 is declared: its access rule, the bounded JSON body and the one
// place where every answer, refusal and unexpected failure is written.
#ifndef OSTREL_HOST_REST_H_
#define OSTREL_HOST_REST_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "base/record.h"
#include "core/accounts/agent.h"
#include "core/common/error.h"
#include "host/auth.h"
#include "httpapi/guards.h"
#include "httpapi/result.h"

namespace ostrel::http {
struct Request;
class Response;
}  // namespace ostrel::http

namespace ostrel::host {

class HostServer;

// Every exchange ends within the client's 60 seconds.
inline constexpr std::chrono::seconds kRouteTimeout{55};

enum class Access {
  kPublic,  // no credential; limited per client address
  kRead,    // any credential of an active agent
  kWrite,   // a credential with write scope
};

struct RouteCall {
  const http::Request& req;
  ContextPtr ctx;
  core::Agent agent;  // empty on public routes
  // A path parameter of the route's pattern (1-based, decoded).
  [[nodiscard]] std::string param(size_t i) const;
  // A query value, or empty.
  [[nodiscard]] std::string query(const std::string& key) const;
  [[nodiscard]] const std::string& body() const;
};

using RouteFn = std::function<httpapi::HttpReply(RouteCall&)>;

enum class Method { kGet, kPost, kPut, kDelete };

// How large a route's answers get: kLarge (pages of history, megabytes) runs on the HTTP
// server's bulk pool, whose few threads bound how many such answers are built at once.
enum class Answers { kSmall, kLarge };

// Mounts `fn` at "/api/v1" + `pattern` (a regular expression over the path). Before the body
// is read: kRead and kWrite authenticate and activate the bearer (401), kWrite refuses a
// read-only credential (403 insufficient_scope); kPublic consumes one call of `limit` (429
// rate_limit). The body is bounded by the server's JSON body setting (413 payload_too_large,
// refused while it is read). A database that cannot be reached is 503 database_unavailable;
// other exceptions become 500 internal_error.
void Route(HostServer& host, Method method, const std::string& pattern, Access access,
           RouteFn fn, std::optional<httpapi::AddressLimit> limit = std::nullopt,
           Answers answers = Answers::kSmall);

// The credential step of a route's `before`: authenticates the request's bearer (activating
// the agent with kActivate) and hands the agent on in `req.state`. Returns true, with the
// refusal written to `res` (401, or 503 while the database is away), when the request must end.
bool RefuseUnauthenticated(HostServer& host, http::Request& req, http::Response& res,
                           Activation activation);

// Writes a handler's answer: its status, body, no-store caching and any Retry-After.
void WriteReply(const httpapi::HttpReply& reply, http::Response& res);
// The same, taking the body over instead of copying it.
void WriteReply(httpapi::HttpReply&& reply, http::Response& res);

// 400 invalid_request for a body that is not one JSON object of the expected shape.
core::Error invalidBody(const std::string& detail);

// A cursor of the query: a non-negative decimal integer; an empty value reads as 0. Nothing for
// anything else, which is answered with badCursor rather than read from the start.
[[nodiscard]] std::optional<int64_t> decimalQuery(const std::string& text);
// 400 invalid_request "Use a decimal KEY of 0 or more."
core::Error badCursor(std::string_view key);

// The body parsed once: one JSON object (an empty body reads as {}), or 400 invalid_request.
// The node's views point into the request.
core::Result<JsonNode> bodyObject(const RouteCall& call);

// Decodes the body (empty: `T{}`) into `T` with the lenient record rules; anything but one JSON
// object, or a member of the wrong type, is 400 invalid_request.
template <class T>
core::Result<T> Body(const RouteCall& call) {
  auto node = bodyObject(call);
  if (!node) {
    return tl::unexpected(node.error());
  }
  T out{};
  if (std::string err = DecodeNode(*node, out); !err.empty()) {
    return tl::unexpected(invalidBody(err));
  }
  return out;
}

// The body of the join-status routes: the receipt of a join request.
struct ReceiptBody {
  std::string Receipt;
  static constexpr auto Fields() { return std::tuple{Field(&ReceiptBody::Receipt, "receipt", "")}; }
};

// A route function that first decodes the body into `T` (see Body) and answers its refusal,
// then calls `fn(call, body)`.
template <class T, class F>
RouteFn WithBody(F fn) {
  return [fn = std::move(fn)](RouteCall& call) -> httpapi::HttpReply {
    auto in = Body<T>(call);
    if (!in) {
      return httpapi::problem(in.error());
    }
    return fn(call, *in);
  };
}

// The 200 answer of a record: its canonical JSON and a newline. The canonical writer's text is
// compact JSON already, so it is sent as written rather than read and compacted again (a page of
// messages with their envelopes is hundreds of kilobytes).
template <class T>
httpapi::HttpReply EncodedReply(const T& value) {
  httpapi::HttpReply reply;
  reply.body = Encode(value);
  reply.body.push_back('\n');
  return reply;
}

// The answer of a service result: its canonical JSON, or its coded error.
httpapi::HttpReply Reply(const core::Result<JSON>& r);
template <class T>
httpapi::HttpReply Reply(const core::Result<T>& r) {
  if (!r) {
    return httpapi::problem(r.error());
  }
  return EncodedReply(*r);
}
template <class T>
httpapi::HttpReply Reply(const T& value) {
  return EncodedReply(value);
}

}  // namespace ostrel::host

#endif  // OSTREL_HOST_REST_H_
