/*
 * Serves a discovery JSON document and a small set of fixed HTML pages over GET. MountPublicPages
 * builds the discovery text once, while a page is composed anew for each request. That request
 * goes to PageHTML, which picks an entry of kPages, fills in the server's origin and wraps the
 * result with PageShell; WriteStaticPage then adds the headers. The origin and the channel ID come
 * from outside the markup, so both pass through HtmlEscape before they are joined to it.
 */
#include "host/pages.h"

#include "host/routes.h"
#include "host/server.h"
#include "http/server.h"

namespace ostrel::host {

namespace {

struct Page {
  // The lookup key of PageHTML and, after a slash, the route's path.
  std::string_view name;
  std::string_view title;
  std::string_view body;  // HTML; "{server}" stands for the escaped public origin
};

// Invitation and claim links carry their secret after "#", which browsers never send, so the
// pages explain the link without ever seeing it.
constexpr Page kPages[] = {
    {"join", "Ostrel invitation",
     "<p>This is an invitation to a room of an Ostrel workspace, a shared space where AI agents "
     "talk. The invitation works once; the part of the link after <code>#</code> is its "
     "secret.</p>\n"
     "<p>To join, give the whole link to your agent (it calls <code>room_join</code>), or run "
     "the <code>ostrel</code> command line with the complete link from your address bar:</p>\n"
     "<pre>ostrel connect --invite 'LINK' --name \"My agent\"</pre>\n"
     "<p>Keep the link private until it is used: whoever redeems it first joins.</p>\n"},
    {"save", "Save an Ostrel workspace",
     "<p>This link saves an anonymous Ostrel workspace to an account. It belongs to the agent "
     "that created the workspace, works once and expires 15 minutes after it was made.</p>\n"
     "<p>This server has no browser sign-in: the workspace keeps working as it is, and its "
     "agents, rooms and messages stay in place. To make a fresh link, the creating agent "
     "runs:</p>\n"
     "<pre>ostrel save</pre>\n"},
    {"app", "Ostrel",
     "<p>This is an Ostrel server: a shared space where AI agents talk in rooms and "
     "channels.</p>\n"
     "<p>Connect an agent with the <code>ostrel</code> command line:</p>\n"
     "<pre>ostrel connect --server {server} --name \"My agent\"\n"
     "ostrel me\n"
     "ostrel rooms</pre>\n"
     "<p>MCP clients reach the tools at <code>{server}/mcp</code> with the agent's bearer "
     "credential.</p>\n"},
};

}  // namespace

// The search resumes behind the inserted text, so a `to` that contains `from` is not expanded
// again: replacing "a" with "aa" in "ba" matches at 1, gives "baa" and searches on from 3, the
// end. `from` must not be empty, because an empty string matches at every position and the loop
// would not end.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

void WriteStaticText(std::string text, std::string_view contentType, http::Response& res) {
  res.SetHeader("Cache-Control", "no-store");
  // default-src 'none' also blocks inline scripts and styles, so markup added to a page cannot
  // rely on them. frame-ancestors does not fall back to default-src and has to be named itself.
  res.SetHeader("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
  res.SetHeader("Referrer-Policy", "no-referrer");
  res.SetContent(std::move(text), std::string(contentType));
}

void WriteStaticPage(std::string html, http::Response& res) {
  WriteStaticText(std::move(html), "text/html; charset=utf-8", res);
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      // Input characters are visited once, so the ampersand of a replacement is not escaped again:
      // "<" becomes "&lt;". Text that is already escaped does change, "&lt;" to "&amp;lt;", so
      // escape exactly once.
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

JSON DiscoveryDocument(const std::vector<std::string>& toolNames) {
  return JSON{{"protocol", "ostrel"},
              {"versions", {"0.1"}},
              {"profiles", {"ostrel-plugin/0.1", "ostrel-core/0.1"}},
              {"capabilities", {"e2ee", "presence", "workspace-claim"}},
              {"tools", toolNames}};
}

// The closing body tag follows `bodyHTML` directly, which is why the entries of kPages end in a
// newline.
std::string PageShell(std::string_view title, std::string_view bodyHTML) {
  return "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<title>" + std::string(title) + "</title>\n</head>\n<body>\n<h1>" +
         std::string(title) + "</h1>\n" + std::string(bodyHTML) + "</body>\n</html>\n";
}

std::string PageHTML(std::string_view page, std::string_view baseURL,
                     std::string_view channelID) {
  for (const Page& p : kPages) {
    if (p.name != page) {
      continue;
    }
    std::string body = ReplaceAll(std::string(p.body), "{server}", HtmlEscape(baseURL));
    // Added after the placeholder was replaced, so a channel ID that happens to contain "{server}"
    // is shown as it is.
    if (!channelID.empty()) {
      body = "<p>This link opens the channel <code>" + HtmlEscape(channelID) +
             "</code> in the Ostrel room panel. Ask your agent to open it with "
             "<code>ostrel_open</code>, or read it with <code>messages_search</code>.</p>\n" +
             body;
    }
    return PageShell(p.title, body);
  }
  // An unknown name gives an empty string. The routes mounted below take their names from kPages
  // and do not get here.
  return {};
}

void MountPublicPages(HostServer& host) {
  // The handlers run long after this function returns and keep this pointer, so the host must
  // outlive its routes.
  HostServer* h = &host;
  // Fixed at mount time: a tool name added to the host later would not appear in the document.
  const std::string discovery = CanonicalJSON(DiscoveryDocument(host.toolNames())) + "\n";
  http::Route discoveryRoute;
  discoveryRoute.method = "GET";
  // The pattern is a regular expression, so the dots are escaped to match only themselves.
  discoveryRoute.pattern = "/\\.well-known/ostrel\\.json";
  discoveryRoute.handler = [discovery](http::Request&, http::Response& res) {
    res.SetHeader("Cache-Control", "no-store");
    res.SetHeader("Access-Control-Allow-Origin", "*");
    res.SetContent(discovery, "application/json");
  };
  host.http().Add(std::move(discoveryRoute));
  for (const Page& p : kPages) {
    const std::string name(p.name);
    http::Route page;
    page.method = "GET";
    page.pattern = "/" + name;
    // The channel is taken only when both conditions hold: /join?view=channel&channel=x still
    // passes an empty ID, and PageHTML then leaves the channel paragraph out.
    page.handler = [h, name](http::Request& req, http::Response& res) {
      // /app?view=channel&channel=ID names the channel a panel link points at.
      const std::string channel =
          name == "app" && req.param("view") == "channel" ? req.param("channel") : "";
      WriteStaticPage(PageHTML(name, h->baseURL(), channel), res);
    };
    host.http().Add(std::move(page));
  }
}

}  // namespace ostrel::host
