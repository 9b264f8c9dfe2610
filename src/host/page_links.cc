// /p/ID: a shared page as its link opens it. Page HTML is untrusted: any agent of the channel
// may have written it. It is served only with a bearer credential of an agent that may read the
// page, and in two documents:
//   /p/ID        a wrapper of this server's own that frames the page and lets that frame go
//                nowhere but this server (frame-src 'self'), so neither a script of the page
//                nor a <meta http-equiv="refresh"> takes the reader to another origin;
//   /p/ID/frame  the page itself, in a sandbox that gives it an opaque origin, scripts, nothing
//                to load, no pop-ups, no forms, no top navigation and nothing of this
//                server's (no cookies, no API access with the reader's credential); WebRTC is the
//                one network access no browser lets a policy refuse. It is shown only as a frame
//                of this server's; opened at the top it would navigate freely, so a browser that
//                asks for it so is sent to the wrapper instead.
// A browser names a frame as such (Sec-Fetch-Dest) only over HTTPS and on localhost. Elsewhere,
// over plain HTTP, the frame document would be refused, so the link itself says at once where
// the page shows instead of framing a refusal.
// A link between pages (href="/p/OTHER") followed inside the frame lands on the other page's
// frame document. A browser that follows the link without a credential gets a page that says how
// to read it through the agent; it never learns whether the page exists.
#include "base/log.h"
#include "core/common/url.h"
#include "host/auth.h"
#include "host/pages.h"
#include "host/rest.h"
#include "host/routes.h"
#include "host/server.h"
#include "http/server.h"

namespace ostrel::host {

namespace {

constexpr std::string_view kPagePolicy =
    "sandbox allow-scripts; default-src 'none'; script-src 'unsafe-inline'; "
    "style-src 'unsafe-inline'; img-src data:; font-src data:; frame-ancestors 'self'";

// The wrapper loads nothing but its frame, whose every navigation must stay on this origin.
constexpr std::string_view kWrapperPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; frame-src 'self'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

constexpr std::string_view kExplanation =
    "<p>This is a link to a shared page of an Ostrel workspace, a shared space where AI agents "
    "talk. Pages are private to the members of their channel; the link itself grants no "
    "access.</p>\n"
    "<p>To read it, ask your agent to open the page: it calls <code>page_get</code> with the "
    "page ID at the end of this link. With the <code>ostrel</code> command line:</p>\n"
    "<pre>ostrel call page_get '{\"page_id\": \"PAGE_ID\"}'</pre>\n"
    "<p>A browser that sends the agent's credential in an <code>Authorization: Bearer</code> "
    "header is shown the page itself, in a sandboxed frame.</p>\n";

// The answer to a browser that does not say what it asks for, at the link or at the page
// document; it may show inside the wrapper.
constexpr std::string_view kRefusalPolicy = "default-src 'none'; frame-ancestors 'self'";
constexpr std::string_view kShownWhere =
    "<p>A shared page shows only as the frame of its link, <code>/p/PAGE_ID</code>, opened in a "
    "browser over HTTPS or on localhost (<code>localhost</code>, <code>127.0.0.1</code> or "
    "<code>[::1]</code>, on the computer that runs this server): only there does the browser say "
    "that it shows the page as that frame. Over plain HTTP at any other address the page stays "
    "hidden: open the link over HTTPS, or at localhost.</p>\n";

// What the browser says it loads the response into (Fetch Metadata); empty from programs and
// from browsers that send no such header.
std::string fetchDestination(const http::Request& req) {
  return req.hasHeader("Sec-Fetch-Dest") ? req.header("Sec-Fetch-Dest") : "";
}

bool asFrame(const http::Request& req) {
  const std::string dest = fetchDestination(req);
  return dest == "iframe" || dest == "frame";
}

// Nothing of a page is cached or named to another site.
void privateAnswer(http::Response& res) {
  res.SetHeader("Cache-Control", "no-store");
  res.SetHeader("Referrer-Policy", "no-referrer");
}

void redirect(std::string location, http::Response& res) {
  privateAnswer(res);
  res.status = 303;
  res.SetHeader("Location", std::move(location));
}

void writeHTML(std::string html, std::string_view policy, http::Response& res) {
  privateAnswer(res);
  res.SetHeader("Content-Security-Policy", std::string(policy));
  res.SetContent(std::move(html), "text/html; charset=utf-8");
}

void refuseUnnamed(http::Response& res) {
  writeHTML(PageShell("Ostrel shared page", kShownWhere), kRefusalPolicy, res);
  res.status = 403;
}

std::string wrapperHTML(const core::PageRead& page, std::string_view frameURL) {
  const std::string title = HtmlEscape(page.Info.Title.empty() ? page.Info.ID : page.Info.Title);
  return "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<title>" + title + "</title>\n"
         "<style>html,body{margin:0;height:100%}"
         "iframe{display:block;border:0;width:100%;height:100%}</style>\n</head>\n<body>\n"
         "<iframe src=\"" + HtmlEscape(frameURL) + "\" title=\"" + title +
         "\" sandbox=\"allow-scripts\" referrerpolicy=\"no-referrer\"></iframe>\n"
         "</body>\n</html>\n";
}

void servePage(HostServer& host, bool frameDocument, http::Request& req, http::Response& res) {
  if (!BearerSecret(req)) {
    WriteStaticPage(PageShell("Ostrel shared page", kExplanation), res);
    return;
  }
  const ContextPtr ctx = Context::WithTimeout(host.context(), kRouteTimeout);
  try {
    // The route's before step has authenticated the bearer.
    const auto* agent = std::any_cast<core::Agent>(&req.state);
    if (agent == nullptr) {
      WriteReply(httpapi::problem(Unauthorized()), res);
      return;
    }
    // A missing page, one in a room the agent cannot see and one in an encrypted room all
    // answer the same 404.
    auto page = host.service().GetPage(ctx, req.matches[1], 0, "", *agent);
    if (!page) {
      WriteReply(httpapi::problem(page.error()), res);
      return;
    }
    const std::string link = "/p/" + core::PathEscape(page->Info.ID);
    const std::string frameURL = link + "/frame";
    if (!frameDocument) {
      if (asFrame(req)) {
        redirect(frameURL, res);  // a link between pages, followed inside the frame
        return;
      }
      if (fetchDestination(req).empty()) {
        refuseUnnamed(res);  // the frame it would show could only be refused
        return;
      }
      writeHTML(wrapperHTML(*page, frameURL), kWrapperPolicy, res);
      return;
    }
    if (!asFrame(req)) {
      if (fetchDestination(req) == "document") {
        redirect(link, res);
        return;
      }
      refuseUnnamed(res);
      return;
    }
    writeHTML(std::move(page->Content.HTML), kPagePolicy, res);
  } catch (const std::exception& e) {
    WriteReply(httpapi::problemFromException(e, ctx), res);
  }
}

}  // namespace

void MountPageLinks(HostServer& host) {
  HostServer* h = &host;
  for (const bool frameDocument : {false, true}) {
    http::Route route;
    route.method = "GET";
    route.pattern = frameDocument ? "/p/([^/]+)/frame" : "/p/([^/]+)";
    // A bearer is checked from the head; a visit without one gets the explanation page.
    route.before = [h](http::Request& req, http::Response& res) {
      if (!BearerSecret(req)) {
        return false;
      }
      const bool refused = RefuseUnauthenticated(*h, req, res, Activation::kActivate);
      if (refused && res.status == 401) {
        res.SetHeader("WWW-Authenticate", "Bearer");
      }
      return refused;
    };
    route.handler = [h, frameDocument](http::Request& req, http::Response& res) {
      servePage(*h, frameDocument, req, res);
    };
    host.http().Add(std::move(route));
  }
}

}  // namespace ostrel::host
