// Encrypted connections and independent encrypted rooms of the plugin against the built
// ostrel-server: the pinned share link, automatic and manual admission of joining devices, and
// rooms made and joined on this device.
#include <stdlib.h>

#include <filesystem>

#include "base/base64.h"
#include "base/files.h"
#include "base/record.h"
#include "client/rest.h"
#include "clientcrypto/invite.h"
#include "clientcrypto/manage.h"
#include "clientcrypto/rooms.h"
#include "clientcrypto/routes.h"
#include "clientcrypto/state.h"
#include "e2ee/mls_bridge.h"
#include "httpapi/catalog.h"
#include "mcp/client.h"
#include "mcp/connection.h"
#include "pair_fixture.h"
#include "plugin/broker/broker.h"
#include "plugin/plugin_fixture.h"
#include "shared_server.h"
#include "test_paths.h"

namespace ostrel::plugin {
namespace {

using testing::eventually;
using testing::StateDir;

class PluginEncryptedTest : public testing::SharedServerTest<PluginEncryptedTest> {
 protected:
  PluginEncryptedTest() {
    const std::string module = std::string(testing::kBinaryDir) + "/ostrel-mls.wasm";
    ::setenv("OSTREL_MLS_MODULE", module.c_str(), 1);
    e2ee::mls_testing::ResetForTest();
    clientcrypto::InstallEncryptedRouting();
  }

  static const std::string& url() { return server_->url(); }

  std::unique_ptr<PluginBroker> broker(const StateDir& dir) {
    auto b = std::make_unique<PluginBroker>(dir.root(), url(), "custom", false);
    b->joinInterval = std::chrono::milliseconds(50);
    b->intake.firstDelay = std::chrono::milliseconds(50);
    return b;
  }

  static clientcrypto::CryptoState state(const std::string& path) {
    clientcrypto::CryptoState s;
    auto text = ReadFileBounded(path, size_t{64} << 20);
    EXPECT_TRUE(text && Decode(*text, s)) << path;
    return s;
  }

  // A tool of the broker's tool server as a harness calls it: a local answer is one text item
  // holding JSON, an error the item's text.
  static tl::expected<JSON, std::string> tool(PluginBroker& b, const std::string& name,
                                              const JSON& args) {
    auto server = b.serverWithTools(httpapi::MCPTools());
    auto [clientEnd, serverEnd] = mcp::MakeInMemoryPair();
    auto serving = Context::WithCancel(Context::Background());
    std::thread serve([&, conn = serverEnd.get()] { server->Serve(serving, *conn); });
    mcp::ClientOptions co;
    co.info = {"plugin-test", "1", ""};
    mcp::Client client(co, std::move(clientEnd));
    tl::expected<JSON, std::string> out;
    if (auto init = client.Connect(Context::Background()); !init) {
      out = tl::unexpected(init.error().message);
    } else if (auto res = client.CallTool(Context::Background(), name, args); !res) {
      out = tl::unexpected(res.error().message);
    } else {
      EXPECT_FALSE(res->contains("structuredContent")) << name;
      const std::string text = (*res)["content"][0].value("text", "");
      if (res->value("isError", false)) {
        out = tl::unexpected(text);
      } else {
        out = JSON::parse(text);
      }
    }
    client.Close();
    serving->Cancel();
    serve.join();
    return out;
  }

  // Whether the join of `handle` finished: a credential and no pending receipt.
  static bool joined(PluginBroker& b, const std::string& handle) {
    auto rec = b.load(handle);
    return rec && !rec->PendingJoin && !rec->Config.Token.empty();
  }
};

TEST_F(PluginEncryptedTest, PinnedShareLinkAdmitsAutomaticallyThenByFingerprint) {
  StateDir aDir, bDir, cDir;
  auto a = broker(aDir);
  auto created = a->connectTool(Context::Background(), JSON{{"e2ee", true}, {"name", "alice"}});
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ((*created)["encryption_mode"], "e2ee");
  EXPECT_EQ((*created)["background_listener"], true);
  const std::string aHandle = (*created)["connection"];
  auto aRec = a->load(aHandle);
  ASSERT_TRUE(aRec);
  EXPECT_EQ(aRec->Config.CryptoPath, aDir.root() + "/" + aHandle + ".e2ee.json");
  EXPECT_EQ(std::filesystem::status(aRec->Config.CryptoPath).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The link carries this device's key as the root every joiner pins, and an admission secret
  // for this workspace; the service's bare link is never stored.
  const clientcrypto::CryptoState aState = state(aRec->Config.CryptoPath);
  const std::string share = (*created)["share_url"];
  EXPECT_EQ(aRec->ShareURL, share);
  auto split = clientcrypto::cryptoJoinAddress(share);
  ASSERT_TRUE(split) << split.error();
  EXPECT_EQ(split->second, aState.Root);
  EXPECT_EQ(aState.Root, aState.OwnDevice("")->SigningKey);
  auto admission = clientcrypto::admissionFragment(share);
  ASSERT_TRUE(admission) << admission.error();
  EXPECT_EQ(admission->Secret.size(), 32u);
  EXPECT_EQ(admission->WorkspaceID, aState.WorkspaceID);

  // The second device joins by the link alone; the first's listener admits it.
  auto b = broker(bDir);
  auto pending = b->connectTool(Context::Background(), JSON{{"url", share}, {"name", "bob"}});
  ASSERT_TRUE(pending) << pending.error();
  const std::string bHandle = (*pending)["connection"];
  // The first's listener may admit the device before this reply is written; a reply that
  // still waits says the admission is automatic.
  if (pending->contains("status")) {
    EXPECT_EQ((*pending)["status"], "pending") << pending->dump();
    EXPECT_EQ((*pending)["automatic_admission"], true);
    EXPECT_EQ((*pending)["verification_phrase"], (*pending)["fingerprint"]);
  }
  ASSERT_TRUE(eventually([&] { return joined(*b, bHandle); }, std::chrono::seconds(60)))
      << "admitted without a fingerprint exchange";
  auto bRec = b->load(bHandle);
  EXPECT_EQ(bRec->RoomID, aRec->RoomID);
  EXPECT_TRUE(state(bRec->Config.CryptoPath).JoinAdmission);

  // Content tools of an encrypted connection are sealed and opened on the devices: the service
  // stores an envelope, and the admitted device reads the text.
  auto sent = tool(*a, "message_send",
                   JSON{{"connection", aHandle}, {"channel_id", aRec->ChannelID},
                        {"text", "sealed hello"}, {"idempotency_key", "sealed-1"}});
  ASSERT_TRUE(sent) << sent.error();
  auto stored = client::rawCallContext(Context::Background(), "GET",
                                       "/messages?channel_id=" + aRec->ChannelID, std::nullopt,
                                       aRec->Config);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->dump().find("sealed hello"), std::string::npos) << stored->dump();
  auto found = tool(*b, "messages_search",
                    JSON{{"connection", bHandle}, {"query", "sealed hello"}});
  ASSERT_TRUE(found) << found.error();
  EXPECT_NE(found->dump().find("sealed hello"), std::string::npos) << found->dump();

  // With the policy off, a third device waits, showing its fingerprint, until the owner
  // approves exactly that fingerprint.
  ASSERT_TRUE(clientcrypto::encryptionAdmissionPolicy(Context::Background(), false, aRec->Config));
  auto invite = client::callContext(Context::Background(), "POST", "/invites",
                                    JSON{{"room_id", aRec->RoomID}}, aRec->Config);
  ASSERT_TRUE(invite) << invite.error();
  const std::string manualLink = (*invite)["url"];
  EXPECT_NE(manualLink.find(".e2ee."), std::string::npos);
  EXPECT_EQ(manualLink.find(".auto."), std::string::npos);
  auto c = broker(cDir);
  auto waiting = c->connectTool(Context::Background(), JSON{{"url", manualLink}, {"name", "cy"}});
  ASSERT_TRUE(waiting) << waiting.error();
  EXPECT_EQ((*waiting)["status"], "pending");
  EXPECT_EQ((*waiting)["automatic_admission"], false);
  const std::string cHandle = (*waiting)["connection"];
  const std::string fingerprint = (*waiting)["fingerprint"];
  EXPECT_EQ((*waiting)["verification_phrase"], fingerprint);
  EXPECT_EQ(state(c->load(cHandle)->Config.CryptoPath).OwnDevice("")->Fingerprint(), fingerprint);
  EXPECT_FALSE(joined(*c, cHandle));

  auto approved = clientcrypto::encryptionManage(
      Context::Background(), aRec->Config, (*waiting)["request_id"].get<std::string>(),
      fingerprint, "");
  ASSERT_TRUE(approved) << approved.error();
  ASSERT_TRUE(eventually([&] { return joined(*c, cHandle); }, std::chrono::seconds(60)));
  c->close();
  b->close();
  a->close();
}

TEST_F(PluginEncryptedTest, PlainConnectionMakesAndJoinsIndependentRooms) {
  StateDir aDir, bDir;
  auto a = broker(aDir);
  auto created = a->connectTool(Context::Background(), JSON{{"name", "alice"}});
  ASSERT_TRUE(created) << created.error();
  const std::string aHandle = (*created)["connection"];
  auto b = broker(bDir);
  auto joinedB = b->connectTool(Context::Background(), JSON{{"url", (*created)["share_url"]}});
  ASSERT_TRUE(joinedB) << joinedB.error();
  const std::string bHandle = (*joinedB)["connection"];

  // Encryption is chosen per new room, never turned on for an existing connection.
  auto converted = a->connectTool(Context::Background(),
                                  JSON{{"connection", aHandle}, {"e2ee", true}});
  ASSERT_FALSE(converted);
  EXPECT_EQ(converted.error(), "Use room_create with e2ee=true to opt in for a new room");

  auto room = tool(*a, "room_create",
                   JSON{{"connection", aHandle}, {"name", "secret"}, {"e2ee", true}});
  ASSERT_TRUE(room) << room.error();
  const std::string roomID = room->value("id", "");
  ASSERT_TRUE(roomID.starts_with("rm_mls_")) << room->dump();
  auto aRec = a->load(aHandle);
  ASSERT_EQ(aRec->Config.CryptoRooms.count(roomID), 1u);
  const std::string roomState = aRec->Config.CryptoRooms[roomID];
  EXPECT_TRUE(roomState.starts_with(aDir.root() + "/" + aHandle + ".e2ee.json.rooms/device_"));
  EXPECT_EQ(aRec->Config.CryptoPath, roomState) << "the first room's state becomes the own one";
  EXPECT_FALSE(aRec->Config.PendingEncryptedRoom);
  EXPECT_EQ(state(roomState).RoomID, roomID);

  // The room's creator hands out a pinned room invitation; the other agent joins with a fresh
  // device of its existing connection, and the admission receipt stays on that device.
  auto invite = client::callContext(Context::Background(), "POST", "/invites",
                                    JSON{{"room_id", roomID}}, aRec->Config);
  ASSERT_TRUE(invite) << invite.error();
  auto join = tool(*b, "encryption_join_room",
                   JSON{{"connection", bHandle}, {"invite", (*invite)["url"]}});
  ASSERT_TRUE(join) << join.error();
  EXPECT_EQ(join->value("room_id", ""), roomID);
  EXPECT_FALSE(join->contains("receipt"));
  EXPECT_EQ(join->value("next", ""), clientcrypto::kRoomJoinNext);
  auto bRec = b->load(bHandle);
  ASSERT_EQ(bRec->Config.CryptoRooms.count(roomID), 1u);
  EXPECT_FALSE(state(bRec->Config.CryptoRooms[roomID]).RoomJoinReceipt.empty());

  // A plain workspace invitation is no room invitation; nothing is saved.
  auto plain = tool(*b, "encryption_join_room",
                    JSON{{"connection", bHandle}, {"invite", (*created)["share_url"]}});
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().find(clientcrypto::kRoomInvitationNeeded), std::string::npos);
  EXPECT_EQ(b->load(bHandle)->Config.CryptoRooms.size(), 1u);
  b->close();
  a->close();
}

}  // namespace
}  // namespace ostrel::plugin
