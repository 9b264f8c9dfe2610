// The RFC 9420 engine joining a group and following it: a Welcome (with its ratchet tree), then
// proposals and commits. The input is read with the engine's own codec, in one of two modes:
//  0  as received: the joiner's key package and private keys, external PSKs, the Welcome, the
//     ratchet tree given apart (empty: none), then messages as they came (the working group's
//     passive-client vectors give these seeds);
//  1  signed here: a member's welcome fields and signing key, the joiner's key package and keys,
//     and a ratchet tree, which this harness hashes, signs and seals into a Welcome, so that any
//     tree reaches the joiner's checks; then messages as they came, or commits whose content
//     this harness frames and signs as the same member, so that any commit reaches the checks
//     behind the signature and membership tag.
// What joins or commits successfully must leave a tree that reads back as it encodes.
#include <cstdint>
#include <vector>

#include "fuzz/check.h"
#include "mls/forged_welcome.h"

extern "C" {
#include "rfc/framing.h"
#include "rfc/persist.h"
}

namespace {

using Bytes = std::vector<uint8_t>;

Bytes opaque(mls_reader* r) {
  const uint8_t* p = nullptr;
  size_t n = 0;
  mls_get_opaque(r, &p, &n);
  return r->failed ? Bytes{} : Bytes(p, p + n);
}

// The tree encodes as a tree this engine reads back, and a saved state loads.
void checkState(const mls_state& st) {
  mls_writer w;
  mls_writer_init(&w);
  mls_tree_write(&st.tree, &w);
  mls_ratchet_tree back;
  FUZZ_CHECK(!w.failed && mls_tree_load(&back, st.suite, w.data, w.len) == 0);
  mls_tree_free(&back);
  mls_writer_free(&w);
  mls_writer_init(&w);
  FUZZ_CHECK(mls_state_save(&st, &w) == 0);
  mls_state loaded;
  FUZZ_CHECK(mls_state_load(&loaded, w.data, w.len, nullptr) == 0);
  mls_state_free(&loaded);
  mls_writer_free(&w);
}

// A commit from `signer` whose content is `commit`, framed, signed and tagged for the state's
// current epoch.
Bytes signedCommit(const mls_state& st, const ostrel::mls_test::WelcomeFields& f,
                   const Bytes& commit, const Bytes& confirmation_tag) {
  Bytes out;
  if (confirmation_tag.size() != MLS_NH) return out;
  mls_framed_content fc = {{st.group_id, st.group_id_len}, st.epoch, MLS_SENDER_MEMBER,
                           f.signer, {nullptr, 0}, MLS_CONTENT_COMMIT,
                           {commit.data(), commit.size()}};
  mls_writer context, msg;
  mls_writer_init(&context);
  mls_writer_init(&msg);
  if (mls_state_group_context(&st, &context) == 0 &&
      mls_write_public_message(&msg, &fc, f.signer_sk.data(), context.data, context.len,
                               confirmation_tag.data(), st.secrets.membership_key) == 0) {
    out.assign(msg.data, msg.data + msg.len);
  }
  mls_writer_free(&context);
  mls_writer_free(&msg);
  return out;
}

// The tree's hash as the engine computes it, or zeros for a tree it refuses.
void treeHash(const mls_suite* s, const Bytes& tree, uint8_t out[MLS_NH]) {
  memset(out, 0, MLS_NH);
  mls_ratchet_tree t;
  if (mls_tree_load(&t, s, tree.data(), tree.size()) != 0) return;
  if (mls_tree_hash(&t, mls_tree_root(t.n_leaves), out) != 0) memset(out, 0, MLS_NH);
  mls_tree_free(&t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (sodium_init() < 0) return 0;
  mls_reader r;
  mls_reader_init(&r, data, size);
  const uint8_t mode = mls_get_u8(&r);
  ostrel::mls_test::WelcomeFields f{};
  Bytes welcome, tree, key_package, init_priv, leaf_priv;
  std::vector<Bytes> psk_store;
  std::vector<mls_external_psk> psks;
  if (mode == 0) {
    key_package = opaque(&r);
    init_priv = opaque(&r);
    leaf_priv = opaque(&r);
    mls_reader items;
    mls_get_vector(&r, &items);
    while (items.len > 0 && !items.failed) {
      psk_store.push_back(opaque(&items));
      psk_store.push_back(opaque(&items));
    }
    for (size_t i = 0; i + 1 < psk_store.size(); i += 2) {
      psks.push_back({psk_store[i].data(), psk_store[i].size(), psk_store[i + 1].data(),
                      psk_store[i + 1].size()});
    }
    welcome = opaque(&r);
    tree = opaque(&r);
  } else if (mode == 1) {
    f.signer_sk = opaque(&r);
    f.signer = mls_get_u32(&r);
    f.group_id = opaque(&r);
    f.epoch = mls_get_u64(&r);
    f.confirmed_transcript_hash = opaque(&r);
    f.extensions = opaque(&r);
    f.joiner_secret = opaque(&r);
    f.suite = mls_suite_find(1);
    key_package = opaque(&r);
    init_priv = opaque(&r);
    leaf_priv = opaque(&r);
    tree = opaque(&r);
    uint8_t hash[MLS_NH];
    treeHash(f.suite, tree, hash);
    welcome = ostrel::mls_test::SealWelcome(f, key_package, tree, hash);
  } else {
    return 0;
  }
  if (r.failed || init_priv.size() != MLS_KEM_NSK || leaf_priv.size() != MLS_KEM_NSK) return 0;
  mls_state st;
  const bool apart = mode == 0 && !tree.empty();
  if (mls_state_join(&st, nullptr, welcome.data(), welcome.size(), key_package.data(),
                     key_package.size(), init_priv.data(), leaf_priv.data(),
                     apart ? tree.data() : nullptr, apart ? tree.size() : 0, psks.data(),
                     psks.size()) != 0) {
    return 0;
  }
  checkState(st);
  while (r.len > 0 && !r.failed) {
    const uint8_t kind = mls_get_u8(&r);
    Bytes msg = opaque(&r);
    if (kind == 2) msg = mode == 1 ? signedCommit(st, f, msg, opaque(&r)) : Bytes{};
    if (r.failed) break;
    int rc = kind == 0 ? mls_state_proposal(&st, msg.data(), msg.size())
                       : mls_state_commit(&st, msg.data(), msg.size());
    if (rc == 0) checkState(st);
  }
  mls_state_free(&st);
  return 0;
}
