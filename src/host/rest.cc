#include "host/rest.h"

#include <httplib.h>

#include "base/log.h"
#include "host/auth.h"
#include "host/server.h"
#include "httpapi/registration.h"

namespace ostrel::host {

namespace {

void writeReply(const httpapi::HttpReply& reply, httplib::Response& res) {
  res.status = reply.status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(reply.body, reply.contentType);
}

}  // namespace

core::Error invalidBody(const std::string& detail) {
  return core::Fail(400, "invalid_request",
                    "Send one JSON object as the request body (" + detail + ").");
}

std::string RouteCall::param(size_t i) const {
  return i < req.matches.size() ? std::string(req.matches[i]) : std::string();
}

std::string RouteCall::query(const std::string& key) const {
  return req.has_param(key) ? req.get_param_value(key) : std::string();
}

const std::string& RouteCall::body() const { return req.body; }

core::Result<JsonNode> bodyObject(const RouteCall& call) {
  const std::string_view text = call.body().empty() ? std::string_view("{}") : call.body();
  auto node = ParseJSON(text);
  if (!node) {
    return tl::unexpected(invalidBody(node.error()));
  }
  if (node->kind != JsonNode::Kind::kObject) {
    return tl::unexpected(invalidBody("the body is not an object"));
  }
  return std::move(*node);
}

httpapi::HttpReply Reply(const core::Result<JSON>& r) {
  if (!r) {
    return httpapi::problem(r.error());
  }
  return httpapi::write(RawJSON{CanonicalJSON(*r)});
}

void Route(HostServer& host, Method method, const std::string& pattern, Access access,
           RouteFn fn, std::optional<httpapi::AddressLimit> limit) {
  HostServer* h = &host;
  auto handler = [h, access, fn = std::move(fn), limit = std::move(limit)](
                     const httplib::Request& req, httplib::Response& res) {
    try {
      if (req.body.size() > kMaxJsonBody) {
        writeReply(httpapi::problem(core::Fail(413, "payload_too_large",
                                               "Send a request body of at most 1 MiB.")),
                   res);
        return;
      }
      RouteCall call{req, Context::WithTimeout(h->context(), kRouteTimeout), {}};
      if (access == Access::kPublic) {
        if (limit && !h->catalog().guards.allow(limit->name + ":" + ClientAddress(req),
                                                limit->limit, limit->window)) {
          writeReply(httpapi::problem(httpapi::bootstrapRateLimited()), res);
          return;
        }
      } else {
        auto agent = authenticateRequest(h->service(), call.ctx, req);
        if (!agent) {
          writeReply(httpapi::problem(agent.error()), res);
          return;
        }
        if (access == Access::kWrite && agent->ReadOnly()) {
          writeReply(httpapi::problem(httpapi::insufficientScope()), res);
          return;
        }
        call.agent = std::move(*agent);
      }
      writeReply(fn(call), res);
    } catch (const std::exception& e) {
      writeReply(httpapi::problemUnexpected(httpapi::ErrorTypeName(e)), res);
    }
  };
  const std::string path = "/api/v1" + pattern;
  auto& http = host.http();
  switch (method) {
    case Method::kGet:
      http.Get(path, handler);
      break;
    case Method::kPost:
      http.Post(path, handler);
      break;
    case Method::kPut:
      http.Put(path, handler);
      break;
    case Method::kDelete:
      http.Delete(path, handler);
      break;
  }
}

}  // namespace ostrel::host
