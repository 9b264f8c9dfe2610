// Members of one group, all on this engine: creating it, adding by commit and Welcome, removing,
// committing updates, and application messages, every member reaching the same epoch
// authenticator and a removed member reading nothing that follows.
#include <sodium.h>

#include <memory>

#include "mls/vectors.h"

extern "C" {
#include "rfc/capabilities.h"
#include "rfc/framing.h"
#include "rfc/member.h"
#include "rfc/persist.h"
#include "rfc/state.h"
#include "rfc/structs.h"
#include "rfc/treemath.h"
#include "rfc/welcome.h"
}

namespace ostrel::mls_test {
namespace {

struct Device {
  uint8_t pk[MLS_SIG_NPK], sk[MLS_SIG_NSK], init_priv[MLS_KEM_NSK], leaf_priv[MLS_KEM_NSK];
  Bytes key_package;
  mls_state st{};
  bool joined = false;

  explicit Device(const mls_suite* s, const std::string& name) {
    crypto_sign_keypair(pk, sk);
    mls_writer w;
    mls_writer_init(&w);
    EXPECT_EQ(mls_make_key_package(&w, s, sk, reinterpret_cast<const uint8_t*>(name.data()),
                                   name.size(), 0, UINT64_MAX, init_priv, leaf_priv), 0);
    key_package = Take(&w);
  }
  ~Device() {
    if (joined) mls_state_free(&st);
  }
  Bytes Authenticator() const {
    return Bytes(st.secrets.epoch_authenticator, st.secrets.epoch_authenticator + MLS_NH);
  }
};

struct Commit {
  Bytes commit, welcome;
};

Commit MakeCommit(Device& d, const std::vector<Device*>& adds,
                  const std::vector<uint32_t>& removes) {
  std::vector<mls_bytes> kps;
  for (Device* a : adds) kps.push_back({a->key_package.data(), a->key_package.size()});
  mls_writer c, w;
  mls_writer_init(&c);
  mls_writer_init(&w);
  EXPECT_EQ(mls_state_make_commit(&d.st, kps.data(), kps.size(), removes.data(), removes.size(),
                                  &c, &w), 0);
  return {Take(&c), Take(&w)};
}

// A new group of one, made by d.
void Create(Device& d, const mls_suite* s, uint8_t group_id) {
  ASSERT_EQ(mls_state_create(&d.st, s, &group_id, 1, d.sk,
                             reinterpret_cast<const uint8_t*>("creator"), 7), 0);
  d.joined = true;
}

void Join(Device& d, const Bytes& welcome) {
  ASSERT_EQ(mls_state_join(&d.st, d.sk, welcome.data(), welcome.size(), d.key_package.data(),
                           d.key_package.size(), d.init_priv, d.leaf_priv, nullptr, 0, nullptr,
                           0), 0);
  d.joined = true;
}

Bytes Encrypt(Device& d, const std::string& text, const std::string& aad) {
  mls_writer w;
  mls_writer_init(&w);
  EXPECT_EQ(mls_state_encrypt(&d.st, reinterpret_cast<const uint8_t*>(aad.data()), aad.size(),
                              reinterpret_cast<const uint8_t*>(text.data()), text.size(), &w), 0);
  return Take(&w);
}

// The text, the sender and the authenticated data; the text is empty when it does not open.
struct Read {
  std::string text, aad;
  uint32_t sender = UINT32_MAX;
};

Read Decrypt(Device& d, const Bytes& msg) {
  mls_writer w;
  mls_writer_init(&w);
  Read out;
  mls_bytes aad;
  if (mls_state_decrypt(&d.st, msg.data(), msg.size(), &out.sender, &aad, &w) == 0) {
    Bytes text = Take(&w);
    out.text.assign(text.begin(), text.end());
    out.aad.assign(aad.p, aad.p + aad.n);
  } else {
    mls_writer_free(&w);
  }
  return out;
}

TEST(MlsMember, GroupLifecycleOnEverySuite) {
  for (uint16_t id : {1, 3}) {
    const mls_suite* s = mls_suite_find(id);
    SCOPED_TRACE(id);
    Device alice(s, "alice"), bob(s, "bob"), carol(s, "carol");
    {  // our key packages pass the checks a receiver makes
      mls_reader r;
      mls_reader_init(&r, bob.key_package.data() + 4, bob.key_package.size() - 4);
      mls_key_package kp;
      ASSERT_EQ(mls_read_key_package(&r, &kp), 0);
      EXPECT_EQ(mls_check_key_package(&kp, 0), 0);
    }
    Create(alice, s, 4);

    Commit add = MakeCommit(alice, {&bob, &carol}, {});
    ASSERT_FALSE(add.welcome.empty());
    Join(bob, add.welcome);
    Join(carol, add.welcome);
    EXPECT_EQ(alice.st.epoch, 1u);
    EXPECT_EQ(bob.Authenticator(), alice.Authenticator());
    EXPECT_EQ(carol.Authenticator(), alice.Authenticator());

    Bytes hello = Encrypt(alice, "hello", "room-1");
    for (Device* d : {&bob, &carol}) {
      Read r = Decrypt(*d, hello);
      EXPECT_EQ(r.text, "hello");
      EXPECT_EQ(r.aad, "room-1");
      EXPECT_EQ(r.sender, alice.st.leaf);
    }
    EXPECT_TRUE(Decrypt(bob, hello).text.empty()) << "a replayed message finds its key gone";

    // Bob removes Carol; Alice and Carol process the commit.
    Commit remove = MakeCommit(bob, {}, {carol.st.leaf});
    EXPECT_TRUE(remove.welcome.empty());
    ASSERT_EQ(mls_state_commit(&alice.st, remove.commit.data(), remove.commit.size()), 0);
    ASSERT_EQ(mls_state_commit(&carol.st, remove.commit.data(), remove.commit.size()), 0);
    EXPECT_TRUE(carol.st.removed);
    EXPECT_EQ(alice.Authenticator(), bob.Authenticator());
    EXPECT_NE(carol.Authenticator(), bob.Authenticator());
    Bytes after = Encrypt(bob, "carol is gone", "");
    EXPECT_EQ(Decrypt(alice, after).text, "carol is gone");
    EXPECT_TRUE(Decrypt(carol, after).text.empty());

    // Alice's commit with no proposals renews her keys; a commit seen twice is refused.
    Commit update = MakeCommit(alice, {}, {});
    ASSERT_EQ(mls_state_commit(&bob.st, update.commit.data(), update.commit.size()), 0);
    EXPECT_NE(mls_state_commit(&bob.st, update.commit.data(), update.commit.size()), 0);
    EXPECT_EQ(alice.Authenticator(), bob.Authenticator());
    EXPECT_EQ(alice.st.epoch, 3u);
  }
}

// A larger group where members added together commit in turn: their paths cross parents that
// hold unmerged leaves, and every member follows every commit.
TEST(MlsMember, EveryMemberFollowsCommitsInALargerGroup) {
  const mls_suite* s = mls_suite_find(1);
  std::vector<std::unique_ptr<Device>> devices;
  for (int i = 0; i < 9; i++) {
    std::string name = "d";
    name += std::to_string(i);
    devices.push_back(std::make_unique<Device>(s, name));
  }
  Create(*devices[0], s, 9);
  std::vector<Device*> adds;
  for (int i = 1; i < 9; i++) adds.push_back(devices[i].get());
  Commit add = MakeCommit(*devices[0], adds, {});
  for (Device* d : adds) Join(*d, add.welcome);
  for (int committer : {5, 2, 8, 1}) {
    SCOPED_TRACE(committer);
    Commit c = MakeCommit(*devices[committer], {}, committer == 8 ? std::vector<uint32_t>{3}
                                                                  : std::vector<uint32_t>{});
    for (int i = 0; i < 9; i++) {
      if (i == committer || devices[i]->st.removed) continue;
      ASSERT_EQ(mls_state_commit(&devices[i]->st, c.commit.data(), c.commit.size()), 0) << i;
    }
    for (int i = 0; i < 9; i++) {
      if (devices[i]->st.removed) continue;
      EXPECT_EQ(devices[i]->Authenticator(), devices[committer]->Authenticator()) << i;
    }
  }
  Bytes msg = Encrypt(*devices[6], "to all", "");
  for (int i = 0; i < 9; i++) {
    if (i == 6) continue;
    EXPECT_EQ(Decrypt(*devices[i], msg).text, devices[i]->st.removed ? "" : "to all") << i;
  }
}

// A key package is taken only within its lifetime, when the member knows the time.
TEST(MlsMember, KeyPackagesOutsideTheirLifetimeAreRefused) {
  const mls_suite* s = mls_suite_find(1);
  uint8_t pk[MLS_SIG_NPK], sk[MLS_SIG_NSK], init_priv[MLS_KEM_NSK], leaf_priv[MLS_KEM_NSK];
  crypto_sign_keypair(pk, sk);
  mls_writer w;
  mls_writer_init(&w);
  ASSERT_EQ(mls_make_key_package(&w, s, sk, reinterpret_cast<const uint8_t*>("x"), 1, 1000, 2000,
                                 init_priv, leaf_priv), 0);
  Bytes msg = Take(&w);
  mls_reader r;
  mls_reader_init(&r, msg.data() + 4, msg.size() - 4);
  mls_key_package kp;
  ASSERT_EQ(mls_read_key_package(&r, &kp), 0);
  for (auto [now, ok] : {std::pair{uint64_t{0}, true}, std::pair{uint64_t{999}, false},
                         std::pair{uint64_t{1000}, true}, std::pair{uint64_t{2000}, true},
                         std::pair{uint64_t{2001}, false}}) {
    EXPECT_EQ(mls_check_key_package(&kp, now) == 0, ok) << now;
  }
  Device alice(s, "alice");
  Create(alice, s, 8);
  alice.st.now = 5000;
  mls_bytes expired = {msg.data(), msg.size()};
  mls_writer commit, welcome;
  mls_writer_init(&commit);
  mls_writer_init(&welcome);
  EXPECT_NE(mls_state_make_commit(&alice.st, &expired, 1, nullptr, 0, &commit, &welcome), 0);
  mls_writer_free(&commit);
  mls_writer_free(&welcome);
}

// Commits breaking the RFC's rules are neither made nor taken, and leave the state as it was.
TEST(MlsMember, RefusesInvalidCommits) {
  const mls_suite* s = mls_suite_find(1);
  Device alice(s, "alice"), bob(s, "bob"), carol(s, "carol");
  Create(alice, s, 5);
  Join(bob, MakeCommit(alice, {&bob}, {}).welcome);
  ASSERT_EQ(alice.st.epoch, 1u);

  std::vector<mls_bytes> twice = {{carol.key_package.data(), carol.key_package.size()},
                                  {carol.key_package.data(), carol.key_package.size()}};
  const struct {
    const char* why;
    std::vector<mls_bytes> adds;
    std::vector<uint32_t> removes;
  } cases[] = {
      {"the same member removed twice", {}, {bob.st.leaf, bob.st.leaf}},
      {"the committer removing itself", {}, {alice.st.leaf}},
      {"a blank leaf removed", {}, {7}},
      {"the same key package added twice", twice, {}},
  };
  for (const auto& c : cases) {
    mls_writer commit, welcome;
    mls_writer_init(&commit);
    mls_writer_init(&welcome);
    EXPECT_NE(mls_state_make_commit(&alice.st, c.adds.data(), c.adds.size(), c.removes.data(),
                                    c.removes.size(), &commit, &welcome), 0) << c.why;
    mls_writer_free(&commit);
    mls_writer_free(&welcome);
    EXPECT_EQ(alice.st.epoch, 1u) << c.why;
  }

  // An altered commit is refused and changes nothing; the commit itself is then taken.
  Commit update = MakeCommit(alice, {}, {});
  for (size_t i = 0; i < update.commit.size(); i += 23) {
    Bytes bad = update.commit;
    bad[i] ^= 0x10;
    EXPECT_NE(mls_state_commit(&bob.st, bad.data(), bad.size()), 0) << "byte " << i;
    EXPECT_EQ(bob.st.epoch, 1u);
  }
  ASSERT_EQ(mls_state_commit(&bob.st, update.commit.data(), update.commit.size()), 0);
  EXPECT_EQ(bob.Authenticator(), alice.Authenticator());
}

Bytes Save(const Device& d) {
  mls_writer w;
  mls_writer_init(&w);
  EXPECT_EQ(mls_state_save(&d.st, &w), 0);
  return Take(&w);
}

// Saves a member's state and loads it back in its place.
void Reload(Device& d) {
  Bytes saved = Save(d);
  mls_state_free(&d.st);
  ASSERT_EQ(mls_state_load(&d.st, saved.data(), saved.size(), d.sk), 0);
  Bytes again = Save(d);
  size_t at = 0;
  while (at < again.size() && at < saved.size() && again[at] == saved[at]) at++;
  EXPECT_EQ(again, saved) << "a loaded state saves to the same bytes; first difference at " << at
                          << " of " << saved.size() << "/" << again.size();
}

// A saved and reloaded member goes on as if it had never stopped: it reads and writes messages,
// follows and makes commits, and what it had consumed stays consumed. Damaged saves are refused.
TEST(MlsMember, StateSurvivesSavingAndLoading) {
  const mls_suite* s = mls_suite_find(1);
  Device alice(s, "alice"), bob(s, "bob"), carol(s, "carol");
  Create(alice, s, 6);
  Reload(alice);
  Commit add = MakeCommit(alice, {&bob, &carol}, {});
  Join(bob, add.welcome);
  Join(carol, add.welcome);
  Bytes first = Encrypt(alice, "first", ""), late = Encrypt(alice, "late", "");
  EXPECT_EQ(Decrypt(bob, Encrypt(alice, "third", "")).text, "third");
  EXPECT_EQ(Decrypt(bob, first).text, "first");
  Reload(alice);
  Reload(bob);
  EXPECT_TRUE(Decrypt(bob, first).text.empty()) << "the used key stays gone";
  EXPECT_EQ(Decrypt(bob, late).text, "late") << "a skipped key stays kept";
  EXPECT_EQ(Decrypt(bob, Encrypt(alice, "second", "")).text, "second");
  Commit remove = MakeCommit(bob, {}, {carol.st.leaf});
  ASSERT_EQ(mls_state_commit(&alice.st, remove.commit.data(), remove.commit.size()), 0);
  ASSERT_EQ(mls_state_commit(&carol.st, remove.commit.data(), remove.commit.size()), 0);
  Reload(alice);
  Reload(carol);
  EXPECT_TRUE(carol.st.removed);
  EXPECT_EQ(alice.Authenticator(), bob.Authenticator());
  Commit update = MakeCommit(alice, {}, {});
  ASSERT_EQ(mls_state_commit(&bob.st, update.commit.data(), update.commit.size()), 0);
  EXPECT_EQ(alice.Authenticator(), bob.Authenticator());

  Bytes saved = Save(alice);
  mls_state damaged;
  for (size_t cut : {size_t{0}, size_t{1}, saved.size() / 3, saved.size() - 1}) {
    EXPECT_NE(mls_state_load(&damaged, saved.data(), cut, alice.sk), 0) << "cut at " << cut;
  }
  Bytes longer = saved;
  longer.push_back(0);
  EXPECT_NE(mls_state_load(&damaged, longer.data(), longer.size(), alice.sk), 0);
  Bytes other_format = saved;
  other_format[0] = 2;
  EXPECT_NE(mls_state_load(&damaged, other_format.data(), other_format.size(), alice.sk), 0);
}

// The parts of a key package the group checks look at; the defaults are those of this engine's
// own key packages.
struct LeafSpec {
  uint16_t credential_type = MLS_CREDENTIAL_BASIC;
  std::vector<uint16_t> credentials = {MLS_CREDENTIAL_BASIC};  // the types it accepts
  std::vector<uint16_t> extensions;       // the extension types its capabilities list
  std::vector<uint16_t> leaf_extensions;  // the types of its own (empty) extensions
  uint64_t not_before = 0, not_after = UINT64_MAX;
};

LeafSpec Accepting(uint16_t type, std::vector<uint16_t> accepted) {
  LeafSpec spec;
  spec.credential_type = type;
  spec.credentials = std::move(accepted);
  return spec;
}

LeafSpec WithExtensions(std::vector<uint16_t> listed, std::vector<uint16_t> own) {
  LeafSpec spec;
  spec.extensions = std::move(listed);
  spec.leaf_extensions = std::move(own);
  return spec;
}

LeafSpec Living(uint64_t not_before, uint64_t not_after) {
  LeafSpec spec;
  spec.not_before = not_before;
  spec.not_after = not_after;
  return spec;
}

void PutList(mls_writer* w, const std::vector<uint16_t>& values) {
  mls_put_varint(w, 2 * values.size());
  for (uint16_t v : values) mls_put_u16(w, v);
}

// Gives the device a key package built field by field, signed as a real one is.
void MakeKeyPackage(Device& d, const mls_suite* s, const LeafSpec& spec) {
  uint8_t ikm[MLS_NH], init_pub[MLS_KEM_NPK], leaf_pub[MLS_KEM_NPK], sig[MLS_SIG_LEN];
  randombytes_buf(ikm, sizeof ikm);
  ASSERT_EQ(mls_kem_derive_keypair(ikm, sizeof ikm, d.init_priv, init_pub), 0);
  randombytes_buf(ikm, sizeof ikm);
  ASSERT_EQ(mls_kem_derive_keypair(ikm, sizeof ikm, d.leaf_priv, leaf_pub), 0);
  mls_writer w;
  mls_writer_init(&w);
  mls_put_message_header(&w, MLS_WIRE_KEY_PACKAGE);
  size_t kp_start = w.len;
  mls_put_u16(&w, 1);
  mls_put_u16(&w, s->id);
  mls_put_opaque(&w, init_pub, sizeof init_pub);
  size_t leaf_start = w.len;
  mls_put_opaque(&w, leaf_pub, sizeof leaf_pub);
  mls_put_opaque(&w, d.pk, sizeof d.pk);
  mls_put_u16(&w, spec.credential_type);
  if (spec.credential_type == MLS_CREDENTIAL_X509) {
    mls_put_varint(&w, 2);  // one certificate of one byte
    mls_put_opaque(&w, reinterpret_cast<const uint8_t*>("c"), 1);
  } else {
    mls_put_opaque(&w, reinterpret_cast<const uint8_t*>("dev"), 3);
  }
  PutList(&w, {1});
  PutList(&w, {1, 3});
  PutList(&w, spec.extensions);
  PutList(&w, {});
  PutList(&w, spec.credentials);
  mls_put_u8(&w, MLS_LEAF_SOURCE_KEY_PACKAGE);
  mls_put_u64(&w, spec.not_before);
  mls_put_u64(&w, spec.not_after);
  mls_put_varint(&w, 3 * spec.leaf_extensions.size());
  for (uint16_t type : spec.leaf_extensions) {
    mls_put_u16(&w, type);
    mls_put_varint(&w, 0);
  }
  ASSERT_EQ(mls_sign_with_label(d.sk, "LeafNodeTBS", w.data + leaf_start, w.len - leaf_start,
                                sig), 0);
  mls_put_opaque(&w, sig, sizeof sig);
  mls_put_varint(&w, 0);  // no key package extensions
  ASSERT_EQ(mls_sign_with_label(d.sk, "KeyPackageTBS", w.data + kp_start, w.len - kp_start, sig),
            0);
  mls_put_opaque(&w, sig, sizeof sig);
  d.key_package = Take(&w);
  ASSERT_FALSE(d.key_package.empty());
}

// A device's key package, read (slices of d.key_package).
mls_key_package KeyPackageOf(const Device& d) {
  mls_reader r;
  mls_reader_init(&r, d.key_package.data() + 4, d.key_package.size() - 4);  // after the header
  mls_key_package kp;
  EXPECT_EQ(mls_read_key_package(&r, &kp), 0);
  return kp;
}

Bytes LeafOf(const Device& d) {
  mls_key_package kp = KeyPackageOf(d);
  return Bytes(kp.leaf_node.whole.p, kp.leaf_node.whole.p + kp.leaf_node.whole.n);
}

// A member is added only with a leaf that fits the group: credential types both ways, its own
// extensions listed in its capabilities (defaults aside). Each case changes one thing of a
// leaf the group takes.
TEST(MlsMember, AddsOnlyLeavesThatFitTheGroup) {
  const mls_suite* s = mls_suite_find(1);
  Device alice(s, "alice"), bob(s, "bob");
  Create(alice, s, 10);
  Join(bob, MakeCommit(alice, {&bob}, {}).welcome);
  const struct {
    const char* what;
    LeafSpec spec;
    bool taken;
  } cases[] = {
      {"a leaf like ours", {}, true},
      {"a credential type the members do not accept",
       Accepting(MLS_CREDENTIAL_X509, {MLS_CREDENTIAL_BASIC, MLS_CREDENTIAL_X509}), false},
      {"not accepting the members' credential type",
       Accepting(MLS_CREDENTIAL_BASIC, {MLS_CREDENTIAL_X509}), false},
      {"an extension its capabilities leave out", WithExtensions({}, {0xff00}), false},
      {"an extension its capabilities list", WithExtensions({0xff00}, {0xff00}), true},
      {"a default extension, never listed", WithExtensions({}, {0x0001}), true},
  };
  for (const auto& c : cases) {
    Device carol(s, "carol");
    MakeKeyPackage(carol, s, c.spec);
    mls_bytes kp = {carol.key_package.data(), carol.key_package.size()};
    mls_writer commit, welcome;
    mls_writer_init(&commit);
    mls_writer_init(&welcome);
    uint64_t epoch = alice.st.epoch;
    EXPECT_EQ(mls_state_make_commit(&alice.st, &kp, 1, nullptr, 0, &commit, &welcome) == 0,
              c.taken) << c.what;
    Bytes made = Take(&commit);
    mls_writer_free(&welcome);
    if (!c.taken) {
      EXPECT_EQ(alice.st.epoch, epoch) << c.what;
      continue;
    }
    // Bob takes the commit too, then the member leaves again.
    ASSERT_EQ(mls_state_commit(&bob.st, made.data(), made.size()), 0) << c.what;
    Commit remove = MakeCommit(alice, {}, {2});
    ASSERT_EQ(mls_state_commit(&bob.st, remove.commit.data(), remove.commit.size()), 0);
  }
}

// Group context extensions against one leaf: required capabilities and non-default extensions
// must be listed in its capabilities; external senders are not taken in by this engine.
TEST(MlsMember, LeavesMustSupportTheGroupContext) {
  const mls_suite* s = mls_suite_find(1);
  Device plain(s, "plain"), listing(s, "listing");
  MakeKeyPackage(listing, s, WithExtensions({0xff00}, {}));
  mls_ratchet_tree empty{};
  auto fits = [&](const Device& d, const Bytes& extensions) {
    mls_key_package kp = KeyPackageOf(d);
    return mls_leaf_fits_group(&kp.leaf_node, UINT32_MAX, &empty,
                               {extensions.data(), extensions.size()}) == 0;
  };
  // required_capabilities: extension types, proposal types, credential types.
  auto required = [](std::vector<uint16_t> ext, std::vector<uint16_t> props,
                     std::vector<uint16_t> creds) {
    mls_writer data, items;
    mls_writer_init(&data);
    mls_writer_init(&items);
    PutList(&data, ext);
    PutList(&data, props);
    PutList(&data, creds);
    mls_put_u16(&items, MLS_EXTENSION_REQUIRED_CAPABILITIES);
    mls_put_opaque(&items, data.data, data.len);
    mls_writer_free(&data);
    return Take(&items);
  };
  const Bytes kOtherExtension = {0xff, 0x00, 0x00};  // type 0xff00, no data
  const struct {
    const char* what;
    Bytes extensions;
    bool plain_fits, listing_fits;
  } cases[] = {
      {"no extensions", {}, true, true},
      {"a required default extension", required({0x0002}, {}, {}), true, true},
      {"a required extension", required({0xff00}, {}, {}), false, true},
      {"a required proposal type", required({}, {0x0009}, {}), false, false},
      {"a required default proposal type", required({}, {0x0007}, {}), true, true},
      {"a required credential type listed", required({}, {}, {MLS_CREDENTIAL_BASIC}), true,
       true},
      {"a required credential type not listed", required({}, {}, {MLS_CREDENTIAL_X509}), false,
       false},
      {"a non-default group extension", kOtherExtension, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fits(plain, c.extensions), c.plain_fits) << c.what;
    EXPECT_EQ(fits(listing, c.extensions), c.listing_fits) << c.what;
    EXPECT_EQ(mls_group_extensions_supported({c.extensions.data(), c.extensions.size()}), 0)
        << c.what;
  }
  const Bytes kExternalSenders = {0x00, 0x05, 0x00};  // the list of external senders, empty
  EXPECT_NE(mls_group_extensions_supported({kExternalSenders.data(), kExternalSenders.size()}), 0);
  Bytes malformed = required({0xff00}, {}, {});
  malformed.pop_back();
  malformed[2]--;  // the extension's length still matches, its content does not
  EXPECT_NE(mls_group_extensions_supported({malformed.data(), malformed.size()}), 0);
}

// A whole tree fits the group when every member accepts the credential types the others use
// (a joiner's check, and that of a group context change); a member need not list its own type
// when nobody else uses it.
TEST(MlsMember, TreesFitWhenMembersAcceptEachOthersCredentials) {
  const mls_suite* s = mls_suite_find(1);
  const std::vector<uint16_t> kBoth = {MLS_CREDENTIAL_BASIC, MLS_CREDENTIAL_X509};
  const struct {
    const char* what;
    std::vector<LeafSpec> members;
    bool fits;
  } cases[] = {
      {"basic members", {LeafSpec(), LeafSpec()}, true},
      {"mixed types, all accepting both",
       {Accepting(MLS_CREDENTIAL_BASIC, kBoth), Accepting(MLS_CREDENTIAL_X509, kBoth)}, true},
      {"an x509 member the basic one does not accept",
       {LeafSpec(), Accepting(MLS_CREDENTIAL_X509, kBoth)}, false},
      {"the only x509 member not listing its own type",
       {Accepting(MLS_CREDENTIAL_BASIC, kBoth), Accepting(MLS_CREDENTIAL_X509,
                                                          {MLS_CREDENTIAL_BASIC})},
       true},
      {"an extension one member does not list", {WithExtensions({}, {0xff00}), LeafSpec()},
       false},
  };
  for (const auto& c : cases) {
    mls_ratchet_tree t{};
    t.suite = s;
    for (const LeafSpec& spec : c.members) {
      Device d(s, "m");
      MakeKeyPackage(d, s, spec);
      Bytes leaf = LeafOf(d);
      uint32_t index;
      ASSERT_EQ(mls_tree_add(&t, leaf.data(), leaf.size(), &index), 0) << c.what;
    }
    EXPECT_EQ(mls_tree_fits_group(&t, {nullptr, 0}) == 0, c.fits) << c.what;
    mls_tree_free(&t);
  }
}

// A leaf that replaces a member's (an update, a commit's new leaf) is compared with the other
// members when its credential type or accepted types change, and must fit the group context
// either way.
TEST(MlsMember, ReplacingLeavesAreCheckedAgainstTheOthers) {
  const mls_suite* s = mls_suite_find(1);
  const std::vector<uint16_t> kBoth = {MLS_CREDENTIAL_BASIC, MLS_CREDENTIAL_X509};
  mls_ratchet_tree t{};
  t.suite = s;
  for (int i = 0; i < 2; i++) {
    Device d(s, "m");
    Bytes leaf = LeafOf(d);
    uint32_t index;
    ASSERT_EQ(mls_tree_add(&t, leaf.data(), leaf.size(), &index), 0);
  }
  const struct {
    const char* what;
    LeafSpec spec;
    bool fits;
  } cases[] = {
      {"the same credentials", LeafSpec(), true},
      {"accepting more types", Accepting(MLS_CREDENTIAL_BASIC, kBoth), true},
      {"a type the other member does not accept", Accepting(MLS_CREDENTIAL_X509, kBoth), false},
      {"no longer accepting the other's type",
       Accepting(MLS_CREDENTIAL_BASIC, {MLS_CREDENTIAL_X509}), false},
      {"an extension it does not list", WithExtensions({}, {0xff00}), false},
  };
  for (const auto& c : cases) {
    Device d(s, "m");
    MakeKeyPackage(d, s, c.spec);
    mls_key_package kp = KeyPackageOf(d);
    EXPECT_EQ(mls_leaf_fits_group(&kp.leaf_node, 1, &t, {nullptr, 0}) == 0, c.fits) << c.what;
  }
  mls_tree_free(&t);
}

// An Update proposal from a member: its current leaf with the update source and the given
// encryption key, signed for the group and its leaf, as a PublicMessage of the current epoch.
Bytes UpdateProposal(const Device& d, const uint8_t key[MLS_KEM_NPK]) {
  const mls_leaf_node& old = d.st.tree.nodes[mls_leaf_to_node(d.st.leaf)].leaf;
  mls_writer content;
  mls_writer_init(&content);
  mls_put_u16(&content, MLS_PROPOSAL_UPDATE);
  size_t leaf_start = content.len;
  mls_put_opaque(&content, key, MLS_KEM_NPK);
  mls_put_opaque(&content, old.signature_key.p, old.signature_key.n);
  mls_put_u16(&content, old.credential_type);
  mls_put_opaque(&content, old.credential.p, old.credential.n);
  mls_put_bytes(&content, old.capabilities.p, old.capabilities.n);
  mls_put_u8(&content, MLS_LEAF_SOURCE_UPDATE);
  mls_put_opaque(&content, old.extensions.p, old.extensions.n);
  mls_writer tbs;
  mls_writer_init(&tbs);
  mls_put_bytes(&tbs, content.data + leaf_start, content.len - leaf_start);
  mls_put_opaque(&tbs, d.st.group_id, d.st.group_id_len);
  mls_put_u32(&tbs, d.st.leaf);
  uint8_t sig[MLS_SIG_LEN];
  EXPECT_EQ(mls_sign_with_label(d.sk, "LeafNodeTBS", tbs.data, tbs.len, sig), 0);
  mls_writer_free(&tbs);
  mls_put_opaque(&content, sig, sizeof sig);
  mls_writer context, out;
  mls_writer_init(&context);
  mls_writer_init(&out);
  EXPECT_EQ(mls_state_group_context(&d.st, &context), 0);
  mls_framed_content fc = {{d.st.group_id, d.st.group_id_len}, d.st.epoch, MLS_SENDER_MEMBER,
                           d.st.leaf, {nullptr, 0}, MLS_CONTENT_PROPOSAL,
                           {content.data, content.len}};
  EXPECT_EQ(mls_write_public_message(&out, &fc, d.sk, context.data, context.len, nullptr,
                                     d.st.secrets.membership_key), 0);
  mls_writer_free(&context);
  mls_writer_free(&content);
  return Take(&out);
}

// An Update must bring its leaf a new encryption key: a commit naming one that keeps the old key
// is refused while the tree takes its proposals, and the tree is left as it was.
TEST(MlsMember, UpdatesMustBringANewKey) {
  const mls_suite* s = mls_suite_find(1);
  Device alice(s, "alice"), bob(s, "bob");
  Create(alice, s, 13);
  Join(bob, MakeCommit(alice, {&bob}, {}).welcome);
  const mls_tree_node& bob_leaf = bob.st.tree.nodes[mls_leaf_to_node(bob.st.leaf)];
  uint8_t same_key[MLS_KEM_NPK], new_key[MLS_KEM_NPK], priv[MLS_KEM_NSK], ikm[MLS_NH] = {9};
  memcpy(same_key, bob_leaf.encryption_key.p, MLS_KEM_NPK);
  ASSERT_EQ(mls_kem_derive_keypair(ikm, sizeof ikm, priv, new_key), 0);
  for (auto [key, taken] : {std::pair{same_key, false}, std::pair{new_key, true}}) {
    Bytes proposal = UpdateProposal(bob, key);
    ASSERT_EQ(mls_state_proposal(&alice.st, proposal.data(), proposal.size()), 0);
    // A commit by reference to it, without its path: only the proposals' part is taken here.
    mls_writer proposals;
    mls_writer_init(&proposals);
    size_t items = mls_begin_vector(&proposals);
    mls_put_u8(&proposals, 2);  // by reference
    mls_put_opaque(&proposals, alice.st.pending[alice.st.n_pending - 1].ref, MLS_NH);
    mls_end_vector(&proposals, items);
    mls_commit draft{};
    draft.has_path = 1;
    mls_reader r;
    mls_reader_init(&r, proposals.data, proposals.len);
    mls_get_opaque(&r, &draft.proposals.p, &draft.proposals.n);
    Bytes before = Save(alice);
    ASSERT_EQ(mls_tree_begin(&alice.st.tree), 0);
    mls_commit_effects fx;
    EXPECT_EQ(mls_state_provisional_tree(&alice.st, &draft, alice.st.leaf, &fx) == 0, taken);
    mls_commit_effects_free(&fx);
    mls_tree_undo(&alice.st.tree);
    EXPECT_EQ(Save(alice), before);
    mls_writer_free(&proposals);
  }
}

// A Welcome into a group whose context names external senders is refused: proposals from
// outside the group would be lost on this member.
TEST(MlsMember, RefusesToJoinAGroupWithExternalSenders) {
  const mls_suite* s = mls_suite_find(1);
  Device alice(s, "alice"), bob(s, "bob"), carol(s, "carol");
  Create(alice, s, 11);
  Join(bob, MakeCommit(alice, {&bob}, {}).welcome);
  // The creator's context gains the extension as a group context extensions commit would give
  // it (this engine makes no such commits itself).
  static const uint8_t kExternalSenders[] = {0x00, 0x05, 0x00};
  free(alice.st.extensions);
  alice.st.extensions = static_cast<uint8_t*>(malloc(sizeof kExternalSenders));
  memcpy(alice.st.extensions, kExternalSenders, sizeof kExternalSenders);
  alice.st.extensions_len = sizeof kExternalSenders;
  Commit add = MakeCommit(alice, {&carol}, {});
  ASSERT_FALSE(add.welcome.empty());
  mls_state st;
  EXPECT_NE(mls_state_join(&st, carol.sk, add.welcome.data(), add.welcome.size(),
                           carol.key_package.data(), carol.key_package.size(), carol.init_priv,
                           carol.leaf_priv, nullptr, 0, nullptr, 0), 0);
}

// A joiner that knows the time refuses a tree holding a key-package leaf outside its lifetime.
TEST(MlsMember, JoinChecksTheLifetimesOfTheTreesLeaves) {
  const mls_suite* s = mls_suite_find(1);
  Device alice(s, "alice"), bob(s, "bob");
  MakeKeyPackage(bob, s, Living(1000, 2000));
  Create(alice, s, 12);
  Join(bob, MakeCommit(alice, {&bob}, {}).welcome);  // bob's leaf keeps its lifetime
  for (auto [now, ok] : {std::pair{uint64_t{0}, true}, std::pair{uint64_t{1500}, true},
                         std::pair{uint64_t{999}, false}, std::pair{uint64_t{2001}, false}}) {
    Device carol(s, "carol");
    Commit add = MakeCommit(alice, {&carol}, {});
    mls_state st;
    int rc = mls_state_join_at(&st, now, carol.sk, add.welcome.data(), add.welcome.size(),
                               carol.key_package.data(), carol.key_package.size(),
                               carol.init_priv, carol.leaf_priv, nullptr, 0, nullptr, 0);
    EXPECT_EQ(rc == 0, ok) << now;
    if (rc == 0) {
      EXPECT_EQ(st.now, now);
      mls_state_free(&st);
    }
    Commit remove = MakeCommit(alice, {}, {2});
    ASSERT_EQ(mls_state_commit(&bob.st, add.commit.data(), add.commit.size()), 0);
    ASSERT_EQ(mls_state_commit(&bob.st, remove.commit.data(), remove.commit.size()), 0);
  }
}

}  // namespace
}  // namespace ostrel::mls_test
