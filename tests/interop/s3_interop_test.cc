// The blob store on s3rver behind a front that checks SigV4 signatures with the AWS SDK's own
// signer (s3_server.mjs): uploads through the built ostrel-server land in the bucket as
// ciphertext (read back with the AWS SDK), a wrong secret stores nothing, and two servers on one
// database and bucket serve each other's files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <httplib.h>

#include "base/base64.h"
#include "base/context.h"
#include "child.h"
#include "server_process.h"
#include "support/scoped_env.h"
#include "support/test_db.h"
#include "test_paths.h"

namespace ostrel::testing {
namespace {

const std::string kPNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0", 29);
constexpr const char* kBucket = "ostrel-blobs";

std::string script(const char* name) {
  return std::string(kSourceDir) + "/tests/interop/" + name;
}

// s3rver on a free port for the life of the object.
class S3Server {
 public:
  S3Server() : node_({"node", script("s3_server.mjs"), dir_.path(), kBucket}) {
    const std::string line = node_.ReadLine();
    if (line.rfind("port ", 0) != 0) {
      throw std::runtime_error("s3rver did not start: " + line);
    }
    endpoint_ = "http://127.0.0.1:" + line.substr(5);
  }
  ~S3Server() {
    node_.CloseStdin();
    node_.Wait();
  }
  [[nodiscard]] const std::string& endpoint() const { return endpoint_; }
  [[nodiscard]] std::string bucketDir() const { return dir_.path() + "/" + kBucket; }

  // The object as the AWS SDK reads it, or nullopt when it does not exist.
  std::optional<std::string> read(const std::string& key) {
    Child get({"node", script("s3_get.mjs"), endpoint_, kBucket, key});
    get.CloseStdin();
    std::string out = get.ReadAll();
    EXPECT_EQ(get.Wait(), 0) << out;
    while (!out.empty() && out.back() == '\n') {
      out.pop_back();
    }
    if (out == "missing") {
      return std::nullopt;
    }
    auto bytes = Base64Decode(out);
    return bytes ? std::optional<std::string>(std::string(bytes->begin(), bytes->end()))
                 : std::nullopt;
  }

 private:
  TempDir dir_;
  Child node_;
  std::string endpoint_;
};

struct Reply {
  int status = 0;
  std::string body;
  JSON json() const { return JSON::parse(body, nullptr, false); }
};

Reply send(const std::string& base, const std::string& method, const std::string& path,
           const std::string& body, const std::string& token) {
  httplib::Client c(base);
  c.set_read_timeout(60, 0);
  httplib::Headers h{{"Authorization", "Bearer " + token}};
  httplib::Result r = method == "GET" ? c.Get(path, h) : c.Post(path, h, body, "application/json");
  return r ? Reply{r->status, r->body} : Reply{};
}

class S3InteropTest : public ::testing::Test {
 protected:
  // An ostrel-server on the test database whose attachments go to the bucket, with the S3 keys
  // in its environment and the shared blob key.
  std::unique_ptr<ServerProcess> start(const char* secret) {
    ScopedEnv id("OSTREL_S3_ACCESS_KEY_ID", "S3RVER");
    ScopedEnv key("OSTREL_S3_SECRET_ACCESS_KEY", secret);
    return std::make_unique<ServerProcess>(std::vector<std::string>{
        "--database-url", TestConninfo(), "--blob-key-file", keyDir_.path() + "/blob.key",
        "--s3-endpoint", s3_.endpoint(), "--s3-bucket", kBucket});
  }
  static JSON bootstrap(const std::string& base) {
    auto r = send(base, "POST", "/api/v1/bootstrap",
                  JSON{{"name", "S3"}, {"agent_name", "uploader"}}.dump(), "");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
  static std::string uploadPath(const JSON& boot, const std::string& name) {
    return "/api/v1/uploads?channel_id=" + boot["channel_id"].get<std::string>() + "&name=" + name;
  }

  S3Server s3_;
  TempDir keyDir_;
};

TEST_F(S3InteropTest, TwoServersShareTheBucketAndObjectsAreCiphertext) {
  auto one = start("S3RVER");
  auto two = start("S3RVER");
  JSON boot = bootstrap(one->url());
  const std::string token = boot["token"];

  auto up = send(one->url(), "POST", uploadPath(boot, "pixel.png"), kPNG, token);
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string id = up.json()["id"];
  EXPECT_EQ(up.json()["mime"], "image/png");
  auto sent = send(one->url(), "POST", "/api/v1/messages",
                   JSON{{"channel_id", boot["channel_id"]}, {"text", "in the bucket"},
                        {"attachment_ids", {id}}, {"idempotency_key", "s3-1"}}
                       .dump(),
                   token);
  ASSERT_EQ(sent.status, 200) << sent.body;

  // What lies in the bucket is the sealed object, not the picture.
  auto stored = s3_.read(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), kPNG.size() + 12 + 16);
  EXPECT_EQ(stored->find("PNG"), std::string::npos);

  // The other server reads it back with the same key.
  auto down = send(two->url(), "GET", "/api/v1/blobs/" + id, "", token);
  ASSERT_EQ(down.status, 200) << down.body;
  EXPECT_EQ(down.body, kPNG);
  auto history = send(two->url(), "GET",
                      "/api/v1/messages?channel_id=" + boot["channel_id"].get<std::string>(), "",
                      token);
  ASSERT_EQ(history.status, 200);
  EXPECT_EQ(history.json()[0]["attachments"][0]["id"], id);

  // And the export of either server carries it.
  auto exported = send(two->url(), "GET", "/api/v1/export", "", token);
  ASSERT_EQ(exported.status, 200);
  EXPECT_EQ(exported.body.substr(0, 4), "PK\x03\x04");
  EXPECT_EQ(exported.body.find("EXPORT_ERROR.txt"), std::string::npos);
  EXPECT_NE(exported.body.find("attachments/" + id + "/pixel.png"), std::string::npos);
}

TEST_F(S3InteropTest, WrongSecretStoresNothing) {
  auto wrong = start("not-the-secret");
  JSON boot = bootstrap(wrong->url());
  auto up = send(wrong->url(), "POST", uploadPath(boot, "a.txt"), "some bytes",
                 boot["token"].get<std::string>());
  EXPECT_EQ(up.status, 500);
  EXPECT_NE(up.body.find(R"("code":"internal_error")"), std::string::npos) << up.body;
  auto pool = TestPool(1);
  auto rows = pool->QueryRow(Context::Background(),
                             "SELECT count(*) FROM blobs WHERE workspace_id = $1",
                             {boot["workspace_id"].get<std::string>()});
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0].as<int64_t>(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(s3_.bucketDir()));
}

}  // namespace
}  // namespace ostrel::testing
