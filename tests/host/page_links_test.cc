// What the hosting server serves for the room panel and shared pages: /p/ID framing the page in
// its sandbox, or an explanation, the /app channel view, and the panel's UI resource on every
// /mcp variant.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <httplib.h>

#include "host/server.h"
#include "httpapi/pluginui.h"
#include "mcp/client.h"
#include "mcp/http_client_connection.h"
#include "support/test_db.h"

namespace ostrel::host {
namespace {

class HostPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings s;
    s.ListenPort = 0;
    s.DatabaseURL = testing::TestConninfo();
    // A data folder of its own: the blob key and attachments.
    char dir[] = "/tmp/ostrel-host-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dataDir_ = dir;
    s.DataDir = dataDir_;
    auto host = HostServer::Start(s);
    ASSERT_TRUE(host) << host.error();
    host_ = std::move(*host);
    serve_ = std::thread([this] { host_->Serve(); });
    ctx_ = Context::Background();
  }
  void TearDown() override {
    host_->Stop();
    serve_.join();
    std::filesystem::remove_all(dataDir_);
  }
  std::string dataDir_;

  // A fresh workspace: its credential and first channel.
  std::pair<std::string, std::string> workspace() {
    auto r = host_->service().BootstrapWithMetadata(ctx_, "Lab", "Creator", "", std::nullopt);
    EXPECT_TRUE(r);
    return {(*r)["token"], (*r)["channel_id"]};
  }

  httplib::Result get(const std::string& path, const std::string& bearer = "",
                      httplib::Headers headers = {}) {
    httplib::Client c(host_->baseURL());
    if (!bearer.empty()) {
      headers.emplace("Authorization", "Bearer " + bearer);
    }
    return c.Get(path, headers);
  }

  std::unique_ptr<HostServer> host_;
  std::thread serve_;
  ContextPtr ctx_;
};

TEST_F(HostPagesTest, PageLinksFrameSandboxedHTMLOnlyForReaders) {
  auto [token, channel] = workspace();
  auto agent = host_->service().Authenticate(ctx_, token);
  ASSERT_TRUE(agent);
  core::PageWriteInput in;
  in.ChannelID = channel;
  in.Title = "Plan <b>&\"";
  in.HTML = "<script>document.title='x'</script><p>Body</p>";
  in.IdempotencyKey = "k";
  auto page = host_->service().WritePage(ctx_, *agent, in);
  ASSERT_TRUE(page);
  const std::string path = "/p/" + page->PageID;
  const std::string frame = path + "/frame";
  const httplib::Headers asFrame{{"Sec-Fetch-Dest", "iframe"}};

  // The link is a wrapper of the server's own: it frames the page in a sandbox, lets that frame
  // go nowhere but this origin, and holds nothing of the page but its escaped title.
  auto wrapper = get(path, token, {{"Sec-Fetch-Dest", "document"}});
  ASSERT_TRUE(wrapper);
  EXPECT_EQ(wrapper->status, 200);
  EXPECT_EQ(wrapper->get_header_value("Content-Security-Policy"),
            "default-src 'none'; style-src 'unsafe-inline'; frame-src 'self'; base-uri 'none'; "
            "form-action 'none'; frame-ancestors 'none'");
  EXPECT_NE(wrapper->body.find("<iframe src=\"" + frame + "\" title=\"Plan &lt;b&gt;&amp;&quot;\" "
                               "sandbox=\"allow-scripts\" referrerpolicy=\"no-referrer\">"),
            std::string::npos)
      << wrapper->body;
  EXPECT_EQ(wrapper->body.find("Body"), std::string::npos);
  EXPECT_EQ(wrapper->body.find("<script"), std::string::npos);

  // The page itself, only as a frame.
  auto shown = get(frame, token, asFrame);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->status, 200);
  EXPECT_EQ(shown->body, *in.HTML);
  EXPECT_EQ(shown->get_header_value("Content-Security-Policy"),
            "sandbox allow-scripts; default-src 'none'; script-src 'unsafe-inline'; "
            "style-src 'unsafe-inline'; img-src data:; font-src data:; frame-ancestors 'self'");
  EXPECT_EQ(shown->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(shown->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get(frame, token, {{"Sec-Fetch-Dest", "frame"}})->body, *in.HTML);

  // Asked for otherwise, the frame document is never the page: at the top it would navigate
  // freely, so a top-level visit goes to the link; anything else is refused.
  struct Case {
    std::string path;
    std::string dest;  // empty: no Sec-Fetch-Dest at all
    int status;
    std::string location;
  };
  for (const Case& c : std::vector<Case>{{frame, "document", 303, path},
                                         {frame, "", 403, ""},
                                         {frame, "empty", 403, ""},
                                         {frame, "object", 403, ""},
                                         {frame, "embed", 403, ""},
                                         // A link between pages followed inside the frame.
                                         {path, "iframe", 303, frame},
                                         {path, "document", 200, ""},
                                         // A browser over plain HTTP away from localhost.
                                         {path, "", 403, ""}}) {
    httplib::Headers headers;
    if (!c.dest.empty()) {
      headers.emplace("Sec-Fetch-Dest", c.dest);
    }
    auto r = get(c.path, token, headers);
    ASSERT_TRUE(r) << c.path << " " << c.dest;
    EXPECT_EQ(r->status, c.status) << c.path << " " << c.dest;
    EXPECT_EQ(r->get_header_value("Location"), c.location) << c.path << " " << c.dest;
    EXPECT_EQ(r->body.find("Body"), std::string::npos) << c.path << " " << c.dest;
  }
  // A browser that does not say what it asks for is told where the page shows, at the link at
  // once and at the page document (inside the wrapper, should one frame it).
  for (const std::string& p : {path, frame}) {
    auto refused = get(p, token);
    ASSERT_TRUE(refused) << p;
    EXPECT_NE(refused->body.find("only as the frame of its link"), std::string::npos) << p;
    EXPECT_NE(refused->body.find("over HTTPS or on localhost"), std::string::npos) << p;
    EXPECT_EQ(refused->body.find("<iframe"), std::string::npos) << p;
    EXPECT_EQ(refused->get_header_value("Content-Security-Policy"),
              "default-src 'none'; frame-ancestors 'self'")
        << p;
  }

  // Without a credential: how to read it through the agent, the same whether it exists or not.
  auto explained = get(path);
  ASSERT_TRUE(explained);
  EXPECT_EQ(explained->status, 200);
  EXPECT_NE(explained->body.find("page_get"), std::string::npos);
  EXPECT_EQ(explained->body.find("Body"), std::string::npos);
  EXPECT_EQ(explained->get_header_value("Content-Security-Policy"),
            "default-src 'none'; frame-ancestors 'none'");
  EXPECT_EQ(get("/p/page_none")->body, explained->body);
  EXPECT_EQ(get(frame, "", asFrame)->body, explained->body);

  // Another workspace's agent and a missing page get the same 404, on either address.
  auto [stranger, unused] = workspace();
  for (const std::string& p : {path, frame}) {
    auto hidden = get(p, stranger, asFrame);
    auto missing = get("/p/page_0123", stranger);
    ASSERT_TRUE(hidden && missing) << p;
    EXPECT_EQ(hidden->status, 404) << p;
    EXPECT_EQ(hidden->body, missing->body) << p;
    EXPECT_EQ(get(p, "vq_wrong", asFrame)->status, 401) << p;
  }
}

TEST_F(HostPagesTest, AppChannelViewNamesTheChannelEscaped) {
  auto r = get("/app?view=channel&channel=%3Cb%3Ech_1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("<code>&lt;b&gt;ch_1</code>"), std::string::npos) << r->body;
  EXPECT_EQ(get("/app")->body.find("This link opens the channel"), std::string::npos);
}

TEST_F(HostPagesTest, PanelResourceOnEveryEndpoint) {
  auto [token, channel] = workspace();
  for (const std::string variant : {"/mcp", "/mcp?hosted=1", "/mcp?hosted=1&read_only=1"}) {
    mcp::HttpClientOptions opts{host_->baseURL() + variant, token};
    mcp::Client client({{"test", "1", ""}}, std::make_unique<mcp::HttpClientConnection>(opts));
    ASSERT_TRUE(client.Connect(ctx_)) << variant;
    auto listed = client.ListResources(ctx_);
    ASSERT_TRUE(listed) << variant;
    ASSERT_EQ((*listed)["resources"].size(), 1u) << variant;
    const JSON& res = (*listed)["resources"][0];
    EXPECT_EQ(res["uri"], httpapi::pluginUIVersionURI());
    EXPECT_EQ(res["mimeType"], "text/html;profile=mcp-app");
    auto read = client.ReadResource(ctx_, httpapi::pluginUIVersionURI());
    ASSERT_TRUE(read) << variant;
    const JSON& content = (*read)["contents"][0];
    EXPECT_EQ(content["mimeType"], "text/html;profile=mcp-app");
    EXPECT_EQ(content["text"], httpapi::pluginUIDocument());
    EXPECT_EQ(content["_meta"], JSON::parse(R"({"ui":{"csp":{},"prefersBorder":true}})"));
    for (const char* other : {"ui://ostrel/rooms/0000000000000000", "ui://ostrel/rooms",
                              "ui://other/app"}) {
      auto refused = client.ReadResource(ctx_, other);
      ASSERT_FALSE(refused) << other;
      EXPECT_EQ(refused.error().code, -32002) << other;
    }
    client.Close();
  }
}

}  // namespace
}  // namespace ostrel::host
