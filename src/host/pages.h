// The discovery document and the pages a person sees when opening a link in a browser.
#ifndef OSTREL_HOST_PAGES_H_
#define OSTREL_HOST_PAGES_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace ostrel::http {
class Response;
}

namespace ostrel::host {

// Text made safe inside HTML element content and quoted attribute values.
std::string HtmlEscape(std::string_view text);

// The discovery document: protocol "ostrel", version "0.1", the plugin and core profiles, the
// optional features this server offers and the names of its tools.
JSON DiscoveryDocument(const std::vector<std::string>& toolNames);

// The page of /join, /save or /app for a server whose public origin is `baseURL`. `page` is
// the path without its slash. A non-empty `channelID` (the /app channel view) is named, escaped.
std::string PageHTML(std::string_view page, std::string_view baseURL,
                     std::string_view channelID = {});

// A whole document around `bodyHTML` with `title` as its title and heading.
// REQUIRES: `title` and `bodyHTML` are markup of this program, with outside text escaped.
std::string PageShell(std::string_view title, std::string_view bodyHTML);

// Answers one of these pages: no caching, no referrer, and a policy that lets the document load
// nothing at all.
void WriteStaticPage(std::string html, http::Response& res);
// The same for any fixed text of `contentType` (the agent guides' Markdown).
void WriteStaticText(std::string text, std::string_view contentType, http::Response& res);

// `text` with every `from` replaced by `to`.
[[nodiscard]] std::string ReplaceAll(std::string text, std::string_view from, std::string_view to);

}  // namespace ostrel::host

#endif  // OSTREL_HOST_PAGES_H_
