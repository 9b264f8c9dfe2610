// What answers when no route does: the coded error body for refusals written by the HTTP layer
// itself, and a coded 501 for the routes of the contract this server does not serve yet.
#include <httplib.h>

#include "core/error.h"
#include "host/routes.h"
#include "host/server.h"
#include "httpapi/result.h"

namespace ostrel::host {

namespace {

core::Error statusError(int status) {
  switch (status) {
    case 400:
      return core::Fail(400, "invalid_request", "The request could not be read.");
    case 404:
      return core::Fail(404, "not_found", "No such route on this server.");
    case 405:
      return core::Fail(405, "method_not_allowed", "This route does not take that method.");
    case 413:
      return core::Fail(413, "payload_too_large", "The request body is too large.");
    case 414:
      return core::Fail(414, "uri_too_long", "The request address is too long.");
    default:
      return core::Fail(status, "request_refused", "The request was refused.");
  }
}

}  // namespace

void MountErrorBodies(HostServer& host) {
  host.http().set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) -> httplib::Server::HandlerResponse {
        if (!res.body.empty() || res.content_provider_) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        const auto reply = httpapi::problem(statusError(res.status));
        res.set_content(reply.body, reply.contentType);
        return httplib::Server::HandlerResponse::Handled;
      }));
}

void MountUnavailableRoutes(HostServer& host) {
  struct Missing {
    const char* method;
    const char* pattern;
    const char* what;
  };
  static const Missing kMissing[] = {
      {"POST", "/api/v1/uploads", "attachment uploads"},
      {"GET", "/api/v1/blobs/.+", "attachment downloads"},
      {"GET", "/api/v1/export", "workspace export"},
      {"GET", "/api/v1/e2ee/.*", "end-to-end encryption"},
      {"POST", "/api/v1/e2ee/.*", "end-to-end encryption"},
  };
  for (const Missing& m : kMissing) {
    const std::string message =
        std::string("This server does not offer ") + m.what + " yet.";
    auto handler = [message](const httplib::Request&, httplib::Response& res) {
      const auto reply = httpapi::problem(core::Fail(501, "not_implemented", message));
      res.status = reply.status;
      res.set_content(reply.body, reply.contentType);
    };
    if (std::string(m.method) == "GET") {
      host.http().Get(m.pattern, handler);
    } else {
      host.http().Post(m.pattern, handler);
    }
  }
}

}  // namespace ostrel::host
