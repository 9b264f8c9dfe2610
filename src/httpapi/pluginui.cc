#include "httpapi/pluginui.h"

#include "base/base64.h"
#include "base/bytes.h"
#include "base/ids.h"

namespace ostrel::httpapi {

namespace {

// `text` with the first `placeholder` replaced by `value`; unchanged when it has none.
std::string fillOnce(std::string_view text, std::string_view placeholder, std::string_view value) {
  const size_t at = text.find(placeholder);
  if (at == std::string_view::npos) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size() - placeholder.size() + value.size());
  out.append(text.substr(0, at));
  out.append(value);
  out.append(text.substr(at + placeholder.size()));
  return out;
}

}  // namespace

const PluginUIFiles& PluginUIFiles::Embedded() {
  static const PluginUIFiles files{
      embeddedPluginFile("app.html"),          embeddedPluginFile("app.css"),
      embeddedPluginFile("app.js"),            embeddedPluginFile("icon.svg"),
      embeddedPluginFile("fonts/dm-sans.woff2"), embeddedPluginFile("fonts/space-grotesk.woff2")};
  return files;
}

std::string pluginUIVersionURI(const PluginUIFiles& files) {
  std::string stream;
  stream.reserve(files.html.size() + files.css.size() + files.js.size());
  stream.append(files.html).append(files.css).append(files.js);
  const Bytes digest = Sha256(stream);
  return "ui://ostrel/rooms/" + HexEncode(digest.data(), 8);
}

const std::string& pluginUIVersionURI() {
  static const std::string uri = pluginUIVersionURI(PluginUIFiles::Embedded());
  return uri;
}

std::string pluginUIDocument(const PluginUIFiles& files) {
  // Fonts go into the style sheet first, then the style sheet and the script into the template,
  // the script's placeholder found in the template before the style sheet is inserted.
  std::string css = fillOnce(files.css, "__BODY_FONT__", Base64Encode(files.bodyFont));
  css = fillOnce(css, "__HEADING_FONT__", Base64Encode(files.headingFont));
  constexpr std::string_view kStyle = "/*__STYLE__*/";
  constexpr std::string_view kScript = "/*__SCRIPT__*/";
  const size_t style = files.html.find(kStyle);
  const size_t script = files.html.find(kScript);
  if (style == std::string_view::npos || script == std::string_view::npos || script < style) {
    return std::string(files.html);  // a template out of shape: tests catch it, hosts show it
  }
  std::string out;
  out.reserve(files.html.size() + css.size() + files.js.size());
  out.append(files.html.substr(0, style));
  out.append(css);
  out.append(files.html.substr(style + kStyle.size(), script - style - kStyle.size()));
  out.append(files.js);
  out.append(files.html.substr(script + kScript.size()));
  return out;
}

const std::string& pluginUIDocument() {
  static const std::string document = pluginUIDocument(PluginUIFiles::Embedded());
  return document;
}

std::string pluginIconDataURL() {
  return "data:image/svg+xml;base64," + Base64Encode(PluginUIFiles::Embedded().icon);
}

}  // namespace ostrel::httpapi
