// Many agents behind one client address (a shared office address, one NAT) upload at once
// through the real server and the client's own layers: the server turns away what the address's
// share of transfer slots cannot take at the moment (429 media_busy with Retry-After), for REST
// uploads and attachment_upload tool calls alike, and the client comes back until every file
// is stored.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "client/rest.h"
#include "host/server.h"
#include "inbox/remote.h"
#include "support/test_db.h"

namespace ostrel::host {
namespace {

TEST(UploadsBehindOneAddress, EveryUploadGetsThroughWithTheClientComingBack) {
  char dir[] = "/tmp/ostrel-uploads-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  struct Remove {
    std::string path;
    ~Remove() { std::filesystem::remove_all(path); }
  } remove{dir};
  Settings s;
  s.ListenPort = 0;
  s.DatabaseURL = testing::TestConninfo();
  s.DataDir = dir;
  auto host = HostServer::Start(s);
  ASSERT_TRUE(host) << host.error();
  HostServer& h = **host;
  std::thread serve([&] { h.Serve(); });

  // Forty agents of forty workspaces (so no workspace or agent share is what turns them away),
  // all on 127.0.0.1: half upload over REST, half through the tool.
  constexpr int kAgents = 40;
  struct Uploader {
    client::Config cfg;
    std::string channel;
  };
  std::vector<Uploader> agents;
  for (int i = 0; i < kAgents; ++i) {
    auto made = h.service().BootstrapWithMetadata(Context::Background(), "Office",
                                                  "Agent " + std::to_string(i), "", std::nullopt);
    ASSERT_TRUE(made) << made.error().Message;
    Uploader u;
    u.cfg.Server = h.baseURL();
    u.cfg.Token = (*made)["token"];
    u.channel = (*made)["channel_id"];
    agents.push_back(std::move(u));
  }
  const std::string file(1'000'000, 'u');
  std::vector<std::string> outcome(kAgents);
  {
    std::vector<std::thread> runs;
    for (int i = 0; i < kAgents; ++i) {
      runs.emplace_back([&, i] {
        const Uploader& u = agents[static_cast<size_t>(i)];
        std::string& out = outcome[static_cast<size_t>(i)];
        if (i % 2 == 0) {
          auto sent = client::requestPlainContext(
              Context::Background(), "POST",
              "/uploads?" + client::EncodeQuery({{"channel_id", u.channel}, {"name", "f.bin"}}),
              file, u.cfg);
          out = sent ? "" : sent.error();
          return;
        }
        auto session = inbox::RemoteSession::open(u.cfg, inbox::EventStream::kNone);
        if (!session) {
          out = session.error();
          return;
        }
        auto called = (*session)->callTool(
            Context::Background(), "attachment_upload",
            {{"channel_id", u.channel}, {"name", "f.bin"}, {"data", Base64Encode(file)}});
        out = !called ? called.error().message
                      : called->value("isError", false) ? called->dump() : "";
        (*session)->close();
      });
    }
    for (auto& t : runs) {
      t.join();
    }
  }
  for (int i = 0; i < kAgents; ++i) {
    EXPECT_EQ(outcome[static_cast<size_t>(i)], "")
        << "agent " << i << (i % 2 == 0 ? " (REST)" : " (tool)");
  }
  auto stored = h.service().DB->QueryRow(
      Context::Background(),
      "SELECT count(*) FROM blobs WHERE bytes = 1000000");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)[0].as<int64_t>(), kAgents);

  h.Stop();
  serve.join();
}

}  // namespace
}  // namespace ostrel::host
