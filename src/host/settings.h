// The server's settings: command-line flags, each with an environment fallback.
//   --listen HOST:PORT     OSTREL_LISTEN        default 127.0.0.1:8787 (port 0: any free port)
//   --public-url URL       OSTREL_PUBLIC_URL    default http://<listen address>
//   --database-url URL     OSTREL_DATABASE_URL  default: a private cluster in the data folder
//   --data DIR             OSTREL_DATA_DIR      default DefaultDataDir()
//   --chatgpt-origin URL   OSTREL_CHATGPT_ORIGIN default https://chatgpt.com
//   --blob-key-file PATH   OSTREL_BLOB_KEY_FILE  default <data>/blob.key
//   --s3-endpoint URL      OSTREL_S3_ENDPOINT    default: attachments in <data>/blobs
//   --s3-bucket NAME       OSTREL_S3_BUCKET
//   --s3-region NAME       OSTREL_S3_REGION      default us-east-1
// with the S3 keys read only from OSTREL_S3_ACCESS_KEY_ID and OSTREL_S3_SECRET_ACCESS_KEY;
// the semantic engine (the classifier behind the privacy check of message protection):
//   --semantic-provider NAME   OSTREL_SEMANTIC_PROVIDER    local (default), off, or a provider
//                                                          name served by --semantic-command
//   --semantic-command CMD     OSTREL_SEMANTIC_COMMAND     the provider program (run by /bin/sh)
//   --semantic-model NAME      OSTREL_SEMANTIC_MODEL       default ostrel-local-1 for local
//   --semantic-mode MODE       OSTREL_SEMANTIC_MODE        default suggest
//   --semantic-features LIST   OSTREL_SEMANTIC_FEATURES    comma list, or all / * (default)
//   --semantic-workspaces LIST OSTREL_SEMANTIC_WORKSPACES  comma list of IDs, or * (default)
//   --semantic-daily-limit N   OSTREL_SEMANTIC_DAILY_LIMIT classifier calls per agent and day
//   --semantic-sweep-interval S OSTREL_SEMANTIC_SWEEP_INTERVAL seconds between suggestion sweeps
// and the provider credential from OSTREL_SEMANTIC_API_KEY only (never a flag: command lines
// are visible to every user of the machine),
// and the bounds that hold against careless and hostile clients (see SettingsUsage), each a
// flag with an OSTREL_* variable and a default.
// A flag wins over its variable; "--flag=value" and "--flag value" are both accepted.
#ifndef OSTREL_HOST_SETTINGS_H_
#define OSTREL_HOST_SETTINGS_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "http/server.h"

namespace ostrel::semantic {
struct Engine;
}

namespace ostrel::host {

// The semantic engine's settings, checked; MakeSemanticEngine builds the engine from them.
struct SemanticSettings {
  std::string Provider = "local";  // "off": no engine
  std::string Command;
  std::string Model;
  std::string Mode = "suggest";
  std::map<std::string, bool> Features;    // filled: every feature by default
  std::map<std::string, bool> Workspaces;  // {"*": true} by default
  int64_t DailyLimit = 0;
  std::string APIKey;  // from OSTREL_SEMANTIC_API_KEY
};

struct Settings {
  std::string ListenHost = "127.0.0.1";
  int ListenPort = 8787;
  std::string PublicURL;    // an origin without trailing slash; empty: from the listen address
  std::string DatabaseURL;  // empty: the embedded cluster
  std::string DataDir;      // where the embedded cluster lives
  // The ChatGPT web application's origin, where the room panel's chatgpt links point.
  std::string ChatGPTOrigin = "https://chatgpt.com";
  bool Help = false;        // --help was given: print SettingsUsage() and stop

  SemanticSettings Semantic;
  // The key that seals every stored attachment; made (32 random bytes, 0600) at first start.
  std::string BlobKeyFile;  // default <DataDir>/blob.key
  // Attachments in an S3 bucket instead of <DataDir>/blobs, when an endpoint is set. The keys
  // come from the environment only, never from a flag that other users could read.
  std::string S3Endpoint;
  std::string S3Bucket;
  std::string S3Region = "us-east-1";
  std::string S3AccessKeyID;
  std::string S3SecretAccessKey;

  // Deadlines, header and connection bounds of the HTTP layer. Http.workers 0: DefaultWorkers.
  http::Limits Http{.workers = 0};
  // Connections to PostgreSQL this process keeps at most.
  size_t DatabasePool = 32;
  // How many of them open at start, ready for use (at most DatabasePool; the rest open on demand).
  size_t DatabaseWarm = 32;
  // Largest body of a REST route and of a /mcp message.
  size_t MaxJsonBody = size_t{1} << 20;
  size_t MaxMcpBody = 0;  // 0: the MCP layer's own bound
  // MCP sessions end after this long unused; each agent (the sessions opened with its
  // credential) and each client address (those opened without one) holds at most
  // McpSessionsPerClient of them.
  std::chrono::seconds McpSessionIdle{1800};
  size_t McpSessionsPerClient = 32;
  // How often the suggestion sweep reads the agents' feeds.
  std::chrono::seconds SemanticSweepInterval{30};
  // How long a stop lets the requests under way finish before it ends the rest.
  std::chrono::seconds StopGrace{10};
};

// Reads an environment variable; null when unset.
using EnvFn = std::function<const char*(const char*)>;

// The handler threads of ordinary requests when --workers is not given: enough that every
// database connection stays busy while other handlers spend their time outside it (checking,
// encoding, writing answers, waiting their turn): 8 per connection, never fewer than 16 per
// core. Sends of one workspace wait to be batched into one transaction on one connection, so
// the batches only fill when many handlers wait at once. Measured by bench/send_workers.sh: 200 clients sending over 20 workspaces gained with
// every worker up to about 8 per pool connection and nothing past it.
size_t DefaultWorkers(size_t databasePool, size_t cores);

// Parses the arguments after the program name. A failure is the message to print.
tl::expected<Settings, std::string> ParseSettings(const std::vector<std::string>& args,
                                                  const EnvFn& env);

// The engine the settings describe, or null for the provider "off".
std::shared_ptr<semantic::Engine> MakeSemanticEngine(const SemanticSettings& s);

// The usage text of ostrel-server.
const char* SettingsUsage();

// host:port with brackets around an IPv6 host, as a URL writes it.
std::string HostPort(const std::string& host, int port);

}  // namespace ostrel::host

#endif  // OSTREL_HOST_SETTINGS_H_
