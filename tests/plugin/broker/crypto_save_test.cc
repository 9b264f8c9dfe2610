// What an encrypted-room operation saves into a connection record that other tasks and other
// plugin processes write too.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "plugin/broker/broker.h"
#include "plugin/plugin_fixture.h"

namespace ostrel::plugin {
namespace {

using testing::StateDir;

const std::string kHandle = "conn_00112233445566778899aabbccddeeff";

PluginConnection record() {
  PluginConnection rec;
  rec.Handle = kHandle;
  rec.Config.Server = "http://127.0.0.1:9";
  rec.Config.Token = "tok_a";
  rec.AgentID = "agt_1";
  rec.Name = "alice-abc123";
  rec.RoomID = "room_1";
  return rec;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class CryptoSaveTest : public ::testing::Test {
 protected:
  CryptoSaveTest() : broker_(dir_.root(), "http://127.0.0.1:9", "custom", false) {}

  // The record as this operation loaded it, then as another process rewrote it meanwhile.
  client::Config loadedThenChangedElsewhere() {
    PluginConnection rec = record();
    rec.Config.CryptoRooms["rm_mls_a"] = "/s/a.json";
    EXPECT_TRUE(broker_.save(rec));
    client::Config loaded = rec.Config;
    rec.Config.CryptoRooms["rm_mls_b"] = "/s/b.json";
    rec.HookHost = "claude";
    rec.HookSessionID = "session-1";
    EXPECT_TRUE(broker_.save(rec));
    return loaded;
  }

  StateDir dir_;
  PluginBroker broker_;
};

TEST_F(CryptoSaveTest, RoomsAreMergedIntoTheRecordAsItIsNow) {
  client::Config ours = loadedThenChangedElsewhere();
  ours.CryptoRooms["rm_mls_a"] = "/s/a2.json";  // ours wins for the same room
  ours.CryptoRooms["rm_mls_c"] = "/s/c.json";
  ours.CryptoPath = "/s/c.json";
  ours.PendingEncryptedRoom = client::PendingRoomCreation{"rm_mls_d", "later", "/s/d.json"};
  ASSERT_TRUE(broker_.saveCryptoConfig(kHandle, ours, PluginBroker::CryptoSave::kRoomsOnly));

  auto saved = broker_.load(kHandle);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->Config.CryptoRooms,
            (std::map<std::string, std::string>{
                {"rm_mls_a", "/s/a2.json"}, {"rm_mls_b", "/s/b.json"}, {"rm_mls_c", "/s/c.json"}}));
  EXPECT_EQ(saved->Config.CryptoPath, "/s/c.json") << "taken while the record had none";
  EXPECT_FALSE(saved->Config.PendingEncryptedRoom) << "a join never touches a pending creation";
  EXPECT_EQ(saved->HookSessionID, "session-1") << "the other writer's binding stays";

  // A record that already names its crypto state keeps it; a creation's pending room is saved,
  // and cleared again when the creation finishes.
  client::Config again = saved->Config;
  again.CryptoPath = "/s/other.json";
  again.PendingEncryptedRoom = client::PendingRoomCreation{"rm_mls_d", "later", "/s/d.json"};
  ASSERT_TRUE(
      broker_.saveCryptoConfig(kHandle, again, PluginBroker::CryptoSave::kWithPendingRoom));
  saved = broker_.load(kHandle);
  EXPECT_EQ(saved->Config.CryptoPath, "/s/c.json");
  ASSERT_TRUE(saved->Config.PendingEncryptedRoom);
  EXPECT_EQ(saved->Config.PendingEncryptedRoom->ID, "rm_mls_d");
  again.PendingEncryptedRoom.reset();
  ASSERT_TRUE(
      broker_.saveCryptoConfig(kHandle, again, PluginBroker::CryptoSave::kWithPendingRoom));
  EXPECT_FALSE(broker_.load(kHandle)->Config.PendingEncryptedRoom);
}

TEST_F(CryptoSaveTest, ARecordWithAnotherCredentialOrServerIsLeftAlone) {
  struct Case {
    std::string name;
    std::string token, server;
  };
  const Case cases[] = {
      {"another credential", "tok_b", "http://127.0.0.1:9"},
      {"another server", "tok_a", "http://127.0.0.1:10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client::Config ours = loadedThenChangedElsewhere();
    PluginConnection replaced = *broker_.load(kHandle);
    replaced.Config.Token = c.token;
    replaced.Config.Server = c.server;
    ASSERT_TRUE(broker_.save(replaced));
    const std::string path = dir_.root() + "/" + kHandle + ".json";
    const std::string before = fileText(path);

    ours.CryptoRooms["rm_mls_c"] = "/s/c.json";
    auto refused = broker_.saveCryptoConfig(kHandle, ours, PluginBroker::CryptoSave::kRoomsOnly);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "saved connection changed");
    EXPECT_EQ(fileText(path), before);
  }
}

}  // namespace
}  // namespace ostrel::plugin
