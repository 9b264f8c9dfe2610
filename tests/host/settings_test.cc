/*
 * Feeds argument lists and a map-backed environment to ParseSettings, then checks the settings it
 * gives back or the error text. The cases cover which source wins, how values are normalised, what
 * is refused, and which credentials come from the environment alone. The semantic tests go one
 * step further and hand the parsed part to MakeSemanticEngine, to see what engine, if any, comes
 * out.
 */
#include "host/settings.h"

#include <gtest/gtest.h>

#include <map>

#include "semantic/semantic.h"

namespace ostrel::host {
namespace {

// One row: the arguments and environment going in, then the settings expected out. Rows are filled
// by position, so the field order must match the table's.
struct Case {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string host;
  int port;
  std::string publicURL;
  std::string databaseURL;
  std::string dataDir;
};

// The second row also shows the "--flag=value" form and the closing slash being dropped from the
// public URL. The third takes "[::1]:0" apart into host "::1", without brackets, and port 0. In
// the fourth, the database URL comes from the flag while the data directory still comes from the
// environment, so the sources are weighed setting by setting.
TEST(Settings, FlagsWinOverEnvironmentWhichWinsOverDefaults) {
  const std::vector<Case> cases = {
      {{"--data", "/d"}, {}, "127.0.0.1", 8787, "", "", "/d"},
      {{"--listen", "0.0.0.0:9000", "--public-url=https://ostrel.example/", "--data", "/d"},
       {},
       "0.0.0.0",
       9000,
       "https://ostrel.example",
       "",
       "/d"},
      {{},
       {{"OSTREL_LISTEN", "[::1]:0"},
        {"OSTREL_DATABASE_URL", "postgres:///x"},
        {"OSTREL_DATA_DIR", "/env"}},
       "::1",
       0,
       "",
       "postgres:///x",
       "/env"},
      {{"--database-url", "postgres:///flag"},
       {{"OSTREL_DATABASE_URL", "postgres:///env"}, {"OSTREL_DATA_DIR", "/env"}},
       "127.0.0.1",
       8787,
       "",
       "postgres:///flag",
       "/env"},
  };
  for (const Case& c : cases) {
    auto s = ParseSettings(c.args, [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      // Null means the variable is unset. Otherwise the pointer leads into the row's own map,
      // which outlives the parse.
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->ListenHost, c.host);
    EXPECT_EQ(s->ListenPort, c.port);
    EXPECT_EQ(s->PublicURL, c.publicURL);
    EXPECT_EQ(s->DatabaseURL, c.databaseURL);
    EXPECT_EQ(s->DataDir, c.dataDir);
  }
}

// Each row breaks one rule. A listen address needs a host and a numeric port, and 70000 is above
// 65535. A public URL is http or https with no path, user or query. An IPv4 prefix has at most 32
// bits, so 40 fails, and a proxy is given by address, not by host name. The forwarded header is
// one bare header name, and the pool needs at least one connection.
TEST(Settings, RefusesMalformedValues) {
  const std::vector<std::vector<std::string>> bad = {
      {"--listen", "8787"},
      {"--listen", "localhost:http"},
      {"--listen", "localhost:70000"},
      {"--public-url", "ftp://ostrel.example"},
      {"--public-url", "https://ostrel.example/api"},
      {"--public-url", "https://user@ostrel.example"},
      {"--public-url", "https://ostrel.example?x=1"},
      {"--data"},
      {"--unknown", "x"},
      {"--trusted-proxy", "10.0.0.0/40"},
      {"--trusted-proxy", "proxy.example"},
      {"--forwarded-header", "X-Forwarded-For: 1.2.3.4"},
      {"--forwarded-header", "Forwarded, X-Forwarded-For"},
      {"--database-pool", "0"},
  };
  for (const auto& args : bad) {
    // With every variable unset, only the arguments can cause the refusal.
    auto s = ParseSettings(args, [](const char*) -> const char* { return nullptr; });
    // The "--data" row has no second element, hence the size check before args[1] is printed.
    EXPECT_FALSE(s) << args[0] << " " << (args.size() > 1 ? args[1] : "");
  }
}

TEST(Settings, TrustedProxiesPoolAndWorkers) {
  auto none = [](const char*) -> const char* { return nullptr; };
  auto defaults = ParseSettings({}, none);
  ASSERT_TRUE(defaults);
  EXPECT_TRUE(defaults->Http.trustedProxies.empty()) << "no proxy is trusted unless named";
  EXPECT_EQ(defaults->Http.forwardedHeader, "X-Forwarded-For");
  EXPECT_EQ(defaults->Http.workers, 0U) << "sized at start from the pool and the cores";
  EXPECT_EQ(defaults->DatabasePool, 32U);
  // 256 is 32 times 8 and lies above the floor of 16 times 8, which is 128. With a pool of 4 the
  // product is only 32, so the next check gets the floor.
  EXPECT_EQ(DefaultWorkers(32, 8), 256U);
  EXPECT_EQ(DefaultWorkers(4, 8), 128U) << "never fewer than 16 per core";

  auto set = ParseSettings({"--workers", "48", "--database-pool", "12", "--forwarded-header",
                            "Forwarded"},
                           [](const char* name)
                                                                             -> const char* {
    // The proxies come from the environment while the other values come from flags, so one parse
    // mixes both. The blank after the comma must not become part of the second address.
    return std::string(name) == "OSTREL_TRUSTED_PROXIES" ? "10.0.0.0/8, fd00::1" : nullptr;
  });
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(set->Http.workers, 48U);
  EXPECT_EQ(set->DatabasePool, 12U);
  ASSERT_EQ(set->Http.trustedProxies.size(), 2U);
  EXPECT_TRUE(http::IsTrusted("10.200.0.1", set->Http.trustedProxies));
  EXPECT_TRUE(http::IsTrusted("fd00::1", set->Http.trustedProxies));
  EXPECT_FALSE(http::IsTrusted("fd00::2", set->Http.trustedProxies));
  EXPECT_EQ(set->Http.forwardedHeader, "Forwarded");
}

TEST(Settings, BlobKeyAndS3SettingsWithKeysFromTheEnvironmentOnly) {
  using Env = std::map<std::string, std::string>;
  auto parse = [](const std::vector<std::string>& args, const Env& env) {
    return ParseSettings(args, [&](const char* name) -> const char* {
      auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    });
  };
  // Without its own flag, the key file's path is derived from the data directory: "/d" gives
  // "/d/blob.key".
  auto local = parse({"--data", "/d"}, {});
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(local->BlobKeyFile, "/d/blob.key");
  EXPECT_EQ(local->S3Endpoint, "");

  const Env keys = {{"OSTREL_S3_ACCESS_KEY_ID", "AKID"}, {"OSTREL_S3_SECRET_ACCESS_KEY", "shh"}};
  auto s3 = parse({"--data", "/d", "--blob-key-file", "/k/blob.key", "--s3-endpoint",
                   "https://s3.example.com/", "--s3-bucket", "ostrel-files", "--s3-region",
                   "eu-west-1"},
                  keys);
  ASSERT_TRUE(s3) << s3.error();
  EXPECT_EQ(s3->BlobKeyFile, "/k/blob.key");
  // The closing slash given in the flag is gone.
  EXPECT_EQ(s3->S3Endpoint, "https://s3.example.com");
  EXPECT_EQ(s3->S3Bucket, "ostrel-files");
  EXPECT_EQ(s3->S3Region, "eu-west-1");
  EXPECT_EQ(s3->S3AccessKeyID, "AKID");
  EXPECT_EQ(s3->S3SecretAccessKey, "shh");
  // Everything comes from the environment here: a plain http endpoint is accepted, and a region
  // left out falls back to the default checked below.
  auto fromEnv = parse({}, {{"OSTREL_S3_ENDPOINT", "http://127.0.0.1:9000"},
                            {"OSTREL_S3_BUCKET", "b12"},
                            {"OSTREL_S3_ACCESS_KEY_ID", "AKID"},
                            {"OSTREL_S3_SECRET_ACCESS_KEY", "shh"}});
  ASSERT_TRUE(fromEnv) << fromEnv.error();
  EXPECT_EQ(fromEnv->S3Region, "us-east-1");

  // `says` is a piece of text the error must contain, so a row fails if the refusal comes for
  // another reason than the one it is about.
  struct Refused {
    std::vector<std::string> args;
    Env env;
    std::string says;
  };
  // Endpoint and bucket need each other, so either one alone is refused with the name of the
  // missing one. The two keys are reported separately: with the ID set, the error names the
  // secret. "../x" and "a/b" show that a slash is not accepted in a bucket or a region.
  const Refused refused[] = {
      {{"--s3-endpoint", "https://s3.example.com", "--s3-bucket", "b12"}, {}, "OSTREL_S3_ACCESS_KEY_ID"},
      {{"--s3-endpoint", "https://s3.example.com", "--s3-bucket", "b12"},
       {{"OSTREL_S3_ACCESS_KEY_ID", "AKID"}},
       "OSTREL_S3_SECRET_ACCESS_KEY"},
      {{"--s3-endpoint", "ftp://s3.example.com", "--s3-bucket", "b12"}, keys, "--s3-endpoint"},
      {{"--s3-endpoint", "https://user@s3.example.com", "--s3-bucket", "b12"}, keys, "--s3-endpoint"},
      {{"--s3-endpoint", "https://s3.example.com"}, keys, "--s3-bucket"},
      {{"--s3-endpoint", "https://s3.example.com", "--s3-bucket", "../x"}, keys, "--s3-bucket"},
      {{"--s3-endpoint", "https://s3.example.com", "--s3-bucket", "b12", "--s3-region", "a/b"}, keys,
       "--s3-region"},
      {{"--s3-bucket", "b12"}, keys, "--s3-endpoint"},
      // There is no flag for the keys: they would show in the process list.
      {{"--s3-secret-access-key", "shh"}, {}, "unknown argument"},
  };
  for (const Refused& r : refused) {
    auto got = parse(r.args, r.env);
    ASSERT_FALSE(got) << r.says;
    EXPECT_NE(got.error().find(r.says), std::string::npos) << got.error();
  }
}

}  // namespace
}  // namespace ostrel::host

namespace ostrel::host {
namespace {

// Shared by the semantic tests below. The environment is empty unless given, so a test that passes
// only arguments sees the defaults for the rest.
tl::expected<Settings, std::string> parse(const std::vector<std::string>& args,
                                          const std::map<std::string, std::string>& env = {}) {
  return ParseSettings(args, [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

TEST(SemanticSettings, LocalByDefaultAndTheCredentialOnlyFromTheEnvironment) {
  auto s = parse({"--data", "/d"});
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->Semantic.Provider, "local");
  EXPECT_EQ(s->Semantic.Model, "ostrel-local-1");
  EXPECT_EQ(s->Semantic.Mode, "suggest");
  EXPECT_EQ(s->Semantic.Features.size(), 6u);
  // By default the map holds the single key "*"; a list of workspaces replaces it, as the second
  // parse below shows.
  EXPECT_EQ(s->Semantic.Workspaces, (std::map<std::string, bool>{{"*", true}}));
  auto engine = MakeSemanticEngine(s->Semantic);
  ASSERT_NE(engine, nullptr);
  EXPECT_FALSE(engine->Config.APIKey.empty()) << "the local classifier counts as configured";
  EXPECT_NE(engine->Provider, nullptr);
  EXPECT_EQ(s->SemanticSweepInterval, std::chrono::seconds(30));
  // The interval is given as a bare number of seconds, by flag or by variable.
  EXPECT_EQ(parse({"--semantic-sweep-interval", "2"})->SemanticSweepInterval,
            std::chrono::seconds(2));
  EXPECT_EQ(parse({}, {{"OSTREL_SEMANTIC_SWEEP_INTERVAL", "5"}})->SemanticSweepInterval,
            std::chrono::seconds(5));

  // A provider program, its settings from flags and environment; the key never from a flag.
  auto p = parse({"--semantic-provider", "openrouter", "--semantic-command", "/opt/classify",
                  "--semantic-features=context,pages", "--semantic-daily-limit", "7"},
                 {{"OSTREL_SEMANTIC_MODEL", "varnook/zov-1"},
                  {"OSTREL_SEMANTIC_WORKSPACES", "ws_a, ws_b"},
                  {"OSTREL_SEMANTIC_MODE", "shadow"},
                  {"OSTREL_SEMANTIC_API_KEY", "secret-key"}});
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->Semantic.Provider, "openrouter");
  EXPECT_EQ(p->Semantic.Model, "varnook/zov-1");
  EXPECT_EQ(p->Semantic.Mode, "shadow");
  EXPECT_EQ(p->Semantic.DailyLimit, 7);
  // A given list replaces the six default features and does not add to them.
  EXPECT_EQ(p->Semantic.Features, (std::map<std::string, bool>{{"context", true}, {"pages", true}}));
  EXPECT_EQ(p->Semantic.Workspaces,
            (std::map<std::string, bool>{{"ws_a", true}, {"ws_b", true}}));
  // The engine carries the provider's name and the key over from the parsed settings.
  auto e = MakeSemanticEngine(p->Semantic);
  EXPECT_EQ(e->Config.APIKey, "secret-key");
  EXPECT_EQ(e->Config.Provider, "openrouter");
  EXPECT_FALSE(parse({"--semantic-api-key", "x"})) << "no flag carries the credential";

  auto off = parse({"--semantic-provider", "off"});
  ASSERT_TRUE(off);
  // "off" parses without error but yields no engine, so a caller of MakeSemanticEngine has to
  // expect null.
  EXPECT_EQ(MakeSemanticEngine(off->Semantic), nullptr);
}

// An unknown provider is refused even when a command comes with it, and a command is refused when
// no provider is named, since the default is the local one. The daily limit may not be negative
// and the sweep interval may not be zero. Each row has at least two elements, which the failure
// message relies on.
TEST(SemanticSettings, RefusesIncompleteOrUnknownValues) {
  const std::vector<std::vector<std::string>> bad = {
      {"--semantic-provider", "acme"},
      {"--semantic-provider", "acme", "--semantic-command", "/x"},
      {"--semantic-command", "/x"},
      {"--semantic-mode", "loud"},
      {"--semantic-features", "context,weather"},
      {"--semantic-daily-limit", "-1"},
      {"--semantic-daily-limit", "many"},
      {"--semantic-sweep-interval", "0"},
      {"--semantic-sweep-interval", "soon"},
  };
  for (const auto& args : bad) {
    EXPECT_FALSE(parse(args)) << args[0] << " " << args[1];
  }
}

}  // namespace
}  // namespace ostrel::host
