#include "host/settings.h"

#include <charconv>
#include <map>

#include "core/url.h"
#include "host/embedded_pg.h"

namespace ostrel::host {

namespace {

tl::expected<void, std::string> parseListen(const std::string& text, Settings& s) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    return tl::unexpected("--listen must be HOST:PORT, got \"" + text + "\"");
  }
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string port = text.substr(colon + 1);
  int value = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value < 0 || value > 65535 ||
      host.empty()) {
    return tl::unexpected("--listen must be HOST:PORT, got \"" + text + "\"");
  }
  s.ListenHost = host;
  s.ListenPort = value;
  return {};
}

// A public URL is an http or https origin: no credentials, path, query or fragment.
tl::expected<std::string, std::string> parsePublicURL(std::string text) {
  while (!text.empty() && text.back() == '/') {
    text.pop_back();
  }
  auto u = core::ParseURL(text);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || u->hasUser ||
      !u->path.empty() || u->hasQuery ||
      text.find('#') != std::string::npos) {
    return tl::unexpected("--public-url must be an http or https origin such as "
                          "https://ostrel.example, got \"" + text + "\"");
  }
  return text;
}

}  // namespace

std::string HostPort(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

tl::expected<Settings, std::string> ParseSettings(const std::vector<std::string>& args,
                                                  const EnvFn& env) {
  std::string listen, publicURL, databaseURL, dataDir;
  const std::map<std::string, std::pair<const char*, std::string*>> flags = {
      {"--listen", {"OSTREL_LISTEN", &listen}},
      {"--public-url", {"OSTREL_PUBLIC_URL", &publicURL}},
      {"--database-url", {"OSTREL_DATABASE_URL", &databaseURL}},
      {"--data", {"OSTREL_DATA_DIR", &dataDir}},
  };
  for (const auto& [name, target] : flags) {
    if (const char* v = env(target.first); v != nullptr) {
      *target.second = v;
    }
  }
  Settings s;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg == "--help" || arg == "-h") {
      s.Help = true;
      return s;
    }
    std::string value;
    bool inlineValue = false;
    if (auto eq = arg.find('='); eq != std::string::npos && arg.rfind("--", 0) == 0) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      inlineValue = true;
    }
    auto it = flags.find(arg);
    if (it == flags.end()) {
      return tl::unexpected("unknown argument \"" + arg + "\"");
    }
    if (!inlineValue) {
      if (i + 1 >= args.size()) {
        return tl::unexpected(arg + " needs a value");
      }
      value = args[++i];
    }
    *it->second.second = value;
  }
  if (!listen.empty()) {
    if (auto ok = parseListen(listen, s); !ok) {
      return tl::unexpected(ok.error());
    }
  }
  if (!publicURL.empty()) {
    auto u = parsePublicURL(publicURL);
    if (!u) {
      return tl::unexpected(u.error());
    }
    s.PublicURL = *u;
  }
  s.DatabaseURL = databaseURL;
  s.DataDir = dataDir.empty() ? DefaultDataDir() : dataDir;
  return s;
}

const char* SettingsUsage() {
  return "Usage: ostrel-server [--listen HOST:PORT] [--public-url URL] [--database-url URL] "
         "[--data DIR]\n"
         "\n"
         "  --listen HOST:PORT    address to serve on (OSTREL_LISTEN; default 127.0.0.1:8787)\n"
         "  --public-url URL      origin that links and invitations name (OSTREL_PUBLIC_URL;\n"
         "                        default http://HOST:PORT of the listen address)\n"
         "  --database-url URL    PostgreSQL to use (OSTREL_DATABASE_URL; default: a private\n"
         "                        cluster kept in the data folder)\n"
         "  --data DIR            data folder (OSTREL_DATA_DIR; default /var/lib/ostrel for\n"
         "                        root, else ~/.local/share/ostrel)\n";
}

}  // namespace ostrel::host
