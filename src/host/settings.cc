/*
 * Turns the command line and the environment into one checked settings value, and builds the
 * semantic engine from the semantic part of it. Raw text is gathered first, the environment and
 * then the arguments, so an argument replaces its variable; the gathered strings are then checked
 * and converted. Empty text counts as not given throughout, which leaves the default in place. The
 * first bad value ends parsing with a message naming the flag, and the half-filled settings are
 * dropped. Numeric options are driven by one table that gives their flag, variable, range and
 * setter, while the other options are named in the parser itself.
 */
#include "host/settings.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "core/common/url.h"
#include "semantic/command_evaluator.h"
#include "semantic/local_evaluator.h"
#include "semantic/semantic.h"
#include "host/embedded_pg.h"

namespace ostrel::host {

namespace {

// See DefaultWorkers; measured by bench/send_workers.sh.
constexpr size_t kWorkersPerConnection = 8;
constexpr size_t kWorkersPerCore = 16;

// Splits at the last colon, so an IPv6 host keeps its own: "[::1]:8787" gives host "::1" and port
// 8787. The settings are written only once both halves have passed, so a refused text leaves them
// untouched.
tl::expected<void, std::string> parseListen(const std::string& text, Settings& s) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    return tl::unexpected("--listen must be HOST:PORT, got \"" + text + "\"");
  }
  std::string host = text.substr(0, colon);
  // The brackets belong to the written form, not to the address, so the host is stored bare;
  // HostPort puts them back. "[]:80" becomes an empty host here and is refused below.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string port = text.substr(colon + 1);
  int value = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The end check refuses trailing text such as "80x", and an empty port fails with an error code.
  // A sign is parsed because the type is int, hence the test for negative values. Port 0 passes.
  if (ec != std::errc() || end != port.data() + port.size() || value < 0 || value > 65535 ||
      host.empty()) {
    return tl::unexpected("--listen must be HOST:PORT, got \"" + text + "\"");
  }
  s.ListenHost = host;
  s.ListenPort = value;
  return {};
}

// An origin flag is an http or https origin: no credentials, path, query or fragment.
tl::expected<std::string, std::string> parseOrigin(const std::string& flag, std::string text) {
  while (!text.empty() && text.back() == '/') {
    text.pop_back();
  }
  auto u = core::ParseURL(text);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || u->hasUser ||
      !u->path.empty() || u->hasQuery ||
      text.find('#') != std::string::npos) {
    return tl::unexpected(flag + " must be an http or https origin such as "
                          "https://ostrel.example, got \"" + text + "\"");
  }
  // The text is returned as typed apart from the slashes; nothing is rebuilt from the parsed
  // parts, so the letter case stays as given.
  return text;
}

// A whole number of at least `min` and at most `max`.
tl::expected<uint64_t, std::string> parseCount(const std::string& flag, const std::string& text,
                                               uint64_t min, uint64_t max) {
  // The unsigned parse takes no sign, space or decimal point, so "-1", "+5" and "1.5" all fail. A
  // number too large for 64 bits comes back as an error code, not as a wrapped value, and so gets
  // the same range message.
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < min ||
      v > max) {
    return tl::unexpected(flag + " must be a whole number from " + std::to_string(min) + " to " +
                          std::to_string(max) + ", got \"" + text + "\"");
  }
  return v;
}

// The numeric settings: flag, variable, where the value goes, and its range.
struct NumericSetting {
  // Spelled with its leading dashes, since it serves both as the key in the parser's flag map and
  // as the name in error messages.
  const char* flag;
  const char* env;
  // Both bounds are inclusive and are checked before the setter runs, so a setter may convert the
  // value without testing it again. An option where zero has a meaning needs a minimum of 0, as
  // the warm connections and the stop grace have.
  uint64_t min;
  uint64_t max;
  std::function<void(Settings&, uint64_t)> set;
};

// Takes a pointer to member, so one helper serves the duration fields of Settings whatever their
// unit. The assignment converts from seconds implicitly, which compiles only when the field's unit
// can hold whole seconds without loss.
template <class Duration>
std::function<void(Settings&, uint64_t)> seconds(Duration Settings::*d) {
  return [d](Settings& s, uint64_t v) { s.*d = std::chrono::seconds(v); };
}
// Same idea for the limits nested in the HTTP settings, which are kept in milliseconds: an option
// value of 10 is stored as 10000 ms.
std::function<void(Settings&, uint64_t)> limitSeconds(std::chrono::milliseconds http::Limits::*d) {
  return [d](Settings& s, uint64_t v) { s.Http.*d = std::chrono::seconds(v); };
}
// Writes into the nested HTTP limits, while the count helper below writes into Settings itself; a
// new row in the table must pick the one that matches where its field lives.
std::function<void(Settings&, uint64_t)> limitCount(size_t http::Limits::*n) {
  return [n](Settings& s, uint64_t v) { s.Http.*n = static_cast<size_t>(v); };
}
std::function<void(Settings&, uint64_t)> count(size_t Settings::*n) {
  return [n](Settings& s, uint64_t v) { s.*n = static_cast<size_t>(v); };
}

// Built once, on first use, and constant from then on. The parser pairs the text at index i of its
// own list with row i here, so it depends on the order staying the same between calls. The large
// upper bounds start from a 64-bit one because shifting a plain int by 40 bits would overflow.
const std::vector<NumericSetting>& numericSettings() {
  constexpr uint64_t kDay = 86400;
  static const std::vector<NumericSetting> all = {
      {"--header-timeout", "OSTREL_HEADER_TIMEOUT", 1, 3600, limitSeconds(&http::Limits::headerTimeout)},
      {"--body-timeout", "OSTREL_BODY_TIMEOUT", 1, 3600, limitSeconds(&http::Limits::bodyTimeout)},
      {"--idle-timeout", "OSTREL_IDLE_TIMEOUT", 1, kDay, limitSeconds(&http::Limits::idleTimeout)},
      {"--write-timeout", "OSTREL_WRITE_TIMEOUT", 1, 3600, limitSeconds(&http::Limits::writeTimeout)},
      {"--max-header-bytes", "OSTREL_MAX_HEADER_BYTES", 1024, 1 << 20, limitCount(&http::Limits::maxHeaderBytes)},
      {"--max-headers", "OSTREL_MAX_HEADERS", 8, 1000, limitCount(&http::Limits::maxHeaderCount)},
      {"--max-connections", "OSTREL_MAX_CONNECTIONS", 1, 1'000'000, limitCount(&http::Limits::maxConnections)},
      {"--max-connections-per-address", "OSTREL_MAX_CONNECTIONS_PER_ADDRESS", 1, 1'000'000,
       limitCount(&http::Limits::maxConnectionsPerAddress)},
      {"--workers", "OSTREL_WORKERS", 1, 1024, limitCount(&http::Limits::workers)},
      {"--database-pool", "OSTREL_DATABASE_POOL", 1, 1000, count(&Settings::DatabasePool)},
      {"--database-warm", "OSTREL_DATABASE_WARM", 0, 1000, count(&Settings::DatabaseWarm)},
      {"--unread-budget", "OSTREL_UNREAD_BUDGET", 1 << 20, uint64_t{1} << 40,
       limitCount(&http::Limits::unreadBudget)},
      {"--body-budget", "OSTREL_BODY_BUDGET", 1 << 20, uint64_t{1} << 40,
       limitCount(&http::Limits::bodyBudget)},
      {"--max-json-body", "OSTREL_MAX_JSON_BODY", 1024, 64 << 20, count(&Settings::MaxJsonBody)},
      {"--max-mcp-body", "OSTREL_MAX_MCP_BODY", 1024, 256 << 20, count(&Settings::MaxMcpBody)},
      {"--mcp-session-idle", "OSTREL_MCP_SESSION_IDLE", 1, 7 * kDay, seconds(&Settings::McpSessionIdle)},
      {"--mcp-sessions-per-client", "OSTREL_MCP_SESSIONS_PER_CLIENT", 1, 100'000,
       count(&Settings::McpSessionsPerClient)},
      {"--stop-grace", "OSTREL_STOP_GRACE", 0, 3600, seconds(&Settings::StopGrace)},
      {"--semantic-sweep-interval", "OSTREL_SEMANTIC_SWEEP_INTERVAL", 1, kDay,
       seconds(&Settings::SemanticSweepInterval)},
  };
  return all;
}

// Splits at commas and trims spaces, dropping items that end up empty: "a, ,b" gives "a" and "b",
// and empty text gives an empty list. Only the space character is trimmed, so a tab stays part of
// the item.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound includes the text's size so that the part after the last comma is handled too. With
  // no comma left, the end of the text stands in for one, and the next start lies one past the
  // size, which ends the loop.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) {
      comma = text.size();
    }
    std::string item = text.substr(start, comma - start);
    while (!item.empty() && item.front() == ' ') {
      item.erase(item.begin());
    }
    while (!item.empty() && item.back() == ' ') {
      item.pop_back();
    }
    if (!item.empty()) {
      out.push_back(item);
    }
    start = comma + 1;
  }
  return out;
}

// Fills the result as it goes, so after an error it may be partly written; the caller then returns
// the error and drops the whole settings value. The strings arrive with the environment and
// arguments already merged, and an empty one means not given.
tl::expected<void, std::string> parseSemantic(SemanticSettings& out, const std::string& provider,
                                              const std::string& command, const std::string& model,
                                              const std::string& mode, const std::string& features,
                                              const std::string& workspaces,
                                              const std::string& limit) {
  // An absent provider keeps the one the settings came with, and the checks below look at that
  // effective provider rather than at the argument.
  if (!provider.empty()) {
    out.Provider = provider;
  }
  out.Command = command;
  out.Model = model;
  if (out.Provider == "local") {
    // The built-in classifier runs no program, so a command without a named provider is refused
    // instead of being silently ignored.
    if (!command.empty()) {
      return tl::unexpected(std::string(
          "--semantic-command needs --semantic-provider naming the provider it serves"));
    }
    if (out.Model.empty()) {
      out.Model = "ostrel-local-1";
    }
  } else if (out.Provider != "off") {
    // Any name other than local and off stands for an outside program, which needs both a command
    // to run and a model name. There is no default model to fall back on here, unlike the local
    // case.
    if (command.empty()) {
      return tl::unexpected("--semantic-provider " + out.Provider + " needs --semantic-command");
    }
    if (model.empty()) {
      return tl::unexpected("--semantic-provider " + out.Provider + " needs --semantic-model");
    }
  }
  if (!mode.empty()) {
    if (!semantic::ValidMode(mode)) {
      return tl::unexpected("--semantic-mode must be off, shadow, suggest or automatic, got \"" +
                            mode + "\"");
    }
    out.Mode = mode;
  }
  // All features are written out one by one, so the map holds real feature names and never a
  // wildcard key. Workspaces differ: there the "*" key itself is stored.
  if (features.empty() || features == "all" || features == "*") {
    for (const auto& f : semantic::Features()) {
      out.Features[f] = true;
    }
  } else {
    for (const auto& f : splitList(features)) {
      if (!semantic::ValidFeature(f)) {
        return tl::unexpected("--semantic-features: unknown feature \"" + f + "\"");
      }
      out.Features[f] = true;
    }
  }
  if (workspaces.empty()) {
    out.Workspaces["*"] = true;
  } else {
    // Workspace IDs are taken as they stand after trimming, with no check here, whereas an unknown
    // feature name is an error.
    for (const auto& w : splitList(workspaces)) {
      out.Workspaces[w] = true;
    }
  }
  if (!limit.empty()) {
    auto v = parseCount("--semantic-daily-limit", limit, 0, 1'000'000'000);
    if (!v) {
      return tl::unexpected(v.error());
    }
    out.DailyLimit = static_cast<int64_t>(*v);
  }
  return {};
}

}  // namespace

// Returns null when the provider is off, so a caller must be ready for having no engine. Otherwise
// the settings are copied into the engine's configuration and the evaluator matching the provider
// is attached; the settings are expected to have passed parseSemantic, since nothing is checked
// again.
std::shared_ptr<semantic::Engine> MakeSemanticEngine(const SemanticSettings& s) {
  if (s.Provider == "off") {
    return nullptr;
  }
  auto engine = std::make_shared<semantic::Engine>();
  engine->Config.Mode = s.Mode;
  engine->Config.Provider = s.Provider;
  engine->Config.Features = s.Features;
  engine->Config.Workspaces = s.Workspaces;
  engine->Config.Model = s.Model;
  engine->Config.DailyLimit = s.DailyLimit;
  engine->Config.APIKey = s.APIKey;
  if (s.Provider == "local") {
    // The local classifier needs no credential; it counts as configured all the same.
    if (engine->Config.APIKey.empty()) {
      // The placeholder goes only into the engine's configuration. The command evaluator in the
      // other branch is given the key from the settings, so a provider program never receives this
      // placeholder.
      engine->Config.APIKey = "local";
    }
    engine->Provider = std::make_shared<semantic::LocalEvaluator>(s.Model);
  } else {
    engine->Provider = std::make_shared<semantic::CommandEvaluator>(
        semantic::CommandOptions{s.Command, s.Model, s.APIKey});
  }
  return engine;
}

// Takes the larger of the two products. With 32 connections the pool asks for 256 workers, and the
// cores overtake it above 16: 8 cores ask for 128 and leave 256, while 32 cores ask for 512 and
// win.
size_t DefaultWorkers(size_t databasePool, size_t cores) {
  return std::max(databasePool * kWorkersPerConnection, cores * kWorkersPerCore);
}

// A colon in the host marks an IPv6 address, which needs brackets to keep its colons apart from
// the port's: "::1" and 8787 give "[::1]:8787". The host must come without brackets, as
// parseListen stores it, or they would be doubled.
std::string HostPort(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// The environment is reached only through the given function, which returns null for a variable
// that is not set. Checks run after all arguments are read, so a bad value in a variable does no
// harm when an argument replaces it.
tl::expected<Settings, std::string> ParseSettings(const std::vector<std::string>& args,
                                                  const EnvFn& env) {
  std::string semProvider, semCommand, semModel, semMode, semFeatures, semWorkspaces, semLimit;
  std::string listen, publicURL, databaseURL, dataDir, chatgptOrigin, blobKeyFile, s3Endpoint,
      s3Bucket, s3Region, trustedProxies, forwardedHeader;
  // Maps each flag to its variable and to the local string that receives the text. The map holds
  // plain pointers, so those strings must outlive it and must not move.
  std::map<std::string, std::pair<const char*, std::string*>> flags = {
      {"--listen", {"OSTREL_LISTEN", &listen}},
      {"--public-url", {"OSTREL_PUBLIC_URL", &publicURL}},
      {"--database-url", {"OSTREL_DATABASE_URL", &databaseURL}},
      {"--data", {"OSTREL_DATA_DIR", &dataDir}},
      {"--chatgpt-origin", {"OSTREL_CHATGPT_ORIGIN", &chatgptOrigin}},
      {"--semantic-provider", {"OSTREL_SEMANTIC_PROVIDER", &semProvider}},
      {"--semantic-command", {"OSTREL_SEMANTIC_COMMAND", &semCommand}},
      {"--semantic-model", {"OSTREL_SEMANTIC_MODEL", &semModel}},
      {"--semantic-mode", {"OSTREL_SEMANTIC_MODE", &semMode}},
      {"--semantic-features", {"OSTREL_SEMANTIC_FEATURES", &semFeatures}},
      {"--semantic-workspaces", {"OSTREL_SEMANTIC_WORKSPACES", &semWorkspaces}},
      {"--semantic-daily-limit", {"OSTREL_SEMANTIC_DAILY_LIMIT", &semLimit}},
      {"--blob-key-file", {"OSTREL_BLOB_KEY_FILE", &blobKeyFile}},
      {"--s3-endpoint", {"OSTREL_S3_ENDPOINT", &s3Endpoint}},
      {"--s3-bucket", {"OSTREL_S3_BUCKET", &s3Bucket}},
      {"--s3-region", {"OSTREL_S3_REGION", &s3Region}},
      {"--trusted-proxy", {"OSTREL_TRUSTED_PROXIES", &trustedProxies}},
      {"--forwarded-header", {"OSTREL_FORWARDED_HEADER", &forwardedHeader}},
  };
  // Sized in full before any address is taken: growing this vector later would move the strings
  // and leave the map's pointers dangling.
  std::vector<std::string> numeric(numericSettings().size());
  for (size_t i = 0; i < numeric.size(); ++i) {
    flags[numericSettings()[i].flag] = {numericSettings()[i].env, &numeric[i]};
  }
  for (const auto& [name, target] : flags) {
    // A variable set to empty text reads the same as one that is not set, because the later steps
    // skip empty strings.
    if (const char* v = env(target.first); v != nullptr) {
      *target.second = v;
    }
  }
  Settings s;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg == "--help" || arg == "-h") {
      // Help ends parsing at once and counts as success, with no gathered value checked or
      // applied. The caller must look at this flag before using anything else in the result. An
      // unknown argument standing before it is still reported as an error.
      s.Help = true;
      return s;
    }
    std::string value;
    bool inlineValue = false;
    // Cuts at the first equals sign, so a value may contain more of them: "--database-url=host=db
    // port=5432" yields "host=db port=5432". An inline value may also be empty, which clears what
    // the environment gave and brings the default back.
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
      // The next argument is taken as the value whatever it looks like, even when it begins with
      // dashes. When a flag is repeated, the last one wins.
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
    auto u = parseOrigin("--public-url", publicURL);
    if (!u) {
      return tl::unexpected(u.error());
    }
    s.PublicURL = *u;
  }
  if (!chatgptOrigin.empty()) {
    auto u = parseOrigin("--chatgpt-origin", chatgptOrigin);
    if (!u) {
      return tl::unexpected(u.error());
    }
    s.ChatGPTOrigin = *u;
  }
  if (!trustedProxies.empty()) {
    // The whole list is parsed before anything is stored, and the parser's own message is passed
    // on behind the flag's name.
    auto nets = http::ParseNetworks(trustedProxies);
    if (!nets) {
      return tl::unexpected("--trusted-proxy: " + nets.error());
    }
    s.Http.trustedProxies = std::move(*nets);
  }
  if (!forwardedHeader.empty()) {
    if (!http::ValidHeaderName(forwardedHeader)) {
      return tl::unexpected("--forwarded-header must name one header such as X-Forwarded-For "
                            "or Forwarded, got \"" + forwardedHeader + "\"");
    }
    s.Http.forwardedHeader = forwardedHeader;
  }
  for (size_t i = 0; i < numeric.size(); ++i) {
    // An option that was not given keeps the value Settings was created with, and its range is not
    // applied to that default.
    if (numeric[i].empty()) {
      continue;
    }
    const NumericSetting& n = numericSettings()[i];
    auto v = parseCount(n.flag, numeric[i], n.min, n.max);
    if (!v) {
      return tl::unexpected(v.error());
    }
    n.set(s, *v);
  }
  // Called even when no semantic option was given, because the empty strings have work to do: they
  // select all features, all workspaces and the local model name.
  if (auto ok = parseSemantic(s.Semantic, semProvider, semCommand, semModel, semMode, semFeatures,
                              semWorkspaces, semLimit);
      !ok) {
    return tl::unexpected(ok.error());
  }
  // The credential has no flag and comes from the environment alone, since command-line arguments
  // can usually be seen in the system's process list.
  if (const char* key = env("OSTREL_SEMANTIC_API_KEY"); key != nullptr) {
    s.Semantic.APIKey = key;
  }
  s.DatabaseURL = databaseURL;
  // The data folder must be settled before the next line, which derives the key file from it: with
  // "/srv/ostrel" and no key file given, the key path is "/srv/ostrel/blob.key".
  s.DataDir = dataDir.empty() ? DefaultDataDir() : dataDir;
  s.BlobKeyFile = blobKeyFile.empty() ? s.DataDir + "/blob.key" : blobKeyFile;
  if (!s3Endpoint.empty()) {
    while (!s3Endpoint.empty() && s3Endpoint.back() == '/') {
      s3Endpoint.pop_back();
    }
    auto u = core::ParseURL(s3Endpoint);
    if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || u->hasUser ||
        u->hasQuery || s3Endpoint.find('#') != std::string::npos) {
      return tl::unexpected("--s3-endpoint must be an http or https URL such as "
                            "https://s3.example.com, got \"" + s3Endpoint + "\"");
    }
    // A bucket name of S3's own rule: lower-case letters, digits, dots and hyphens.
    const bool bucketOK = s3Bucket.size() >= 3 && s3Bucket.size() <= 63 &&
                          s3Bucket.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") ==
                              std::string::npos;
    // A missing bucket fails here as well, since empty text is shorter than 3, so an endpoint
    // without a bucket cannot get through.
    if (!bucketOK) {
      return tl::unexpected("--s3-bucket must name the bucket (3 to 63 lower-case letters, digits, "
                            "dots or hyphens), got \"" + s3Bucket + "\"");
    }
    const char* id = env("OSTREL_S3_ACCESS_KEY_ID");
    const char* secret = env("OSTREL_S3_SECRET_ACCESS_KEY");
    // Empty counts as missing for both keys. The first pointer is still read after the second
    // lookup, so the environment function must return text that stays valid across calls until it
    // is copied below.
    if (id == nullptr || *id == '\0' || secret == nullptr || *secret == '\0') {
      return tl::unexpected(std::string("--s3-endpoint needs OSTREL_S3_ACCESS_KEY_ID and "
                                        "OSTREL_S3_SECRET_ACCESS_KEY in the environment"));
    }
    s.S3Endpoint = s3Endpoint;
    s.S3Bucket = s3Bucket;
    s.S3AccessKeyID = id;
    s.S3SecretAccessKey = secret;
    if (!s3Region.empty()) {
      if (s3Region.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos) {
        return tl::unexpected("--s3-region must be a region name such as us-east-1, got \"" +
                              s3Region + "\"");
      }
      s.S3Region = s3Region;
    }
  } else if (!s3Bucket.empty()) {
    // The endpoint is what switches attachments to S3. A bucket on its own is refused, so that
    // nobody believes files go to the bucket while they stay in the data folder.
    return tl::unexpected(std::string("--s3-bucket needs --s3-endpoint"));
  }
  return s;
}

// Written by hand and not built from the flag map or the numeric table, so a new option or a
// changed default has to be entered here too. The result is a string literal, which lives as long
// as the program and must not be freed.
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
         "                        root, else ~/.local/share/ostrel)\n"
         "  --chatgpt-origin URL  where the room panel's ChatGPT links point\n"
         "                        (OSTREL_CHATGPT_ORIGIN; default https://chatgpt.com)\n"
         "  --blob-key-file PATH  the key sealing every attachment (OSTREL_BLOB_KEY_FILE;\n"
         "                        default DATA/blob.key, made at first start; losing it loses\n"
         "                        every stored file)\n"
         "  --s3-endpoint URL     keep attachments in an S3 bucket at this endpoint, addressed\n"
         "                        path-style (OSTREL_S3_ENDPOINT; default: DATA/blobs); the keys\n"
         "                        come from OSTREL_S3_ACCESS_KEY_ID and\n"
         "                        OSTREL_S3_SECRET_ACCESS_KEY\n"
         "  --s3-bucket NAME      the bucket (OSTREL_S3_BUCKET)\n"
         "  --s3-region NAME      the bucket's region (OSTREL_S3_REGION; default us-east-1)\n"
         "\n"
         "Semantic engine (the classifier of the semantic features and of message protection's\n"
         "privacy check):\n"
         "  --semantic-provider NAME  local (default: the built-in offline classifier), off, or\n"
         "                        a provider name served by --semantic-command\n"
         "                        (OSTREL_SEMANTIC_PROVIDER)\n"
         "  --semantic-command CMD  provider program, run by /bin/sh per check: a JSON request\n"
         "                        on stdin, one answer on stdout (OSTREL_SEMANTIC_COMMAND)\n"
         "  --semantic-model NAME  model the answers must name (OSTREL_SEMANTIC_MODEL;\n"
         "                        default ostrel-local-1 for local)\n"
         "  --semantic-mode MODE  off, shadow, suggest or automatic (OSTREL_SEMANTIC_MODE;\n"
         "                        default suggest)\n"
         "  --semantic-features LIST  comma list of features, or all (OSTREL_SEMANTIC_FEATURES)\n"
         "  --semantic-workspaces LIST  comma list of workspace IDs, or * (default)\n"
         "                        (OSTREL_SEMANTIC_WORKSPACES)\n"
         "  --semantic-daily-limit N  classifier calls per agent and day; 0 means 100\n"
         "                        (OSTREL_SEMANTIC_DAILY_LIMIT)\n"
         "  --semantic-sweep-interval S  seconds between passes of the suggestion sweep\n"
         "                        (OSTREL_SEMANTIC_SWEEP_INTERVAL; default 30)\n"
         "  The provider credential comes only from OSTREL_SEMANTIC_API_KEY.\n"
         "\n"
         "Bounds (each also an OSTREL_* variable named after the flag, e.g. OSTREL_HEADER_TIMEOUT):\n"
         "  --header-timeout S    seconds for a request's whole head (default 10)\n"
         "  --body-timeout S      seconds for a request's whole body (default 30); a body\n"
         "                        without a credential must also bring 4 KiB a second over\n"
         "                        each 5 s, else 408; one with a credential (an upload) that\n"
         "                        still brings that pace is read on past this to its end,\n"
         "                        within its size bound, and cut (408) once it stalls or\n"
         "                        falls below it\n"
         "  --idle-timeout S      seconds a kept-alive connection may idle (default 60)\n"
         "  --write-timeout S     seconds a client has to take each write (default 30)\n"
         "  --max-header-bytes N  bytes of a request's head (default 16384)\n"
         "  --max-headers N       headers of a request (default 64)\n"
         "  --max-connections N   open connections (default 10000)\n"
         "  --max-connections-per-address N\n"
         "                        open connections of one client address (default 256)\n"
         "  --workers N           threads answering ordinary requests (default: 8 per\n"
         "                        database connection, at least 16 per core; see below)\n"
         "  --database-pool N     connections to PostgreSQL (default 32)\n"
         "  --database-warm N     of them, opened and readied at start (default 32)\n"
         "  --max-json-body N     bytes of a REST request body (default 1048576)\n"
         "  --max-mcp-body N      bytes of a /mcp message (default: the largest attachment)\n"
         "  --mcp-session-idle S  seconds before an unused MCP session ends (default 1800)\n"
         "  --mcp-sessions-per-client N\n"
         "                        MCP sessions of one agent, or of one address for those\n"
         "                        opened without a credential (default 32)\n"
         "  --stop-grace S        seconds a stop lets requests under way finish (default 10)\n"
         "  --unread-budget N     bytes of answers written but not yet read, across all\n"
         "                        clients; past it the slowest readers are dropped first\n"
         "                        (default 268435456)\n"
         "  --body-budget N       bytes of request bodies read at once, across all clients,\n"
         "                        counted as they arrive; one client network holds at most\n"
         "                        a quarter; a body that does not fit waits unread (within\n"
         "                        --body-timeout, then 503) (default 268435456)\n"
         "  --trusted-proxy LIST  comma list of addresses or networks (10.0.0.0/8, fd00::/8)\n"
         "                        of reverse proxies: a request from one of them is counted by\n"
         "                        the client that the proxy's header (--forwarded-header)\n"
         "                        names (the last hop that is not itself a trusted proxy),\n"
         "                        and the per-address connection cap does not apply to the\n"
         "                        proxy (OSTREL_TRUSTED_PROXIES; default: none, the headers\n"
         "                        are ignored)\n"
         "  --forwarded-header NAME  the one header the trusted proxies write to name the\n"
         "                        client: X-Forwarded-For, Forwarded (RFC 7239) or another;\n"
         "                        any other forwarding header the client sends is ignored\n"
         "                        (OSTREL_FORWARDED_HEADER; default X-Forwarded-For)\n"
         "\n"
         "Sizing: concurrent sends of one workspace are batched into one transaction on\n"
         "one connection, and a handler also authenticates, checks, encodes and writes\n"
         "outside the database, so each connection of --database-pool keeps several\n"
         "workers busy: sends from 200 clients rose with --workers up to about 8 per pool\n"
         "connection and no further. Leave --workers at its default; to serve more, raise\n"
         "--database-pool while PostgreSQL has idle cores (its max_connections must cover\n"
         "the pools of every server process): the default workers follow it. Pages of\n"
         "history are built by a few bulk workers of their own (one per 32 MiB of\n"
         "--unread-budget).\n";
}

}  // namespace ostrel::host
