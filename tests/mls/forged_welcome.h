// Welcomes around ratchet trees of a test's choosing, as a hostile group member could send them:
// a group of three made by the RFC 9420 engine (its creator at leaf 0, the joiner at leaf 1, one
// more member at leaf 2, the creator's path over nodes 1 and 3), whose creator signs a GroupInfo
// for any tree, with that tree's hash, and seals it to the joiner. The tree's parents can be
// given any unmerged leaves, so that only the joiner's checks stand between such a tree and the
// joiner's resolutions and hashes.
#ifndef OSTREL_TESTS_MLS_FORGED_WELCOME_H_
#define OSTREL_TESTS_MLS_FORGED_WELCOME_H_

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <sodium.h>

extern "C" {
#include "rfc/codec.h"
#include "rfc/keyschedule.h"
#include "rfc/member.h"
#include "rfc/state.h"
#include "rfc/structs.h"
#include "rfc/tree.h"
#include "rfc/treemath.h"
#include "rfc/welcome.h"
}

namespace ostrel::mls_test {

// A parent's unmerged leaves, as a hostile tree gives them.
struct UnmergedList {
  uint32_t node;
  std::vector<uint32_t> leaves;
};

// What a group's member needs to welcome someone into its current epoch, and to sign for it.
struct WelcomeFields {
  const mls_suite* suite;
  std::vector<uint8_t> group_id;
  uint64_t epoch;
  std::vector<uint8_t> confirmed_transcript_hash;
  std::vector<uint8_t> extensions;  // the group context's Extension items
  std::vector<uint8_t> joiner_secret;
  uint32_t signer;                  // the signer's leaf
  std::vector<uint8_t> signer_sk;
};

// A Welcome (MLSMessage) sealed to the key package `joiner` (an MLSMessage) without a path
// secret, whose GroupInfo carries `tree` (encoded) in its ratchet_tree extension and names
// `tree_hash`, signed with the fields' key; empty when it cannot be made.
inline std::vector<uint8_t> SealWelcome(const WelcomeFields& f, const std::vector<uint8_t>& joiner,
                                        const std::vector<uint8_t>& tree,
                                        const uint8_t tree_hash[MLS_NH]) {
  std::vector<uint8_t> out;
  if (f.joiner_secret.size() != MLS_NH || f.signer_sk.size() != MLS_SIG_NSK ||
      f.confirmed_transcript_hash.size() != MLS_NH) {
    return out;
  }
  mls_writer context, extensions, info, welcome;
  mls_writer_init(&context);
  mls_writer_init(&extensions);
  mls_writer_init(&info);
  mls_writer_init(&welcome);
  mls_group_context gc = {f.suite->id, f.group_id.data(), f.group_id.size(), f.epoch, tree_hash,
                          MLS_NH, f.confirmed_transcript_hash.data(), MLS_NH,
                          f.extensions.data(), f.extensions.size()};
  mls_put_group_context(&context, &gc);
  mls_put_u16(&extensions, 0x0002);  // ratchet_tree
  mls_put_opaque(&extensions, tree.data(), tree.size());
  uint8_t psk[MLS_NH], tag[MLS_NH];
  mls_epoch_secrets epoch;
  memset(&epoch, 0, sizeof epoch);
  bool ok = !context.failed && !extensions.failed && mls_psk_secret(nullptr, 0, psk) == 0 &&
            mls_key_schedule_joined(f.joiner_secret.data(), psk, context.data, context.len,
                                    &epoch) == 0;
  if (ok) {
    mls_mac(epoch.confirmation_key, MLS_NH, f.confirmed_transcript_hash.data(), MLS_NH, tag);
    ok = mls_write_group_info(&info, context.data, context.len, extensions.data, extensions.len,
                              tag, f.signer, f.signer_sk.data()) == 0;
  }
  mls_reader r;
  uint16_t wire = 0;
  mls_key_package kp;
  mls_reader_init(&r, joiner.data(), joiner.size());
  ok = ok && mls_read_message_header(&r, &wire) == 0 && mls_read_key_package(&r, &kp) == 0;
  mls_welcome_member member{&kp, nullptr};
  if (ok && mls_write_welcome(&welcome, f.suite, info.data, info.len, f.joiner_secret.data(),
                              epoch.welcome_secret, &member, 1) == 0) {
    out.assign(welcome.data, welcome.data + welcome.len);
  }
  mls_epoch_secrets_wipe(&epoch);
  mls_writer_free(&context);
  mls_writer_free(&extensions);
  mls_writer_free(&info);
  mls_writer_free(&welcome);
  return out;
}

class ForgedGroup {
 public:
  // A group named group_id whose second member has the key package `joiner` (an MLSMessage).
  ForgedGroup(const std::string& group_id, const std::vector<uint8_t>& joiner) : joiner_(joiner) {
    const mls_suite* s = mls_suite_find(1);
    uint8_t pk[32], other_sk[MLS_SIG_NSK], init_priv[MLS_KEM_NSK], leaf_priv[MLS_KEM_NSK];
    crypto_sign_keypair(pk, sk_);
    crypto_sign_keypair(pk, other_sk);
    created_ = mls_state_create(&creator_, s, reinterpret_cast<const uint8_t*>(group_id.data()),
                                group_id.size(), sk_, pk, sizeof pk) == 0;
    ok_ = created_;
    mls_writer other, commit, welcome;
    mls_writer_init(&other);
    mls_writer_init(&commit);
    mls_writer_init(&welcome);
    ok_ = ok_ && mls_make_key_package(&other, s, other_sk, other_sk + 32, 32, 0, UINT64_MAX,
                                      init_priv, leaf_priv) == 0;
    mls_bytes kps[2] = {{joiner_.data(), joiner_.size()}, {other.data, other.len}};
    ok_ = ok_ && mls_state_make_commit(&creator_, kps, 2, nullptr, 0, &commit, &welcome) == 0;
    mls_writer_free(&other);
    mls_writer_free(&commit);
    mls_writer_free(&welcome);
  }
  ~ForgedGroup() {
    if (created_) mls_state_free(&creator_);
    sodium_memzero(sk_, sizeof sk_);
  }
  ForgedGroup(const ForgedGroup&) = delete;
  ForgedGroup& operator=(const ForgedGroup&) = delete;

  bool ok() const { return ok_; }

  // The creator's tree with the parents' unmerged leaves replaced as `lists` say, encoded, and
  // its tree hash, computed without any of the joiner's checks, as a hostile signer would.
  bool Tree(const std::vector<UnmergedList>& lists, std::vector<uint8_t>* encoded,
            uint8_t hash[MLS_NH]) const {
    mls_ratchet_tree t;
    if (!ok_ || mls_tree_copy(&t, &creator_.tree) != 0) return false;
    for (const auto& list : lists) {
      mls_tree_node& node = t.nodes[list.node];
      free(node.unmerged);
      node.unmerged = static_cast<uint32_t*>(malloc((list.leaves.size() + 1) * sizeof(uint32_t)));
      std::copy(list.leaves.begin(), list.leaves.end(), node.unmerged);
      node.n_unmerged = list.leaves.size();
    }
    for (uint32_t x = 0; x < mls_tree_width(t.n_leaves); x++) t.nodes[x].hash_ok = 0;
    mls_writer w;
    mls_writer_init(&w);
    mls_tree_write(&t, &w);
    bool ok = !w.failed && mls_tree_hash(&t, mls_tree_root(t.n_leaves), hash) == 0;
    if (ok) encoded->assign(w.data, w.data + w.len);
    mls_writer_free(&w);
    mls_tree_free(&t);
    return ok;
  }

  // A Welcome for the joiner (no path secret) whose GroupInfo carries `tree` (encoded) in its
  // ratchet_tree extension and names `tree_hash`, signed by the creator.
  std::vector<uint8_t> WelcomeAround(const std::vector<uint8_t>& tree,
                                     const uint8_t tree_hash[MLS_NH]) const {
    if (!ok_) return {};
    return SealWelcome(Fields(), joiner_, tree, tree_hash);
  }

  // What a Welcome of this group's epoch is made from.
  WelcomeFields Fields() const {
    const mls_state& c = creator_;
    return {c.suite, {c.group_id, c.group_id + c.group_id_len}, c.epoch,
            {c.confirmed_transcript_hash, c.confirmed_transcript_hash + c.transcript_len},
            {c.extensions, c.extensions + c.extensions_len},
            {c.secrets.joiner_secret, c.secrets.joiner_secret + MLS_NH}, c.leaf,
            {sk_, sk_ + MLS_SIG_NSK}};
  }

  // The creator, to go on committing.
  mls_state* creator() { return &creator_; }

 private:
  std::vector<uint8_t> joiner_;
  uint8_t sk_[MLS_SIG_NSK];
  mls_state creator_;
  bool created_ = false, ok_ = false;
};

// The hostile trees a joiner must refuse, each with what is wrong with it, over the forged
// group's tree (leaves 0 to 2 filled, leaf 3 blank; parents 1 and 3 set, 5 blank). The first
// entry is the tree as it is, which the joiner accepts. A parent hash leaves a parent's unmerged
// leaves out of the subtree on its other side only, so a parent listing leaves that are not its
// own still has a valid parent hash: its parent's check then resolves it.
struct HostileTree {
  const char* name;
  std::vector<UnmergedList> lists;
};

inline std::vector<HostileTree> HostileTrees() {
  return {
      {"as made", {}},
      {"a leaf listed twice", {{1, {1, 1}}}},
      {"a leaf listed twice, among others", {{3, {2, 1, 2}}, {1, {1}}}},
      {"a leaf outside the parent, listed far more often than the tree is wide",
       {{1, std::vector<uint32_t>(4096, 2)}}},
      {"a leaf outside the parent's subtree", {{1, {2}}}},
      {"the leaf count", {{3, {4}}}},
      {"2^30, whose node is far past the tree", {{1, {0x40000000u}}, {3, {0}}}},
      {"2^31 + 2^30, whose node is far past the tree", {{1, {0xc0000000u}}, {3, {0}}}},
      {"2^31 + 1, whose node is leaf 1's", {{1, {0x80000001u}}}},
      {"the largest index", {{3, {0xffffffffu}}}},
      {"not listed by the non-blank node between", {{3, {1}}}},
      {"a blank leaf", {{3, {3}}}},
  };
}

}  // namespace ostrel::mls_test

#endif  // OSTREL_TESTS_MLS_FORGED_WELCOME_H_
