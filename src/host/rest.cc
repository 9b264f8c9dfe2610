/*
 * Turns route declarations into routes of the HTTP server. Route builds two callbacks: `before`
 * settles access and leaves the agent in `req.state`, and `handler` moves that agent into a
 * RouteCall, runs the route function and writes its reply. Route functions get their input through
 * helpers such as bodyObject, which return a coded error for bad input. In both callbacks a
 * std::exception is turned into a problem reply.
 */
#include "host/rest.h"

#include <charconv>

#include "base/log.h"
#include "base/utf8.h"
#include "host/auth.h"
#include "host/server.h"
#include "http/server.h"
#include "httpapi/registration.h"

namespace ostrel::host {

void WriteReply(const httpapi::HttpReply& reply, http::Response& res) {
  res.status = reply.status;
  res.SetHeader("Cache-Control", "no-store");
  if (reply.retryAfter > 0) {
    res.SetHeader("Retry-After", std::to_string(reply.retryAfter));
  }
  res.SetContent(reply.body, reply.contentType);
}

// Chosen for temporaries, such as the result of `fn(call)` in Route. The reply's body and content
// type must not be used afterwards.
void WriteReply(httpapi::HttpReply&& reply, http::Response& res) {
  res.status = reply.status;
  res.SetHeader("Cache-Control", "no-store");
  if (reply.retryAfter > 0) {
    res.SetHeader("Retry-After", std::to_string(reply.retryAfter));
  }
  res.SetContent(std::move(reply.body), std::move(reply.contentType));
}

core::Error invalidBody(const std::string& detail) {
  return core::Fail(400, "invalid_request",
                    "Send one JSON object as the request body (" + detail + ").");
}

std::optional<int64_t> decimalQuery(const std::string& text) {
  int64_t v = 0;
  if (text.empty()) {
    return v;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check refuses trailing text: "12a" parses as 12 but stops before the "a". "-1" parses
  // and fails the sign check, while "+5", " 5" and 9223372036854775808, one above the int64_t
  // maximum, are already errors of from_chars.
  if (ec != std::errc() || end != text.data() + text.size() || v < 0) {
    return std::nullopt;
  }
  return v;
}

core::Error badCursor(std::string_view key) {
  return core::Fail(400, "invalid_request",
                    "Use a decimal " + std::string(key) + " of 0 or more.");
}

std::string RouteCall::param(size_t i) const {
  return i < req.matches.size() ? req.matches[i] : std::string();
}

std::string RouteCall::query(const std::string& key) const { return req.param(key); }

const std::string& RouteCall::body() const { return req.body; }

core::Result<JsonNode> bodyObject(const RouteCall& call) {
  // A view is enough because body() returns a reference into the request and "{}" is a literal;
  // both outlive this call.
  const std::string_view text = call.body().empty() ? std::string_view("{}") : call.body();
  // The reader replaces invalid bytes with U+FFFD, which would pass the text check below and
  // store something the client never sent: a body must be UTF-8 as it arrives. (A raw NUL is
  // no JSON anyway.)
  if (!ValidText(text)) {
    return tl::unexpected(invalidBody("the body is not valid UTF-8"));
  }
  auto node = ParseJSON(text);
  if (!node) {
    return tl::unexpected(invalidBody(node.error()));
  }
  if (node->kind != JsonNode::Kind::kObject) {
    return tl::unexpected(invalidBody("the body is not an object"));
  }
  if (!ValidTexts(*node)) {
    return tl::unexpected(invalidBody("a text holds invalid UTF-8 or a NUL character"));
  }
  return std::move(*node);
}

httpapi::HttpReply Reply(const core::Result<JSON>& r) {
  if (!r) {
    return httpapi::problem(r.error());
  }
  httpapi::HttpReply reply;
  reply.body = CanonicalJSON(*r);
  reply.body.push_back('\n');
  return reply;
}

bool RefuseUnauthenticated(HostServer& host, http::Request& req, http::Response& res,
                           Activation activation) {
  // Created outside the try block so that the catch can still hand it to problemFromException.
  auto ctx = Context::WithTimeout(host.context(), kRouteTimeout);
  try {
    // A credential that failed a moment ago is refused again from memory, and slowed when it
    // keeps coming; any other credential, from whatever address, is looked up.
    int64_t retryAfter = 0;
    // A request without a bearer goes in as an empty secret. The lookup is passed as a function,
    // so the guard decides whether it runs at all.
    auto agent = host.catalog().guards.authenticate(
        BearerSecret(req).value_or(""), ClientAddress(req),
        [&] { return authenticateRequest(host.service(), ctx, req, activation); }, retryAfter);
    if (!agent) {
      auto reply = httpapi::problem(agent.error());
      reply.retryAfter = static_cast<int>(retryAfter);
      WriteReply(reply, res);
      return true;
    }
    // Route reads this back with any_cast to core::Agent, so the stored type has to stay exactly
    // that.
    req.state = std::move(*agent);
    req.credentialed = true;
    return false;
  } catch (const std::exception& e) {
    WriteReply(httpapi::problemFromException(e, ctx), res);
    return true;
  }
}

void Route(HostServer& host, Method method, const std::string& pattern, Access access,
           RouteFn fn, std::optional<httpapi::AddressLimit> limit, Answers answers) {
  HostServer* h = &host;
  http::Route route;
  route.pattern = "/api/v1" + pattern;
  route.pool = answers == Answers::kLarge ? http::Pool::kBulk : http::Pool::kShort;
  switch (method) {
    case Method::kGet:
      route.method = "GET";
      break;
    case Method::kPost:
      route.method = "POST";
      break;
    case Method::kPut:
      route.method = "PUT";
      break;
    case Method::kDelete:
      route.method = "DELETE";
      break;
  }
  // The caller is known before the body is read: a stranger never gets to send one.
  route.before = [h, access, limit = std::move(limit)](http::Request& req,
                                                       http::Response& res) -> bool {
    try {
      if (access == Access::kPublic) {
        // A public route declared without a limit is let through uncounted.
        if (limit && !h->catalog().guards.allowAddress(*limit, ClientAddress(req))) {
          WriteReply(httpapi::problem(httpapi::bootstrapRateLimited()), res);
          return true;
        }
        return false;
      }
      if (RefuseUnauthenticated(*h, req, res, Activation::kActivate)) {
        return true;
      }
      // Needs the agent that the step above stored, so the order is fixed: a bad credential gets
      // 401 before a read-only one can get 403. The agent has been activated by then, even if the
      // write is refused.
      if (access == Access::kWrite && std::any_cast<core::Agent&>(req.state).ReadOnly()) {
        WriteReply(httpapi::problem(httpapi::insufficientScope()), res);
        return true;
      }
      return false;
    } catch (const std::exception& e) {
      WriteReply(httpapi::problemFromException(e, h->context()), res);
      return true;
    }
  };
  route.handler = [h, fn = std::move(fn)](http::Request& req, http::Response& res) {
    // A new timeout starts here, so time spent on authentication and on reading the body does not
    // shorten the handler's own.
    auto ctx = Context::WithTimeout(h->context(), kRouteTimeout);
    try {
      RouteCall call{req, ctx, {}};
      // The pointer form of any_cast yields null instead of throwing when no agent was stored, as
      // on public routes; `call.agent` then stays empty.
      if (auto* agent = std::any_cast<core::Agent>(&req.state)) {
        call.agent = std::move(*agent);
      }
      WriteReply(fn(call), res);
    } catch (const std::exception& e) {
      WriteReply(httpapi::problemFromException(e, ctx), res);
    }
  };
  host.http().Add(std::move(route));
}

}  // namespace ostrel::host
