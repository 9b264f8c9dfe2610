// A member that only follows its group, against the working group's passive-client vectors:
// joining from a Welcome (the tree given or in the GroupInfo), then every epoch's proposals and
// commit, reaching each epoch's authenticator.
#include "mls/vectors.h"

extern "C" {
#include "rfc/state.h"
}

namespace ostrel::mls_test {
namespace {

void Follow(const std::string& file) {
  int index = 0;
  for (const auto& v : LoadVectors(file)) {
    SCOPED_TRACE(::testing::Message() << file << " vector " << index++);
    std::vector<Bytes> ids, values;
    for (const auto& p : v.at("external_psks")) {
      ids.push_back(HexOf(p.at("psk_id")));
      values.push_back(HexOf(p.at("psk")));
    }
    std::vector<mls_external_psk> psks;
    for (size_t i = 0; i < ids.size(); i++) {
      psks.push_back({ids[i].data(), ids[i].size(), values[i].data(), values[i].size()});
    }
    Bytes welcome = HexOf(v.at("welcome")), kp = HexOf(v.at("key_package"));
    Bytes init = HexOf(v.at("init_priv")), leaf = HexOf(v.at("encryption_priv"));
    Bytes tree = v.at("ratchet_tree").is_null() ? Bytes() : HexOf(v.at("ratchet_tree"));
    mls_state st;
    ASSERT_EQ(mls_state_join(&st, nullptr, welcome.data(), welcome.size(), kp.data(), kp.size(),
                             init.data(), leaf.data(), tree.empty() ? nullptr : tree.data(),
                             tree.size(), psks.data(), psks.size()), 0);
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

TEST(MlsPassiveClient, JoinsFromTheVectorsWelcomes) { Follow("passive-client-welcome.json"); }

TEST(MlsPassiveClient, HandlesTheVectorsCommits) { Follow("passive-client-handling-commit.json"); }

TEST(MlsPassiveClient, FollowsTheRandomGroup) { Follow("passive-client-random.json"); }

}  // namespace
}  // namespace ostrel::mls_test
