// What answers when no route does: the coded error body for refusals written by the HTTP layer
// itself.
#include "core/common/error.h"
#include "host/routes.h"
#include "host/rest.h"
#include "host/server.h"
#include "http/server.h"
#include "httpapi/result.h"

namespace ostrel::host {

namespace {

// Maps a bare HTTP status to a coded error. A status without a case of its own keeps its number
// and gets the general code: 501 becomes 501 request_refused.
core::Error statusError(int status) {
  switch (status) {
    case 400:
      return core::Fail(400, "invalid_request", "The request could not be read.");
    case 404:
      return core::Fail(404, "not_found", "No such route on this server.");
    case 405:
      return core::Fail(405, "method_not_allowed", "This route does not take that method.");
    case 408:
      return core::Fail(408, "request_timeout", "The request did not arrive in time.");
    case 413:
      return core::Fail(413, "payload_too_large", "The request body is too large.");
    case 414:
      return core::Fail(414, "uri_too_long", "The request address is too long.");
    case 431:
      return core::Fail(431, "headers_too_large", "The request headers are too large.");
    case 503:
      return httpapi::serverBusy();
    default:
      return core::Fail(status, "request_refused", "The request was refused.");
  }
}

}  // namespace

// Registers one callback on the HTTP server, which calls it with the status of the refusal. The
// callback fills in headers and body only and leaves the status of the response alone.
void MountErrorBodies(HostServer& host) {
  host.http().SetErrorBody([](int status, http::Response& res) {
    const auto reply = httpapi::problem(statusError(status));
    // HTTP lets caches store some error answers by default, 404 among them; no-store rules that
    // out.
    res.SetHeader("Cache-Control", "no-store");
    res.SetContent(reply.body, reply.contentType);
  });
}

}  // namespace ostrel::host
