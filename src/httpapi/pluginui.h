// The room panel's UI resource: its web files, the content-derived URI that names the current
// version, and the one self-contained document a host renders.
#ifndef OSTREL_HTTPAPI_PLUGINUI_H_
#define OSTREL_HTTPAPI_PLUGINUI_H_

#include <string>
#include <string_view>

namespace ostrel::httpapi {

// The MIME type of an MCP Apps HTML resource.
inline constexpr std::string_view kPluginUIMime = "text/html;profile=mcp-app";

// A set of the panel's web files (the embedded ones, or others in tests).
struct PluginUIFiles {
  std::string_view html;         // template holding /*__STYLE__*/ and /*__SCRIPT__*/
  std::string_view css;          // holds __BODY_FONT__ and __HEADING_FONT__
  std::string_view js;
  std::string_view icon;         // SVG
  std::string_view bodyFont;     // woff2
  std::string_view headingFont;  // woff2

  // The files built into the program.
  static const PluginUIFiles& Embedded();
};

// The bytes of one embedded file by its path below pluginui/ ("app.js", "fonts/dm-sans.woff2");
// empty when there is none.
std::string_view embeddedPluginFile(std::string_view name);

// "ui://ostrel/rooms/" and 16 lowercase hex digits: the first 8 bytes of the SHA-256 of html,
// css and js in that order, as one stream. Fonts, licences and the icon do not count.
std::string pluginUIVersionURI(const PluginUIFiles& files);
// The URI of the embedded files, computed once.
const std::string& pluginUIVersionURI();

// The template with its four placeholders filled: the style sheet (its fonts inlined as base64)
// and the script. Each placeholder is filled once, so text that a file carries is never taken
// for a placeholder.
std::string pluginUIDocument(const PluginUIFiles& files);
// The document of the embedded files, assembled once.
const std::string& pluginUIDocument();

// The icon as "data:image/svg+xml;base64,...".
std::string pluginIconDataURL();

}  // namespace ostrel::httpapi

#endif  // OSTREL_HTTPAPI_PLUGINUI_H_
