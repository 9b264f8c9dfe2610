// A three-member group driven through the bridge and the bundled module only, with the module
// compiled ahead of time and in the interpreter.
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/base64.h"
#include "base/json.h"
#include "e2ee/identity.h"
#include "e2ee/mls_bridge.h"
#include "mls/forged_welcome.h"
#include "test_paths.h"

extern "C" {
#include "rfc/member.h"
}

namespace ostrel::e2ee {
namespace {

// One device: its signing key and the group state it stores between calls.
struct Member {
  Bytes signing_key;
  RawJSON state;
  Bytes key_package;

  Bytes pub() const { return Bytes(signing_key.begin() + 32, signing_key.end()); }
};

class MLSGroup : public ::testing::TestWithParam<MLSEngine> {
 protected:
  static constexpr const char* kGroup = "ws_0123/room/<r&1>";

  void SetUp() override {
    std::string path = ostrel::testing::kBinaryDir;
    path += "/ostrel-mls.wasm";
    setenv("OSTREL_MLS_MODULE", path.c_str(), 1);
    mls_testing::SetInterpretOnlyForTest(GetParam() == MLSEngine::kInterpreted);
    mls_testing::ResetForTest();
    ASSERT_EQ(initMLS(), std::nullopt);
    ASSERT_EQ(mls_testing::EngineForTest(), GetParam());
  }
  void TearDown() override {
    mls_testing::SetInterpretOnlyForTest(false);
    mls_testing::ResetForTest();
  }

  static Member newMember() {
    auto id = NewIdentity();
    EXPECT_TRUE(id.has_value());
    Member m{id->SigningKey, {}, {}};
    auto kp = call(m, "key_package", {}, {}, {});
    EXPECT_TRUE(kp.has_value());
    m.key_package = kp->Data;
    return m;
  }

  // Sends one request for `m` and, on success, stores the new state the way a client would:
  // re-encoded by the host (keys sorted, HTML-sensitive characters escaped).
  static tl::expected<MLSResponse, MLSError> call(Member& m, const std::string& op, Bytes data,
                                                  Bytes aad, Bytes member) {
    MLSRequest req;
    req.Op = op;
    req.State = m.state;
    req.SigningKey = m.signing_key;
    req.Group = op == "key_package" ? "" : kGroup;
    req.Data = std::move(data);
    req.AAD = std::move(aad);
    req.Member = std::move(member);
    auto r = MLS(Context::Background(), req);
    if (r) {
      m.state = RawJSON{CanonicalJSON(JSON::parse(r->State.text))};
    }
    return r;
  }

  // The wire format of an MLSMessage: 0 when it does not start with version mls10.
  static int wireFormat(const Bytes& message) {
    if (message.size() < 4 || message[0] != 0 || message[1] != 1) {
      return 0;
    }
    return message[2] << 8 | message[3];
  }
  static constexpr int kWirePublicMessage = 1;
  static constexpr int kWirePrivateMessage = 2;
  static constexpr int kWireWelcome = 3;
  static constexpr int kWireKeyPackage = 5;

  static std::vector<Bytes> sorted(std::vector<Bytes> keys) {
    // Compared as byte strings: g++ 12 warns falsely on the default comparison's memcmp.
    std::sort(keys.begin(), keys.end(), [](const Bytes& a, const Bytes& b) {
      return std::string_view(reinterpret_cast<const char*>(a.data()), a.size()) <
             std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
    });
    return keys;
  }
};

TEST_P(MLSGroup, ThreeMembersShareKeysUntilRemoved) {
  Member a = newMember(), b = newMember(), c = newMember();
  // An MLSMessage (mls10) holding a KeyPackage, within a device record's 64 to 8,192 bytes.
  EXPECT_EQ(wireFormat(a.key_package), kWireKeyPackage);
  EXPECT_GE(a.key_package.size(), kMinKeyPackage);
  EXPECT_LE(a.key_package.size(), kMaxKeyPackage);

  ASSERT_TRUE(call(a, "create", {}, {}, {}));
  auto info = call(a, "info", {}, {}, {});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Epoch, 0u);
  EXPECT_EQ(info->Members, std::vector<Bytes>{a.pub()});

  // Add b: a's commit stays pending until finalize; b joins from the welcome.
  auto add_b = call(a, "add", b.key_package, {}, b.pub());
  ASSERT_TRUE(add_b) << add_b.error().message;
  EXPECT_EQ(wireFormat(add_b->Data), kWirePublicMessage);
  EXPECT_EQ(wireFormat(add_b->Welcome), kWireWelcome);
  auto fin = call(a, "finalize", {}, {}, {});
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->Epoch, 1u);
  EXPECT_EQ(fin->Members, sorted({a.pub(), b.pub()}));
  auto joined_b = call(b, "join", add_b->Welcome, {}, {});
  ASSERT_TRUE(joined_b) << joined_b.error().message;
  EXPECT_EQ(joined_b->Epoch, 1u);
  EXPECT_EQ(joined_b->Members, sorted({a.pub(), b.pub()}));

  // Add c: b applies the commit, c joins.
  auto add_c = call(a, "add", c.key_package, {}, c.pub());
  ASSERT_TRUE(add_c);
  ASSERT_TRUE(call(a, "finalize", {}, {}, {}));
  auto applied = call(b, "commit", add_c->Data, {}, {});
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(applied->Sender, a.pub());
  EXPECT_EQ(applied->Epoch, 2u);
  EXPECT_EQ(applied->Members, sorted({a.pub(), b.pub(), c.pub()}));
  auto joined_c = call(c, "join", add_c->Welcome, {}, {});
  ASSERT_TRUE(joined_c) << joined_c.error().message;
  EXPECT_EQ(joined_c->Epoch, 2u);
  EXPECT_EQ(joined_c->Members, applied->Members);
  // b cannot use c's welcome, and a commit is applied only once.
  EXPECT_FALSE(call(b, "join", add_c->Welcome, {}, {}));
  EXPECT_FALSE(call(b, "commit", add_c->Data, {}, {}));

  // A capsule from a opens for b and c with the sender and the additional data.
  Bytes key(32, 0x5a);
  Bytes context = ToBytes("envelope context");
  auto sealed = call(a, "encrypt", key, context, {});
  ASSERT_TRUE(sealed);
  EXPECT_EQ(wireFormat(sealed->Data), kWirePrivateMessage);
  for (Member* reader : {&b, &c}) {
    auto opened = call(*reader, "decrypt", sealed->Data, {}, {});
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->Data, key);
    EXPECT_EQ(opened->Sender, a.pub());
    EXPECT_EQ(opened->AAD, context);
  }

  // Any changed byte, in the additional data, the ciphertext or the signature, is refused.
  for (size_t at : {size_t{50}, sealed->Data.size() - 70, sealed->Data.size() - 1}) {
    Bytes tampered = sealed->Data;
    tampered[at] ^= 1;
    auto r = call(b, "decrypt", tampered, {}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrInvalidApplicationMessage);
  }

  // update moves everyone to the next epoch; the old capsule no longer opens.
  auto upd = call(a, "update", {}, {}, {});
  ASSERT_TRUE(upd);
  EXPECT_TRUE(upd->Welcome.empty());
  ASSERT_EQ(call(a, "finalize", {}, {}, {})->Epoch, 3u);
  ASSERT_EQ(call(b, "commit", upd->Data, {}, {})->Epoch, 3u);
  ASSERT_EQ(call(c, "commit", upd->Data, {}, {})->Epoch, 3u);
  EXPECT_EQ(call(b, "decrypt", sealed->Data, {}, {}).error(), ErrInvalidApplicationMessage);
  auto from_b = call(b, "encrypt", key, context, {});
  ASSERT_TRUE(from_b);
  EXPECT_EQ(call(c, "decrypt", from_b->Data, {}, {})->Sender, b.pub());

  // remove c: c gets nothing from the commit and cannot open what comes after.
  auto rm = call(a, "remove", {}, {}, c.pub());
  ASSERT_TRUE(rm);
  auto after_rm = call(a, "finalize", {}, {}, {});
  ASSERT_TRUE(after_rm);
  EXPECT_EQ(after_rm->Members, sorted({a.pub(), b.pub()}));
  ASSERT_EQ(call(b, "commit", rm->Data, {}, {})->Epoch, 4u);
  auto c_commit = call(c, "commit", rm->Data, {}, {});
  ASSERT_FALSE(c_commit);
  EXPECT_EQ(c_commit.error().message, "MLS commit rejected; synchronize or rejoin this device");
  auto later = call(a, "encrypt", key, context, {});
  ASSERT_TRUE(later);
  EXPECT_EQ(call(c, "decrypt", later->Data, {}, {}).error(), ErrInvalidApplicationMessage);
  EXPECT_EQ(call(b, "decrypt", later->Data, {}, {})->Data, key);

  // discard drops a pending commit: the epoch stays and there is nothing left to finalize.
  ASSERT_TRUE(call(a, "update", {}, {}, {}));
  ASSERT_TRUE(call(a, "discard", {}, {}, {}));
  EXPECT_EQ(call(a, "info", {}, {}, {})->Epoch, 4u);
  EXPECT_FALSE(call(a, "finalize", {}, {}, {}));
}

TEST_P(MLSGroup, RefusesWhatDoesNotFit) {
  Member a = newMember(), b = newMember(), d = newMember();
  ASSERT_TRUE(call(a, "create", {}, {}, {}));
  // A key package whose signing key is not the member named, or that is altered.
  EXPECT_FALSE(call(a, "add", b.key_package, {}, d.pub()));
  Bytes altered = b.key_package;
  altered[40] ^= 1;
  EXPECT_FALSE(call(a, "add", altered, {}, b.pub()));
  // Nobody removes themselves, nor someone who is not a member.
  EXPECT_FALSE(call(a, "remove", {}, {}, a.pub()));
  EXPECT_FALSE(call(a, "remove", {}, {}, b.pub()));
  // A state belongs to one signing key and one group.
  Member impostor = a;
  impostor.signing_key = d.signing_key;
  EXPECT_FALSE(call(impostor, "info", {}, {}, {}));
  MLSRequest other;
  other.Op = "info";
  other.State = a.state;
  other.SigningKey = a.signing_key;
  other.Group = "ws_other";
  EXPECT_FALSE(MLS(Context::Background(), other));
  // An unknown operation.
  EXPECT_FALSE(call(a, "merge", {}, {}, {}));
}

// States, key packages, commits and welcomes of the group-key engine the module ran before
// MLS 1.0 are refused with the way on; its capsules are messages to reject.
TEST_P(MLSGroup, RefusesWhatTheEarlierEngineMade) {
  Member a = newMember(), fresh = newMember();
  Member old = a;
  old.state = RawJSON{R"({"group":"ws_0123/room/<r&1>","kind":"group","sig_pk":")" +
                      Base64Encode(a.pub()) + R"(","v":1})"};
  ASSERT_TRUE(call(a, "create", {}, {}, {}));
  // That engine's messages began with four letters; 132 bytes is its key package's size.
  auto stamped = [](std::string_view magic) {
    Bytes b(132, 0);
    std::copy(magic.begin(), magic.end(), b.begin());
    return b;
  };
  struct Case {
    Member* m;
    std::string op;
    Bytes data;
  };
  for (Case& c : std::vector<Case>{{&old, "info", {}},
                                   {&old, "encrypt", Bytes(32, 1)},
                                   {&old, "finalize", {}},
                                   {&a, "add", stamped("OKP1")},
                                   {&a, "commit", stamped("OMC1")},
                                   {&fresh, "join", stamped("OMW1")}}) {
    auto r = call(*c.m, c.op, c.data, {}, c.op == "add" ? Bytes(32, 1) : Bytes{});
    ASSERT_FALSE(r) << c.op;
    EXPECT_TRUE(r.error().message.starts_with("MLS state made by the earlier group-key module"))
        << c.op << ": " << r.error().message;
  }
  EXPECT_EQ(call(a, "decrypt", stamped("OMA1"), {}, {}).error(), ErrInvalidApplicationMessage);
}

// The module checks a key package's lifetime against the clock it is given: one that has ended
// or not yet begun is not added.
TEST_P(MLSGroup, AddsOnlyKeyPackagesWithinTheirLifetime) {
  ASSERT_GE(sodium_init(), 0);
  Member a = newMember(), b = newMember();
  ASSERT_TRUE(call(a, "create", {}, {}, {}));
  const auto now = static_cast<uint64_t>(std::time(nullptr));
  const uint64_t day = 86400;
  struct Case {
    const char* name;
    uint64_t not_before, not_after;
    bool added;
  };
  for (const Case& c : {Case{"ended", now - 2 * day, now - day, false},
                        Case{"not yet begun", now + day, now + 2 * day, false},
                        Case{"current", now - day, now + day, true}}) {
    uint8_t init_priv[MLS_KEM_NSK], leaf_priv[MLS_KEM_NSK];
    mls_writer w;
    mls_writer_init(&w);
    const Bytes pub = b.pub();
    ASSERT_EQ(mls_make_key_package(&w, mls_suite_find(1), b.signing_key.data(), pub.data(),
                                   pub.size(), c.not_before, c.not_after, init_priv, leaf_priv),
              0);
    Bytes key_package(w.data, w.data + w.len);
    mls_writer_free(&w);
    EXPECT_EQ(call(a, "add", key_package, {}, pub).has_value(), c.added) << c.name;
  }
}

// A Welcome whose signer lists a parent's unmerged leaves wrongly (twice, out of the tree, past
// 2^31, skipped by a node between) is refused by the module itself (exit 1, no trap), which
// writes nothing past its buffers meanwhile; the same Welcome around the tree as made joins.
TEST_P(MLSGroup, RefusesWelcomesWithWrongUnmergedLeaves) {
  Member b = newMember();
  mls_test::ForgedGroup group(kGroup, b.key_package);
  ASSERT_TRUE(group.ok());
  auto trees = mls_test::HostileTrees();
  std::rotate(trees.begin(), trees.begin() + 1, trees.end());  // the one that joins goes last
  for (const auto& c : trees) {
    SCOPED_TRACE(c.name);
    Bytes tree;
    uint8_t hash[MLS_NH];
    ASSERT_TRUE(group.Tree(c.lists, &tree, hash));
    auto joined = call(b, "join", group.WelcomeAround(tree, hash), {}, {});
    if (c.lists.empty()) {
      ASSERT_TRUE(joined) << joined.error().message;
      EXPECT_EQ(joined->Epoch, 1u);
      EXPECT_EQ(joined->Members.size(), 3u);
    } else {
      EXPECT_FALSE(joined);
      EXPECT_EQ(mls_testing::LastExitCodeForTest(), 1);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, MLSGroup,
                         ::testing::Values(MLSEngine::kCompiled, MLSEngine::kInterpreted),
                         [](const auto& info) {
                           return info.param == MLSEngine::kCompiled ? "compiled" : "interpreted";
                         });

}  // namespace
}  // namespace ostrel::e2ee
