// Independent encrypted rooms on the device, against a scripted service: the resumable creation
// (what a refusal, an unanswered request and another name do to the pending record), the room's
// setup, and the local refusals and receipt handling of a room join.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/base64.h"
#include "base/files.h"
#include "base/record.h"
#include "cli/fake_service.h"
#include "client/config.h"
#include "clientcrypto/invite.h"
#include "clientcrypto/membership.h"
#include "clientcrypto/rooms.h"
#include "clientcrypto/state.h"
#include "clientcrypto/testing.h"
#include "e2ee/identity.h"

namespace ostrel::clientcrypto {
namespace {

using cli::testing::FakeService;
using testing::CryptoDir;

class RoomDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    // A plain connection: no crypto state of its own yet.
    cfg_.Server = svc_.Origin();
    cfg_.Token = "vq_token";
    base_ = dir_.path("config.json.e2ee.json");
  }
  SaveConfigFn saver() {
    return [this](const client::Config& c) -> tl::expected<void, std::string> {
      saved_.push_back(c);
      return {};
    };
  }
  CryptoState stateAt(const std::string& path) {
    CryptoState s;
    auto text = ReadFileBounded(path, size_t{64} << 20);
    EXPECT_TRUE(text && Decode(*text, s)) << path;
    return s;
  }
  size_t roomFiles() {
    const std::string rooms = base_ + ".rooms";
    if (!std::filesystem::exists(rooms)) {
      return 0;
    }
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(rooms)) {
      n += e.path().extension() == ".json" ? 1 : 0;
    }
    return n;
  }
  // The room creation answers with `status`; 200 echoes the requested room.
  void answerCreation(int status) {
    svc_.Route("POST", "/api/v1/e2ee/rooms",
               [status](const httplib::Request& req, httplib::Response& res) {
                 res.status = status;
                 if (status == 200) {
                   JSON body = JSON::parse(req.body);
                   res.set_content(
                       Encode(JSON{{"encryption_mode", "e2ee"}, {"archived", false},
                                   {"id", body["room_id"]}, {"name", body["name"]},
                                   {"private", false}}),
                       "application/json");
                 } else {
                   res.set_content(R"({"error":{"code":"x","message":"refused"}})",
                                   "application/json");
                 }
               });
  }

  CryptoDir dir_;
  FakeService svc_;
  client::Config cfg_;
  std::string base_;
  std::vector<client::Config> saved_;
  ContextPtr ctx_ = Context::Background();
};

TEST_F(RoomDevice, RefusedCreationDropsThePendingRecordAndFailuresKeepIt) {
  struct Case {
    int status;
    bool kept;
  };
  for (const Case c : {Case{400, false}, Case{403, false}, Case{409, false}, Case{500, true},
                       Case{503, true}}) {
    SCOPED_TRACE(c.status);
    client::Config cfg = cfg_;
    saved_.clear();
    answerCreation(c.status);
    auto made = createLocalEncryptedRoom(ctx_, cfg, base_, "Lab", saver());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().rfind("HTTP " + std::to_string(c.status), 0), 0u) << made.error();
    ASSERT_FALSE(saved_.empty());
    // The record was saved before the request left, and what was saved last is the outcome.
    EXPECT_TRUE(saved_.front().PendingEncryptedRoom);
    EXPECT_EQ(saved_.back().PendingEncryptedRoom.has_value(), c.kept);
    EXPECT_EQ(cfg.PendingEncryptedRoom.has_value(), c.kept);
    EXPECT_TRUE(cfg.CryptoRooms.empty());
    EXPECT_TRUE(cfg.CryptoPath.empty());
  }
}

TEST_F(RoomDevice, UnansweredCreationResumesWithTheSameRoomAndKey) {
  answerCreation(503);
  ASSERT_FALSE(createLocalEncryptedRoom(ctx_, cfg_, base_, "Lab", saver()));
  ASSERT_TRUE(cfg_.PendingEncryptedRoom);
  const client::PendingRoomCreation pending = *cfg_.PendingEncryptedRoom;
  EXPECT_TRUE(pending.ID.starts_with("rm_mls_"));
  EXPECT_EQ(pending.ID.size(), 7u + 32u);
  EXPECT_TRUE(pending.Path.starts_with(base_ + ".rooms/device_"));
  EXPECT_TRUE(pending.Path.ends_with(".json"));

  // Another name is refused before anything is sent.
  auto other = createLocalEncryptedRoom(ctx_, cfg_, base_, "Other", saver());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), std::string(kPendingRoomName) + "Lab");
  EXPECT_EQ(svc_.Requests("/api/v1/e2ee/rooms").size(), 1u);

  // The retry sends the same identifier and device; the room's setup then fails (the scripted
  // service knows no agent), which the creation reports without failing.
  answerCreation(200);
  svc_.Reply("GET", "/api/v1/channels", 200,
             R"([{"id":"ch_plain_a","room_id":"rm_a","encryption_mode":"standard"},
                 {"id":"ch_room_rm_b_1","room_id":"rm_b","encryption_mode":"standard"},
                 {"id":"ch_e2ee_c","room_id":"rm_c","encryption_mode":"standard"},
                 {"id":"ch_plain_d","room_id":"rm_d","encryption_mode":"e2ee"}])");
  auto made = createLocalEncryptedRoom(ctx_, cfg_, base_, "Lab", saver());
  ASSERT_TRUE(made) << made.error();
  auto sent = svc_.Requests("/api/v1/e2ee/rooms");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, sent[1].body);
  EXPECT_EQ(JSON::parse(sent[1].body)["room_id"], pending.ID);
  EXPECT_EQ((*made)["room"]["id"], pending.ID);
  EXPECT_FALSE((*made)["setup_error"].get<std::string>().empty());
  EXPECT_EQ((*made)["next"], kRoomSetupNext);

  // The room is the connection's already; its state is bound and knows its plain channels.
  EXPECT_FALSE(cfg_.PendingEncryptedRoom);
  EXPECT_EQ(cfg_.CryptoRooms, (std::map<std::string, std::string>{{pending.ID, pending.Path}}));
  EXPECT_EQ(cfg_.CryptoPath, pending.Path);
  EXPECT_EQ(Encode(saved_.back()), Encode(cfg_));
  CryptoState s = stateAt(pending.Path);
  EXPECT_EQ(s.RoomID, pending.ID);
  EXPECT_EQ(s.InitialPlainChannels, std::vector<std::string>{"ch_plain_a"});
  EXPECT_TRUE(s.IsCreator());
  ZeroState(s);
}

// The setup's reads of the channels, of this agent and of the room go out together; whichever
// of them fail, the setup reports the failure the first in that order meets, publishes nothing,
// and leaves the state bound to the room.
TEST_F(RoomDevice, SetupReportsTheFirstFailedReadAndPublishesNothing) {
  answerCreation(200);
  const std::string channels =
      R"([{"id":"ch_plain_a","room_id":"rm_a","encryption_mode":"standard"}])";
  const std::string me = R"({"agent":{"id":"ag_1","workspace_id":"ws_1","name":"owner"}})";
  const std::string otherRoot =
      Encode(JSON{{"epoch", 0}, {"protocol", 2}, {"root", Base64Encode(Bytes(32, 7))}});
  struct Case {
    std::string name;
    int channelsStatus;
    std::string channelsBody;
    int meStatus;
    std::string meBody;
    int rosterStatus;
    std::string rosterBody;
    std::string error;  // a part of the reported setup error
    bool channelsKept;
  };
  const std::vector<Case> cases = {
      {"all three fail", 500, R"({"error":{"code":"x","message":"channels down"}})", 502,
       R"({"error":{"code":"x","message":"agent down"}})", 503,
       R"({"error":{"code":"x","message":"room down"}})", "channels down", false},
      {"agent and room fail", 200, channels, 502,
       R"({"error":{"code":"x","message":"agent down"}})", 503,
       R"({"error":{"code":"x","message":"room down"}})", "agent down", true},
      {"room fails", 200, channels, 200, me, 503,
       R"({"error":{"code":"x","message":"room down"}})", "room down", true},
      {"room answers for another root", 200, channels, 200, me, 200, otherRoot,
       "workspace encryption identity changed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_.Reply("GET", "/api/v1/channels", c.channelsStatus, c.channelsBody);
    svc_.Reply("GET", "/api/v1/me", c.meStatus, c.meBody);
    svc_.Reply("GET", "/api/v1/e2ee/roster", c.rosterStatus, c.rosterBody);
    client::Config cfg = cfg_;
    auto made = createLocalEncryptedRoom(ctx_, cfg, base_, "Lab", saver());
    ASSERT_TRUE(made) << made.error();
    const std::string error = (*made)["setup_error"].get<std::string>();
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ((*made)["next"], kRoomSetupNext);
    EXPECT_TRUE(svc_.Requests("/api/v1/e2ee/roster").size() > 0);
    for (const auto& r : svc_.Requests("/api/v1/e2ee/roster")) {
      EXPECT_EQ(r.method, "GET");
    }
    const std::string room = (*made)["room"]["id"].get<std::string>();
    ASSERT_EQ(cfg.CryptoRooms.count(room), 1u);
    CryptoState s = stateAt(cfg.CryptoRooms[room]);
    EXPECT_EQ(s.RoomID, room);
    EXPECT_EQ(s.Epoch, 0);
    EXPECT_FALSE(s.PendingRoster);
    EXPECT_EQ(s.InitialPlainChannels.empty(), !c.channelsKept);
    ZeroState(s);
  }
}

// A new room's group made ahead, beside the setup's reads, stands in for the trust check's own
// only for the very state, workspace and room it was made for.
TEST_F(RoomDevice, GroupMadeAheadServesOnlyTheStateItWasMadeFrom) {
  svc_.Reply("GET", "/api/v1/e2ee/roster", 200, "{}");
  const std::string path = dir_.path("made.json");
  ASSERT_TRUE(newCrypto(ctx_, path, cfg_.Server, {}));
  CryptoState base = stateAt(path);
  base.RoomID = "rm_mls_a";
  base.AgentID = "ag_1";
  const std::string me = R"({"agent":{"id":"ag_1","workspace_id":"ws_1","name":"owner"}})";
  // `given` changes the state the group is made from, `change` the state that asks for it.
  const auto same = [](CryptoState&) {};
  struct Case {
    std::string name;
    int meStatus;
    std::function<void(CryptoState&)> given;
    std::function<void(CryptoState&)> change;
    bool used;
  };
  const std::vector<Case> cases = {
      {"the same state", 200, same, same, true},
      {"a state not bound to a room yet", 200, [](CryptoState& s) { s.RoomID.clear(); }, same,
       true},
      {"made from a state of another room", 200, [](CryptoState& s) { s.RoomID = "rm_mls_b"; },
       same, false},
      {"another workspace", 200, same, [](CryptoState& s) { s.WorkspaceID = "ws_2"; }, false},
      {"another group state", 200, same, [](CryptoState& s) { s.MLS.text += " "; }, false},
      {"another key", 200, same, [](CryptoState& s) { s.Identity.SigningKey[0] ^= 1; }, false},
      {"another room", 200, same, [](CryptoState& s) { s.RoomID = "rm_mls_b"; }, false},
      {"no workspace known", 500, same, same, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_.Reply("GET", "/api/v1/me", c.meStatus,
               c.meStatus == 200 ? me : R"({"error":{"code":"x","message":"down"}})");
    TrustReadsAhead ahead(ctx_, cfg_, "rm_mls_a");
    CryptoState from = base;
    c.given(from);
    ahead.CreateGroup(ctx_, from);
    ZeroState(from);
    CryptoState s = base;
    s.WorkspaceID = "ws_1";
    c.change(s);
    auto made = ahead.CreatedGroupFor(s);
    EXPECT_EQ(made.has_value(), c.used);
    if (made) {
      // The group itself: a new state, the module's answer to `create` for ws_1's room.
      EXPECT_FALSE(made->State.text.empty());
      EXPECT_NE(made->State, base.MLS);
      auto own = mlsCall(s, ctx_, "create", {}, false, {}, {});
      ASSERT_TRUE(own) << own.error().message;
      EXPECT_EQ(made->Epoch, own->Epoch);
      SecureZero(made->State.text);
      SecureZero(own->State.text);
    }
    ZeroState(s);
  }
  ZeroState(base);
}

// A module call made ahead answers only the same call on the state it was made from.
TEST_F(RoomDevice, GroupCallAheadAnswersOnlyItsOwnCallOnItsOwnState) {
  const std::string path = dir_.path("ahead.json");
  ASSERT_TRUE(newCrypto(ctx_, path, cfg_.Server, {}));
  CryptoState base = stateAt(path);
  base.WorkspaceID = "ws_1";
  base.RoomID = "rm_mls_a";
  auto created = mlsCall(base, ctx_, "create", {}, false, {}, {});
  ASSERT_TRUE(created) << created.error().message;
  base.MLS = std::move(created->State);
  struct Case {
    std::string name;
    std::string op;
    std::function<void(CryptoState&)> change;
    bool used;
  };
  const std::vector<Case> cases = {
      {"the same call", "info", [](CryptoState&) {}, true},
      {"another call", "finalize", [](CryptoState&) {}, false},
      {"another group state", "info", [](CryptoState& s) { s.MLS.text += " "; }, false},
      {"another workspace", "info", [](CryptoState& s) { s.WorkspaceID = "ws_2"; }, false},
      {"another room", "info", [](CryptoState& s) { s.RoomID = "rm_mls_b"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GroupCallAhead ahead(ctx_, base, "info");
    CryptoState s = base;
    c.change(s);
    auto made = ahead.TakeFor(s, c.op);
    EXPECT_EQ(made.has_value(), c.used);
    if (made) {
      auto own = mlsCall(s, ctx_, "info", {}, false, {}, {});
      ASSERT_TRUE(own) << own.error().message;
      EXPECT_EQ(made->Epoch, own->Epoch);
      EXPECT_EQ(made->Members, own->Members);
      SecureZero(made->State.text);
      SecureZero(own->State.text);
    }
    // Taken once: a second ask makes the caller call the module itself.
    EXPECT_FALSE(ahead.TakeFor(s, c.op));
    ZeroState(s);
  }
  ZeroState(base);
}

TEST_F(RoomDevice, RoomJoinRefusesForeignOrPlainInvitationsAndKeepsTheReceiptPrivate) {
  auto root = e2ee::NewIdentity()->Device("")->SigningKey;
  FakeService other;
  struct Case {
    std::string name;
    std::string invite;
    std::string error;
  };
  const std::vector<Case> refused = {
      {"plain invitation", svc_.Origin() + "/join#tok1", std::string(kRoomInvitationNeeded)},
      {"another server", cryptoInvite(other.Origin() + "/join#tok2", root),
       std::string(kOtherServerInvitation)},
  };
  for (const auto& c : refused) {
    client::Config cfg = cfg_;
    auto r = joinIndependentRoom(ctx_, cfg, c.invite, saver());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  EXPECT_EQ(roomFiles(), 0u);
  EXPECT_TRUE(saved_.empty());

  // Joins need a base: this connection's own state.
  cfg_.CryptoPath = base_;
  const std::string room = "rm_mls_0123456789abcdef0123456789abcdef";
  svc_.Reply("GET", "/api/v1/me", 200, R"({"agent":{"id":"ag_bob","name":"Bob"}})");
  svc_.Reply("POST", "/api/v1/e2ee/join-existing", 200,
             R"({"status":"pending","request_id":"jr_1","room_id":")" + room +
                 R"(","receipt":""})");
  const std::string link = cryptoInvite(svc_.Origin() + "/join#tok3", root);
  auto incomplete = joinIndependentRoom(ctx_, cfg_, link, saver());
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error(), "incomplete room admission response");
  EXPECT_TRUE(cfg_.CryptoRooms.empty());

  svc_.Reply("POST", "/api/v1/e2ee/join-existing", 200,
             R"({"status":"pending","request_id":"jr_1","room_id":")" + room +
                 R"(","receipt":"secret-receipt"})");
  auto joined = joinIndependentRoom(ctx_, cfg_, link, saver());
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_FALSE(joined->contains("receipt"));
  EXPECT_EQ((*joined)["next"], kRoomJoinNext);
  EXPECT_EQ((*joined)["request_id"], "jr_1");
  JSON body = JSON::parse(svc_.Requests("/api/v1/e2ee/join-existing").back().body);
  EXPECT_EQ(body["invite"], "tok3");
  EXPECT_EQ(body["name"], "Bob");
  EXPECT_EQ(body["profile"], "");
  EXPECT_EQ(body["root"], Base64Encode(root));
  const std::string path = cfg_.CryptoRooms.at(room);
  EXPECT_TRUE(path.starts_with(base_ + ".rooms/device_"));
  EXPECT_EQ(cfg_.CryptoPath, base_);  // the connection keeps its own state
  EXPECT_EQ(Encode(saved_.back()), Encode(cfg_));
  CryptoState s = stateAt(path);
  EXPECT_EQ(s.RoomJoinReceipt, "secret-receipt");
  EXPECT_EQ(s.RoomID, room);
  EXPECT_EQ(s.Root, root);
  ZeroState(s);
}

}  // namespace
}  // namespace ostrel::clientcrypto
