/*
 * Tests how a roster is signed, verified, hashed and encoded, and how it answers questions about
 * rooms. Sign puts the members in order and fixes the version before the signature is made, so
 * Verify is run on a signed roster and gives one of three messages when it refuses. Hash and
 * Encode must keep apart rosters that differ only in the signature or in an absent versus an empty
 * list. The room lookups at the end work on a plain roster that was never signed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "e2ee/fixtures.h"

namespace ostrel::e2ee {
namespace {

using testing::NewMembers;
using testing::RootKey;
using testing::SignedRoster;

// Sign overwrites what the caller left in Version and in the member order: 7 becomes 1, and the
// devices given as 2, 0, 1 come out as ag_0, ag_1, ag_2.
TEST(Roster, SignSortsMembersAndVerifies) {
  auto members = NewMembers(3);
  Roster r;
  r.WorkspaceID = "ws_1";
  r.Epoch = 1;
  r.Version = 7;
  r.Members = {members[2].device, members[0].device, members[1].device};
  ASSERT_TRUE(r.Sign(members[0].id));
  EXPECT_EQ(r.Version, 1);
  EXPECT_EQ(r.Members[0].AgentID, "ag_0");
  EXPECT_EQ(r.Members[2].AgentID, "ag_2");
  EXPECT_TRUE(r.Verify(RootKey(members[0].id), "ws_1"));

  Roster bad;
  bad.Members = r.Members;
  Identity short_key = members[0].id;
  // Cuts the key to its first 32 bytes, dropping the public half that follows the seed. Sign must
  // refuse it by message and leave Signature unset, so a failed call can't pass for a signed
  // roster.
  short_key.SigningKey.resize(32);
  auto s = bad.Sign(short_key);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "missing signing key");
  EXPECT_FALSE(bad.Signature);
}

// Each case starts from a valid three-member roster and changes one thing, so the message that
// comes back can be tied to that fault.
TEST(Roster, VerifyRefusesEachFaultWithItsMessage) {
  auto members = NewMembers(3);
  auto mls = NewMembers(2, kProtocolMLS);
  const Identity& creator = members[0].id;
  const std::string untrusted = "untrusted encryption membership";
  const std::string protocol = "invalid encryption protocol";
  const std::string membership = "invalid encryption membership";
  // before_sign edits end up under the signature, so they reach the checks on content; after_sign
  // edits leave the signature covering the older content. Version has to be changed after signing,
  // since Sign would set it back to 1.
  struct Case {
    const char* name;
    std::string want;                          // empty: valid
    std::function<void(Roster&)> before_sign = nullptr;
    std::function<void(Roster&)> after_sign = nullptr;
    bool creator_root = true;
    std::string workspace = "ws_1";
  };
  // One device copied 257 times under distinct names, ag_1000 to ag_1256. The copies share their
  // keys, which alone would be a membership fault, so expecting the untrusted message also pins
  // that the count is checked first.
  std::vector<Device> many;
  for (int i = 0; i < 257; ++i) {
    Device d = members[0].device;
    d.AgentID = "ag_" + std::to_string(1000 + i);
    many.push_back(d);
  }
  const Case cases[] = {
      {.name = "valid", .want = ""},
      {.name = "swapped after signing",
       .want = untrusted,
       .after_sign = [](Roster& r) { std::swap(r.Members[0], r.Members[1]); }},
      {.name = "epoch 0", .want = untrusted, .before_sign = [](Roster& r) { r.Epoch = 0; }},
      {.name = "no members",
       .want = untrusted,
       .before_sign = [](Roster& r) { r.Members.clear(); }},
      {.name = "257 members",
       .want = untrusted,
       .before_sign = [&](Roster& r) { r.Members = many; }},
      {.name = "version 2", .want = untrusted, .after_sign = [](Roster& r) { r.Version = 2; }},
      {.name = "other workspace", .want = untrusted, .workspace = "ws_2"},
      {.name = "empty expected workspace",
       .want = untrusted,
       .before_sign = [](Roster& r) { r.WorkspaceID = ""; },
       .workspace = ""},
      {.name = "other root key", .want = untrusted, .creator_root = false},
      {.name = "signature removed",
       .want = untrusted,
       .after_sign = [](Roster& r) { r.Signature.reset(); }},
      {.name = "previous changed",
       .want = untrusted,
       .after_sign = [](Roster& r) { r.Previous = "x"; }},
      {.name = "commit at limit",
       .want = "",
       .before_sign = [](Roster& r) { r.Commit = Bytes(kMaxCommit, 1); }},
      {.name = "welcome at limit",
       .want = "",
       .before_sign = [](Roster& r) { r.Welcome = Bytes(kMaxWelcome, 1); }},
      {.name = "commit one over",
       .want = protocol,
       .before_sign = [](Roster& r) { r.Commit = Bytes(kMaxCommit + 1, 1); }},
      {.name = "welcome one over",
       .want = protocol,
       .before_sign = [](Roster& r) { r.Welcome = Bytes(kMaxWelcome + 1, 1); }},
      {.name = "protocol 1", .want = protocol, .before_sign = [](Roster& r) { r.Protocol = 1; }},
      {.name = "two devices of one agent",
       .want = membership,
       .before_sign = [](Roster& r) { r.Members[1].AgentID = r.Members[0].AgentID; }},
      {.name = "same keys under two agents",
       .want = membership,
       .before_sign =
           [](Roster& r) {
             // The copy is renamed back to ag_1 so that agent names stay distinct and only the
             // keys repeat.
             r.Members[1] = r.Members[0];
             r.Members[1].AgentID = "ag_1";
           }},
      {.name = "empty agent",
       .want = membership,
       .before_sign = [](Roster& r) { r.Members[0].AgentID = ""; }},
      {.name = "member with a bad recipient",
       .want = membership,
       .before_sign = [](Roster& r) { r.Members[2].Recipient = "age1x"; }},
      {.name = "protocol-2 roster with a protocol-0 member",
       .want = membership,
       .before_sign =
           [&](Roster& r) {
             // The third device keeps ag_2, so no name repeats and its protocol is what doesn't
             // fit the roster.
             r.Protocol = kProtocolMLS;
             r.Members = {mls[0].device, mls[1].device, members[2].device};
           }},
      {.name = "protocol-2 roster",
       .want = "",
       .before_sign =
           [&](Roster& r) {
             r.Protocol = kProtocolMLS;
             r.Members = testing::Devices(mls);
           }},
  };
  for (const Case& c : cases) {
    Roster r;
    r.WorkspaceID = "ws_1";
    r.Epoch = 1;
    r.Members = testing::Devices(members);
    // An unset std::function throws when called, hence the test before each hook.
    if (c.before_sign) {
      c.before_sign(r);
    }
    // Signing must succeed even for the faulty rosters: Sign doesn't judge the content, Verify
    // does.
    ASSERT_TRUE(r.Sign(creator)) << c.name;
    if (c.after_sign) {
      c.after_sign(r);
    }
    // Verify may not repair what it checks, for example by sorting swapped members, so the
    // encoding is compared before and after.
    Roster before = r;
    auto v = r.Verify(RootKey(c.creator_root ? creator : members[1].id), c.workspace);
    EXPECT_EQ(Encode(r), Encode(before)) << "Verify changed the roster: " << c.name;
    testing::ExpectStatus(v, c.want, c.name);
  }
}

TEST(Roster, HashCoversSignatureAndAbsentVersusEmptyLists) {
  auto members = NewMembers(2);
  Roster r = SignedRoster(members);
  std::string h = r.Hash();
  EXPECT_EQ(h.size(), 64u);
  Roster resigned = r;
  ASSERT_TRUE(resigned.Sign(members[1].id));
  EXPECT_NE(resigned.Hash(), h) << "only the signature differs";

  // A room whose member list is absent and one whose list is empty sign differently and survive
  // a decode/encode round trip unchanged.
  Roster absent = r;
  // Assigning nullopt still creates the rm_1 entry, which is written as null, while the empty
  // vector below is written as [].
  absent.RoomMembers["rm_1"] = std::nullopt;
  Roster empty = r;
  empty.RoomMembers["rm_1"] = std::vector<std::string>{};
  EXPECT_NE(absent.Hash(), empty.Hash());
  for (const Roster* x : {&absent, &empty}) {
    Roster back;
    ASSERT_TRUE(Decode(Encode(*x), back));
    EXPECT_EQ(Encode(back), Encode(*x));
  }
  EXPECT_NE(Encode(absent).find(R"("room_members":{"rm_1":null})"), std::string::npos);
  EXPECT_NE(Encode(empty).find(R"("room_members":{"rm_1":[]})"), std::string::npos);
  // Signed again because the room entry was added after r was signed. The copy then carries a
  // valid signature over null, and turning null into [] is enough to make Verify fail.
  ASSERT_TRUE(absent.Sign(members[0].id));
  Roster switched = absent;
  switched.RoomMembers["rm_1"] = std::vector<std::string>{};
  EXPECT_TRUE(absent.Verify(RootKey(members[0].id), "ws_1"));
  EXPECT_FALSE(switched.Verify(RootKey(members[0].id), "ws_1"));
}

// A room is read from the channel name only when an rm_ identifier sits between the ch_room_
// prefix and a last suffix: ch_room_rm_ab12_cd34 gives rm_ab12. Other shapes, including a name
// shorter than the prefix, give an empty string.
TEST(Roster, ChannelsMapToRooms) {
  struct Case {
    const char* channel;
    const char* room;
  };
  const Case cases[] = {
      {"ch_room_rm_ab12_cd34", "rm_ab12"},
      {"ch_room_abc", ""},
      {"ch_room__x", ""},
      {"ch_room_", ""},
      {"ch_plain_rm_1_ab", ""},
      {"ch_roo", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RoomForChannel(c.channel), c.room) << c.channel;
  }
  Roster r;
  r.RoomChannels["ch_general"] = "rm_2";
  // This entry contradicts the room in the channel's own name, to show that the map is consulted
  // only when the name yields no room.
  r.RoomChannels["ch_room_rm_9_ff"] = "rm_3";
  EXPECT_EQ(r.ChannelRoom("ch_room_rm_9_ff"), "rm_9") << "the identifier wins";
  EXPECT_EQ(r.ChannelRoom("ch_general"), "rm_2");
  EXPECT_EQ(r.ChannelRoom("ch_other"), "");

  r.Members = testing::Devices(NewMembers(2));
  r.RoomMembers["rm_2"] = std::vector<std::string>{"ag_1"};
  // An absent list admits nobody, just like a room without an entry; it doesn't mean every member.
  r.RoomMembers["rm_4"] = std::nullopt;
  EXPECT_TRUE(r.RoomHas("rm_2", "ag_1"));
  EXPECT_FALSE(r.RoomHas("rm_2", "ag_0"));
  EXPECT_FALSE(r.RoomHas("rm_4", "ag_0"));
  EXPECT_FALSE(r.RoomHas("rm_5", "ag_0"));
  // Once RoomID names the room, membership comes from the roster's devices without a RoomMembers
  // entry, so ag_0 is in and the unknown ag_9 is not.
  r.RoomID = "rm_own";
  EXPECT_TRUE(r.RoomHas("rm_own", "ag_0")) << "an independent room has every member";
  EXPECT_FALSE(r.RoomHas("rm_own", "ag_9"));
}

}  // namespace
}  // namespace ostrel::e2ee
