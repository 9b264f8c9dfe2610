// A member that only follows its group, against the working group's passive-client vectors:
// joining from a Welcome (the tree given or in the GroupInfo), then every epoch's proposals and
// commit, reaching each epoch's authenticator.
#include "mls/vectors.h"

extern "C" {
#include "rfc/state.h"
}

namespace ostrel::mls_test {
namespace {

// A vector's external PSKs, as the engine takes them.
struct Psks {
  std::vector<Bytes> ids, values;
  std::vector<mls_external_psk> list;
  explicit Psks(const nlohmann::json& v) {
    for (const auto& p : v.at("external_psks")) {
      ids.push_back(HexOf(p.at("psk_id")));
      values.push_back(HexOf(p.at("psk")));
    }
    for (size_t i = 0; i < ids.size(); i++) {
      list.push_back({ids[i].data(), ids[i].size(), values[i].data(), values[i].size()});
    }
  }
};

void Follow(const std::string& file) {
  int index = 0;
  for (const auto& v : LoadVectors(file)) {
    SCOPED_TRACE(::testing::Message() << file << " vector " << index++);
    Psks psks(v);
    Bytes welcome = HexOf(v.at("welcome")), kp = HexOf(v.at("key_package"));
    Bytes init = HexOf(v.at("init_priv")), leaf = HexOf(v.at("encryption_priv"));
    Bytes tree = v.at("ratchet_tree").is_null() ? Bytes() : HexOf(v.at("ratchet_tree"));
    mls_state st;
    ASSERT_EQ(mls_state_join(&st, nullptr, welcome.data(), welcome.size(), kp.data(), kp.size(),
                             init.data(), leaf.data(), tree.empty() ? nullptr : tree.data(),
                             tree.size(), psks.list.data(), psks.list.size()), 0);
    EXPECT_EQ(Bytes(st.secrets.epoch_authenticator, st.secrets.epoch_authenticator + MLS_NH),
              HexOf(v.at("initial_epoch_authenticator")));
    int epoch = 0;
    for (const auto& e : v.at("epochs")) {
      SCOPED_TRACE(::testing::Message() << "epoch " << epoch++);
      for (const auto& p : e.at("proposals")) {
        Bytes msg = HexOf(p);
        ASSERT_EQ(mls_state_proposal(&st, msg.data(), msg.size()), 0);
      }
      Bytes commit = HexOf(e.at("commit"));
      ASSERT_EQ(mls_state_commit(&st, commit.data(), commit.size()), 0);
      EXPECT_EQ(Bytes(st.secrets.epoch_authenticator, st.secrets.epoch_authenticator + MLS_NH),
                HexOf(e.at("epoch_authenticator")));
    }
    mls_state_free(&st);
  }
}

// A Welcome or commit with bytes changed at random (a fixed seed) is refused or taken, never
// read outside its bytes (the sanitizer build checks that), and a refused commit leaves the
// member able to take the real one.
TEST(MlsPassiveClient, MutatedWelcomesAndCommitsAreHandledSafely) {
  auto v = LoadVectors("passive-client-handling-commit.json")[0];
  Bytes welcome = HexOf(v.at("welcome")), kp = HexOf(v.at("key_package"));
  Bytes init = HexOf(v.at("init_priv")), leaf = HexOf(v.at("encryption_priv"));
  Psks psks(v);
  uint32_t seed = 777;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (int round = 0; round < 60; round++) {
    Bytes bad = welcome;
    bad[next() % bad.size()] ^= static_cast<uint8_t>(1 + next() % 255);
    mls_state st;
    if (mls_state_join(&st, nullptr, bad.data(), bad.size(), kp.data(), kp.size(), init.data(),
                       leaf.data(), nullptr, 0, psks.list.data(), psks.list.size()) == 0) {
      mls_state_free(&st);
    }
  }
  mls_state st;
  ASSERT_EQ(mls_state_join(&st, nullptr, welcome.data(), welcome.size(), kp.data(), kp.size(),
                           init.data(), leaf.data(), nullptr, 0, psks.list.data(),
                           psks.list.size()),
            0);
  const auto& epoch = v.at("epochs")[0];
  for (const auto& p : epoch.at("proposals")) {
    Bytes msg = HexOf(p);
    ASSERT_EQ(mls_state_proposal(&st, msg.data(), msg.size()), 0);
  }
  Bytes commit = HexOf(epoch.at("commit"));
  for (int round = 0; round < 60; round++) {
    Bytes bad = commit;
    bad[next() % bad.size()] ^= static_cast<uint8_t>(1 + next() % 255);
    EXPECT_NE(mls_state_commit(&st, bad.data(), bad.size()), 0) << "round " << round;
  }
  ASSERT_EQ(mls_state_commit(&st, commit.data(), commit.size()), 0);
  EXPECT_EQ(Bytes(st.secrets.epoch_authenticator, st.secrets.epoch_authenticator + MLS_NH),
            HexOf(epoch.at("epoch_authenticator")));
  mls_state_free(&st);
}

TEST(MlsPassiveClient, JoinsFromTheVectorsWelcomes) { Follow("passive-client-welcome.json"); }

TEST(MlsPassiveClient, HandlesTheVectorsCommits) { Follow("passive-client-handling-commit.json"); }

TEST(MlsPassiveClient, FollowsTheRandomGroup) { Follow("passive-client-random.json"); }

}  // namespace
}  // namespace ostrel::mls_test
