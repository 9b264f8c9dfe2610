#include <gtest/gtest.h>

#include <functional>

#include "base/ids.h"
#include "e2ee/envelope.h"
#include "e2ee/fixtures.h"

namespace ostrel::e2ee {
namespace {

using testing::Devices;
using testing::Member;
using testing::NewMembers;
using testing::SignedRoster;

Envelope Routed(const std::string& channel = "ch_general", const std::string& sender = "ag_1") {
  Envelope e;
  e.WorkspaceID = "ws_1";
  e.ChannelID = channel;
  e.SenderID = sender;
  e.Key = "send-1";
  e.Kind = "message";
  return e;
}

// Signs a version-1 envelope as Seal does, over whatever ciphertext it holds.
void SignV1(Envelope& e, const Identity& id) {
  e.Signature.reset();
  e.Signature = *sign(id.SigningKey, kMessageV1Label, e);
}

// A signed version-2 envelope under `roster` with a payload of `n` bytes.
Envelope SignedV2(const Roster& roster, const Identity& id, size_t n = 100) {
  Envelope e = Routed();
  e.Version = 2;
  e.Epoch = roster.Epoch;
  e.RosterHash = roster.Hash();
  e.Capsule = Bytes(kMinCapsule, 5);
  e.Ciphertext = Bytes(n, 6);
  e.PayloadHash = PayloadHash(*e.Ciphertext);
  EXPECT_TRUE(e.SignMLS(id));
  return e;
}

TEST(Envelope, MessageIDDependsOnWorkspaceSenderAndKeyOnly) {
  Envelope a = Routed();
  Envelope b = Routed("ch_other");
  b.Epoch = 9;
  b.Ciphertext = Bytes{1};
  EXPECT_EQ(a.MessageID(), b.MessageID());
  EXPECT_EQ(a.MessageID(),
            "msg_" + Hash(std::string("ws_1\0ag_1\0send-1", 16)).substr(0, 32));
  Envelope other_key = Routed();
  other_key.Key = "send-2";
  Envelope other_sender = Routed("ch_general", "ag_2");
  EXPECT_NE(other_key.MessageID(), a.MessageID());
  EXPECT_NE(other_sender.MessageID(), a.MessageID());
}

TEST(Envelope, SealedMessageVerifiesAndOpensForRecipientsOnly) {
  auto members = NewMembers(3);
  Roster roster = SignedRoster(members);
  Envelope e = Routed();
  e.Mentions = std::vector<std::string>{"ag_2"};
  Bytes plain = ToBytes("hello <team> & co");
  std::vector<Device> two = {members[0].device, members[1].device};
  ASSERT_TRUE(e.Seal(members[1].id, two, roster, plain));
  EXPECT_EQ(e.Version, 1);
  EXPECT_EQ(e.Epoch, 1);
  EXPECT_EQ(e.RosterHash, roster.Hash());
  EXPECT_TRUE(e.Verify(roster));
  for (int i : {0, 1}) {
    auto opened = Decrypt(members[static_cast<size_t>(i)].id, *e.Ciphertext, plain.size());
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, plain);
  }
  auto outsider = Decrypt(members[2].id, *e.Ciphertext, plain.size());
  ASSERT_FALSE(outsider);
  EXPECT_EQ(outsider.error(), "message cannot be decrypted by this device");
  auto too_long = Decrypt(members[0].id, *e.Ciphertext, plain.size() - 1);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "invalid encrypted payload");
  Bytes damaged = *e.Ciphertext;
  damaged.back() ^= 1;
  EXPECT_EQ(Decrypt(members[0].id, damaged, 100).error(), "invalid encrypted payload");
  Identity no_age = members[0].id;
  no_age.Age = "nope";
  EXPECT_EQ(Decrypt(no_age, *e.Ciphertext, 100).error(), "missing encryption identity");
}

TEST(Envelope, SealPicksTheRoomsDevices) {
  auto members = NewMembers(3);
  Roster roster = SignedRoster(members);
  roster.RoomMembers["rm_a"] = std::vector<std::string>{"ag_2", "ag_1", "ag_9"};
  roster.RoomMembers["rm_ghosts"] = std::vector<std::string>{"ag_8", "ag_9"};
  ASSERT_TRUE(roster.Sign(members[0].id));

  Envelope e = Routed("ch_room_rm_a_00ff", "ag_1");
  ASSERT_TRUE(e.Seal(members[1].id, Devices(members), roster, ToBytes("x")));
  EXPECT_EQ(e.RoomID, "rm_a");
  EXPECT_TRUE(e.Verify(roster));
  EXPECT_TRUE(Decrypt(members[2].id, *e.Ciphertext, 1));
  EXPECT_FALSE(Decrypt(members[0].id, *e.Ciphertext, 1)) << "not in the room";

  Envelope ghosts = Routed("ch_room_rm_ghosts_00ff");
  auto s = ghosts.Seal(members[1].id, Devices(members), roster, ToBytes("x"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "invalid recipient count");

  Envelope empty_defaults = Routed();
  EXPECT_EQ(empty_defaults.Seal(members[1].id, {}, roster, ToBytes("x")).error(),
            "invalid recipient count");
}

TEST(Envelope, SealAppliesThePlaintextLimitOfItsKind) {
  auto members = NewMembers(2);
  Roster roster = SignedRoster(members);
  auto seal = [&](const std::string& kind, size_t n) {
    Envelope e = Routed();
    e.Kind = kind;
    auto s = e.Seal(members[1].id, {members[1].device}, roster, Bytes(n, 1));
    return std::pair{s ? std::string() : s.error(), e.Kind};
  };
  const std::string too_large = "encrypted payload is too large";
  EXPECT_EQ(seal("image", kMaxMessagePlaintext), std::pair(std::string(), std::string("message")));
  EXPECT_EQ(seal("image", kMaxMessagePlaintext + 1).first, too_large);
  EXPECT_EQ(seal("message", kMaxMessagePlaintext + 1).first, too_large);
  EXPECT_EQ(seal("file", kMaxFilePlaintext).first, "");
  EXPECT_EQ(seal("file", kMaxFilePlaintext + 1).first, too_large);

  Envelope e = Routed();
  Identity no_key = members[1].id;
  no_key.SigningKey.resize(32);
  EXPECT_EQ(e.Seal(no_key, {members[1].device}, roster, Bytes(1)).error(), "missing signing key");
  EXPECT_EQ(e.SignMLS(no_key).error(), "missing signing key");
}

TEST(Envelope, VersionOneVerifyRefusesEachFaultWithItsMessage) {
  auto members = NewMembers(3);
  Roster ws = SignedRoster(members);
  ws.RoomMembers["rm_a"] = std::vector<std::string>{"ag_1"};
  ws.RoomChannels["ch_bound"] = "rm_a";
  ASSERT_TRUE(ws.Sign(members[0].id));
  Roster room = ws;
  room.RoomID = "rm_own";
  room.RoomMembers.clear();
  ASSERT_TRUE(room.Sign(members[0].id));
  Roster mls = SignedRoster(NewMembers(2, kProtocolMLS), kProtocolMLS);

  const std::string context = "invalid encrypted message signature or context";
  struct Case {
    const char* name;
    std::string want;
    std::function<void(Envelope&)> change;  // applied before signing
    bool resign = true;                     // false: changed after signing
    const Roster* roster = nullptr;         // default: the workspace roster
  };
  const Case cases[] = {
      {.name = "valid", .want = "", .change = [](Envelope&) {}},
      {.name = "room_group against a workspace roster",
       .want = "encryption group scope mismatch",
       .change = [](Envelope& e) { e.RoomGroup = true; }},
      {.name = "independent room without room_group",
       .want = "encryption group scope mismatch",
       .change =
           [](Envelope& e) {
             e.ChannelID = "ch_room_rm_own_ff";
             e.RoomID = "rm_own";
           },
       .roster = &room},
      {.name = "independent room, other room_id",
       .want = "encryption group scope mismatch",
       .change =
           [](Envelope& e) {
             e.RoomGroup = true;
             e.ChannelID = "ch_room_rm_own_ff";
             e.RoomID = "rm_a";
           },
       .roster = &room},
      {.name = "independent room, valid",
       .want = "",
       .change =
           [](Envelope& e) {
             e.RoomGroup = true;
             e.ChannelID = "ch_room_rm_own_ff";
             e.RoomID = "rm_own";
           },
       .roster = &room},
      {.name = "sender outside the room",
       .want = "encrypted room membership mismatch",
       .change =
           [](Envelope& e) {
             e.SenderID = "ag_2";
             e.ChannelID = "ch_room_rm_a_ff";
             e.RoomID = "rm_a";
           }},
      {.name = "room channel without room_id",
       .want = "encrypted room membership mismatch",
       .change = [](Envelope& e) { e.ChannelID = "ch_bound"; }},
      {.name = "bound channel, valid",
       .want = "",
       .change =
           [](Envelope& e) {
             e.ChannelID = "ch_bound";
             e.RoomID = "rm_a";
           }},
      {.name = "room_id on a channel of no room",
       .want = "untrusted encrypted room binding",
       .change = [](Envelope& e) { e.RoomID = "rm_a"; }},
      {.name = "kind image",
       .want = "unknown encrypted payload kind",
       .change = [](Envelope& e) { e.Kind = "image"; }},
      {.name = "protocol-2 roster", .want = context, .change = [](Envelope&) {}, .roster = &mls},
      {.name = "version 3", .want = context, .change = [](Envelope& e) { e.Version = 3; }},
      {.name = "other workspace",
       .want = context,
       .change = [](Envelope& e) { e.WorkspaceID = "ws_2"; }},
      {.name = "other epoch", .want = context, .change = [](Envelope& e) { e.Epoch = 2; }},
      {.name = "other roster hash",
       .want = context,
       .change = [](Envelope& e) { e.RosterHash = std::string(64, '0'); }},
      {.name = "empty channel", .want = context, .change = [](Envelope& e) { e.ChannelID = ""; }},
      {.name = "empty key", .want = context, .change = [](Envelope& e) { e.Key = ""; }},
      {.name = "key of 128 bytes",
       .want = "",
       .change = [](Envelope& e) { e.Key = std::string(128, 'k'); }},
      {.name = "key of 129 bytes",
       .want = context,
       .change = [](Envelope& e) { e.Key = std::string(129, 'k'); }},
      {.name = "sender without a device",
       .want = context,
       .change = [](Envelope& e) { e.SenderID = "ag_9"; }},
      {.name = "no ciphertext",
       .want = context,
       .change = [](Envelope& e) { e.Ciphertext.reset(); }},
      {.name = "message ciphertext at the limit",
       .want = "",
       .change = [](Envelope& e) { e.Ciphertext = Bytes(kMaxMessageCiphertextV1, 1); }},
      {.name = "message ciphertext one over",
       .want = context,
       .change = [](Envelope& e) { e.Ciphertext = Bytes(kMaxMessageCiphertextV1 + 1, 1); }},
      {.name = "file ciphertext at the limit",
       .want = "",
       .change =
           [](Envelope& e) {
             e.Kind = "file";
             e.Ciphertext = Bytes(kMaxFileCiphertextV1, 1);
           }},
      {.name = "file ciphertext one over",
       .want = context,
       .change =
           [](Envelope& e) {
             e.Kind = "file";
             e.Ciphertext = Bytes(kMaxFileCiphertextV1 + 1, 1);
           }},
      {.name = "mentions changed after signing",
       .want = context,
       .change = [](Envelope& e) { e.Mentions = std::vector<std::string>{"ag_0"}; },
       .resign = false},
      {.name = "absent mentions made empty after signing",
       .want = context,
       .change = [](Envelope& e) { e.Mentions = std::vector<std::string>{}; },
       .resign = false},
      {.name = "absent reply made empty after signing",
       .want = context,
       .change = [](Envelope& e) { e.ReplyTo = ""; },
       .resign = false},
      {.name = "signature removed",
       .want = context,
       .change = [](Envelope& e) { e.Signature.reset(); },
       .resign = false},
  };
  for (const Case& c : cases) {
    const Roster& r = c.roster != nullptr ? *c.roster : ws;
    Envelope e = Routed();
    e.Version = 1;
    e.Epoch = r.Epoch;
    e.RosterHash = r.Hash();
    e.Ciphertext = Bytes(10, 1);
    if (c.resign) {
      c.change(e);
      SignV1(e, members[1].id);
    } else {
      SignV1(e, members[1].id);
      c.change(e);
    }
    Envelope before = e;
    auto v = e.Verify(r);
    EXPECT_EQ(Encode(e), Encode(before)) << "Verify changed the envelope: " << c.name;
    testing::ExpectStatus(v, c.want, c.name);
  }
}

TEST(Envelope, VersionTwoVerifyRefusesEachFaultWithItsMessage) {
  auto members = NewMembers(2, kProtocolMLS);
  Roster mls = SignedRoster(members, kProtocolMLS);
  Roster age = SignedRoster(NewMembers(2));
  const std::string context = "invalid MLS envelope context";
  struct Case {
    const char* name;
    std::string want;
    std::function<void(Envelope&)> change;
    bool resign = true;
    const Roster* roster = nullptr;
  };
  auto payload = [](size_t n) {
    return [n](Envelope& e) {
      e.Ciphertext = Bytes(n, 3);
      e.PayloadHash = PayloadHash(*e.Ciphertext);
    };
  };
  const Case cases[] = {
      {.name = "valid", .want = "", .change = [](Envelope&) {}},
      {.name = "ciphertext dropped", .want = "", .change = [](Envelope& e) { e.Ciphertext.reset(); },
       .resign = false},
      {.name = "other ciphertext",
       .want = "encrypted payload hash mismatch",
       .change = [](Envelope& e) { e.Ciphertext = Bytes(100, 7); },
       .resign = false},
      {.name = "kind image",
       .want = "unknown encrypted payload kind",
       .change = [](Envelope& e) { e.Kind = "image"; }},
      {.name = "protocol-0 roster", .want = context, .change = [](Envelope&) {}, .roster = &age},
      {.name = "capsule of 31 bytes",
       .want = context,
       .change = [](Envelope& e) { e.Capsule = Bytes(kMinCapsule - 1, 1); }},
      {.name = "capsule at the limit",
       .want = "",
       .change = [](Envelope& e) { e.Capsule = Bytes(kMaxCapsule, 1); }},
      {.name = "capsule one over",
       .want = context,
       .change = [](Envelope& e) { e.Capsule = Bytes(kMaxCapsule + 1, 1); }},
      {.name = "short payload hash",
       .want = context,
       .change = [](Envelope& e) { e.PayloadHash.pop_back(); }},
      {.name = "message payload at the limit", .want = "", .change = payload(kMaxMessageCiphertextV2)},
      {.name = "message payload one over",
       .want = context,
       .change = payload(kMaxMessageCiphertextV2 + 1)},
      {.name = "other epoch", .want = context, .change = [](Envelope& e) { e.Epoch = 5; }},
      {.name = "empty key", .want = context, .change = [](Envelope& e) { e.Key = ""; }},
      {.name = "sender without a device",
       .want = context,
       .change = [](Envelope& e) { e.SenderID = "ag_7"; }},
      {.name = "capsule changed after signing",
       .want = "invalid MLS envelope signature",
       .change = [](Envelope& e) { e.Capsule[0] ^= 1; },
       .resign = false},
      {.name = "absent attachments made empty after signing",
       .want = "invalid MLS envelope signature",
       .change = [](Envelope& e) { e.AttachmentIDs = std::vector<std::string>{}; },
       .resign = false},
  };
  for (const Case& c : cases) {
    const Roster& r = c.roster != nullptr ? *c.roster : mls;
    Envelope e = SignedV2(r, members[1].id);
    c.change(e);
    if (c.resign) {
      ASSERT_TRUE(e.SignMLS(members[1].id));
    }
    auto v = e.Verify(r);
    testing::ExpectStatus(v, c.want, c.name);
  }
  // A file payload limit of its own.
  Envelope file = SignedV2(mls, members[1].id, 0);
  file.Kind = "file";
  payload(kMaxFileCiphertextV2)(file);
  ASSERT_TRUE(file.SignMLS(members[1].id));
  EXPECT_TRUE(file.Verify(mls));
  payload(kMaxFileCiphertextV2 + 1)(file);
  ASSERT_TRUE(file.SignMLS(members[1].id));
  EXPECT_EQ(file.Verify(mls).error(), context);
}

// History reading hands Verify the roster's hash worked out once per epoch: the envelope's own
// hash is still compared with it, in both versions.
TEST(Envelope, VerifyWithAGivenRosterHashStillComparesIt) {
  auto members = NewMembers(2, kProtocolMLS);
  Roster mls = SignedRoster(members, kProtocolMLS);
  Envelope v2 = SignedV2(mls, members[1].id);
  EXPECT_TRUE(v2.Verify(mls, mls.Hash()));
  EXPECT_EQ(v2.Verify(mls, std::string(64, '0')).error(), "invalid MLS envelope context");

  auto ageMembers = NewMembers(2);
  Roster age = SignedRoster(ageMembers);
  Envelope v1 = Routed();
  v1.Version = 1;
  v1.Epoch = age.Epoch;
  v1.RosterHash = age.Hash();
  v1.Ciphertext = Bytes(10, 1);
  SignV1(v1, ageMembers[1].id);
  EXPECT_TRUE(v1.Verify(age, age.Hash()));
  EXPECT_EQ(v1.Verify(age, mls.Hash()).error(), "invalid encrypted message signature or context");
}

TEST(Envelope, MLSContextLeavesOutPayloadSignatureAndCapsule) {
  auto members = NewMembers(2, kProtocolMLS);
  Roster mls = SignedRoster(members, kProtocolMLS);
  Envelope e = Routed();
  e.Version = 2;
  e.Epoch = 1;
  e.RosterHash = mls.Hash();
  e.PayloadHash = std::string(64, 'a');
  e.ReplyTo = "msg_<&>";
  Bytes before = e.MLSContext();
  e.Capsule = Bytes(40, 1);
  e.Ciphertext = Bytes(10, 2);
  ASSERT_TRUE(e.SignMLS(members[1].id));
  EXPECT_EQ(e.MLSContext(), before);
  std::string text = ToString(before);
  EXPECT_NE(text.find(R"("mentions":null,"reply_to":"msg_\u003c\u0026\u003e")"), std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("ciphertext":null,"signature":null,"payload_hash":")"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("capsule"), std::string::npos);
}

TEST(Envelope, DecodedEnvelopeEncodesToTheSameBytes) {
  auto members = NewMembers(2);
  Roster roster = SignedRoster(members);
  Envelope e = Routed();
  e.Mentions = std::vector<std::string>{};
  e.AttachmentIDs = std::vector<std::string>{"at_1"};
  ASSERT_TRUE(e.Seal(members[1].id, Devices(members), roster, ToBytes("hi")));
  std::string text = Encode(e);
  Envelope back;
  ASSERT_TRUE(Decode(text, back));
  EXPECT_EQ(Encode(back), text);
  EXPECT_TRUE(back.Verify(roster));
  EXPECT_NE(text.find(R"("mentions":[],"reply_to":null,"attachment_ids":["at_1"])"),
            std::string::npos);
}

}  // namespace
}  // namespace ostrel::e2ee
