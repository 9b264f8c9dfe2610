// The RFC 9420 engine (mls/src/rfc, native) against ts-mls, an independent implementation run by
// node: each side's key packages, Welcomes, commits (adds, removes, updates) and application
// messages are accepted by the other, both reach the same epoch authenticator, and a removed
// member reads nothing that follows.
#include <sodium.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "interop/child.h"
#include "mls/vectors.h"
#include "test_paths.h"

extern "C" {
#include "rfc/member.h"
#include "rfc/state.h"
}

namespace ostrel::testing {
namespace {

using mls_test::Bytes;
using mls_test::Take;

std::string Hex(const Bytes& b) { return mls_test::ToHex(b); }
Bytes Unhex(const std::string& s) { return mls_test::Hex(s); }

// The ts-mls member: one node process answering one request per line.
class Peer {
 public:
  Peer()
      : child_({"node", std::string(kSourceDir) + "/tests/interop/mls/ts_mls_peer.mjs"}) {}
  nlohmann::json Call(nlohmann::json req) {
    std::string line = req.dump() + "\n";
    EXPECT_EQ(write(child_.stdin_fd(), line.data(), line.size()),
              static_cast<ssize_t>(line.size()));
    std::string answer = child_.ReadLine();
    auto out = nlohmann::json::parse(answer.empty() ? "{\"error\":\"no answer\"}" : answer);
    EXPECT_FALSE(out.contains("error")) << req.dump() << ": " << out.dump();
    return out;
  }
  std::string Authenticator() { return Call({{"op", "status"}})["epoch_authenticator"]; }

 private:
  Child child_;
};

// A member on this engine.
struct Ours {
  uint8_t pk[MLS_SIG_NPK], sk[MLS_SIG_NSK], init_priv[MLS_KEM_NSK], leaf_priv[MLS_KEM_NSK];
  Bytes key_package;
  mls_state st{};
  bool in_group = false;

  explicit Ours(const std::string& name) {
    crypto_sign_keypair(pk, sk);
    mls_writer w;
    mls_writer_init(&w);
    EXPECT_EQ(mls_make_key_package(&w, mls_suite_find(1), sk,
                                   reinterpret_cast<const uint8_t*>(name.data()), name.size(), 0,
                                   UINT64_MAX, init_priv, leaf_priv), 0);
    key_package = Take(&w);
  }
  ~Ours() {
    if (in_group) mls_state_free(&st);
  }
  std::string Authenticator() const {
    return Hex(Bytes(st.secrets.epoch_authenticator, st.secrets.epoch_authenticator + MLS_NH));
  }
  void Join(const std::string& welcome) {
    Bytes w = Unhex(welcome);
    ASSERT_EQ(mls_state_join(&st, sk, w.data(), w.size(), key_package.data(), key_package.size(),
                             init_priv, leaf_priv, nullptr, 0, nullptr, 0), 0);
    in_group = true;
  }
  int Process(const std::string& commit) {
    Bytes c = Unhex(commit);
    return mls_state_commit(&st, c.data(), c.size());
  }
  std::pair<std::string, std::string> Commit(const std::vector<std::string>& adds,
                                             const std::vector<uint32_t>& removes) {
    std::vector<Bytes> kps;
    std::vector<mls_bytes> refs;
    for (const auto& a : adds) kps.push_back(Unhex(a));
    for (const auto& k : kps) refs.push_back({k.data(), k.size()});
    mls_writer c, w;
    mls_writer_init(&c);
    mls_writer_init(&w);
    EXPECT_EQ(mls_state_make_commit(&st, refs.data(), refs.size(), removes.data(), removes.size(),
                                    &c, &w), 0);
    return {Hex(Take(&c)), Hex(Take(&w))};
  }
  std::string Encrypt(const std::string& text) {
    mls_writer w;
    mls_writer_init(&w);
    EXPECT_EQ(mls_state_encrypt(&st, nullptr, 0, reinterpret_cast<const uint8_t*>(text.data()),
                                text.size(), &w), 0);
    return Hex(Take(&w));
  }
  // The text, or "" when the message does not open.
  std::string Decrypt(const std::string& msg) {
    Bytes m = Unhex(msg);
    uint32_t sender;
    mls_bytes aad;
    mls_writer w;
    mls_writer_init(&w);
    if (mls_state_decrypt(&st, m.data(), m.size(), &sender, &aad, &w) != 0) {
      mls_writer_free(&w);
      return "";
    }
    Bytes text = Take(&w);
    return std::string(text.begin(), text.end());
  }
};

std::string HexText(const std::string& s) { return Hex(Bytes(s.begin(), s.end())); }

// ts-mls makes the group and adds us; we join from its Welcome and both sides talk, commit,
// add a second member of ours and remove it.
TEST(MlsInterop, TsMlsGroupWithOurMembers) {
  Peer peer;
  peer.Call({{"op", "key_package"}, {"name", "ts"}});
  peer.Call({{"op", "create"}, {"group_id", "0a0b0c"}});
  Ours alice("alice"), bob("bob");
  auto add = peer.Call({{"op", "commit"}, {"add", {Hex(alice.key_package)}}});
  ASSERT_TRUE(add["welcome"].is_string());
  alice.Join(add["welcome"]);
  EXPECT_EQ(alice.Authenticator(), peer.Authenticator());

  auto hello = peer.Call({{"op", "encrypt"}, {"text", HexText("hello from ts-mls")}});
  EXPECT_EQ(alice.Decrypt(hello["message"]), "hello from ts-mls");
  auto read = peer.Call({{"op", "process"}, {"message", alice.Encrypt("hello from us")}});
  EXPECT_EQ(read["text"], HexText("hello from us"));

  // An update from each side, ts-mls's as a PrivateMessage and as a PublicMessage.
  auto update = peer.Call({{"op", "commit"}});
  ASSERT_EQ(alice.Process(update["commit"]), 0);
  EXPECT_EQ(alice.Authenticator(), peer.Authenticator());
  update = peer.Call({{"op", "commit"}, {"public", true}});
  ASSERT_EQ(alice.Process(update["commit"]), 0);
  auto ours = alice.Commit({}, {});
  peer.Call({{"op", "process"}, {"message", ours.first}});
  EXPECT_EQ(alice.Authenticator(), peer.Authenticator());

  // We add Bob; ts-mls processes the commit and Bob joins from our Welcome.
  ours = alice.Commit({Hex(bob.key_package)}, {});
  peer.Call({{"op", "process"}, {"message", ours.first}});
  bob.Join(ours.second);
  EXPECT_EQ(bob.Authenticator(), peer.Authenticator());
  EXPECT_EQ(alice.Authenticator(), peer.Authenticator());

  // ts-mls removes Bob; Alice follows, Bob reads nothing after.
  auto remove = peer.Call({{"op", "commit"}, {"remove", {bob.st.leaf}}});
  ASSERT_EQ(alice.Process(remove["commit"]), 0);
  ASSERT_EQ(bob.Process(remove["commit"]), 0);
  EXPECT_TRUE(bob.st.removed);
  EXPECT_EQ(alice.Authenticator(), peer.Authenticator());
  auto after = peer.Call({{"op", "encrypt"}, {"text", HexText("bob is gone")}});
  EXPECT_EQ(alice.Decrypt(after["message"]), "bob is gone");
  EXPECT_EQ(bob.Decrypt(after["message"]), "");
}

// We make the group and add the ts-mls member; it joins from our Welcome, then commits an add
// of our second member and we remove it.
TEST(MlsInterop, OurGroupWithATsMlsMember) {
  Peer peer;
  std::string kp = peer.Call({{"op", "key_package"}, {"name", "ts"}})["key_package"];
  Ours alice("alice"), bob("bob");
  Bytes gid = {7, 7};
  ASSERT_EQ(mls_state_create(&alice.st, mls_suite_find(1), gid.data(), gid.size(), alice.sk,
                             reinterpret_cast<const uint8_t*>("alice"), 5), 0);
  alice.in_group = true;
  auto add = alice.Commit({kp}, {});
  peer.Call({{"op", "join"}, {"welcome", add.second}});
  EXPECT_EQ(alice.Authenticator(), peer.Authenticator());
  auto read = peer.Call({{"op", "process"}, {"message", alice.Encrypt("welcome, ts-mls")}});
  EXPECT_EQ(read["text"], HexText("welcome, ts-mls"));

  auto tsadd = peer.Call({{"op", "commit"}, {"add", {Hex(bob.key_package)}}});
  ASSERT_EQ(alice.Process(tsadd["commit"]), 0);
  bob.Join(tsadd["welcome"]);
  EXPECT_EQ(alice.Authenticator(), peer.Authenticator());
  EXPECT_EQ(bob.Authenticator(), peer.Authenticator());
  auto hi = peer.Call({{"op", "encrypt"}, {"text", HexText("hi both")}});
  EXPECT_EQ(alice.Decrypt(hi["message"]), "hi both");
  EXPECT_EQ(bob.Decrypt(hi["message"]), "hi both");

  auto remove = alice.Commit({}, {bob.st.leaf});
  peer.Call({{"op", "process"}, {"message", remove.first}});
  ASSERT_EQ(bob.Process(remove.first), 0);
  EXPECT_TRUE(bob.st.removed);
  EXPECT_EQ(alice.Authenticator(), peer.Authenticator());
  auto last = alice.Encrypt("only us now");
  EXPECT_EQ(peer.Call({{"op", "process"}, {"message", last}})["text"], HexText("only us now"));
  EXPECT_EQ(bob.Decrypt(last), "");
}

}  // namespace
}  // namespace ostrel::testing
