/*
 * Acts for one group member: makes its key packages, founds a group of one, commits adds and
 * removes, and encrypts and decrypts application messages. These calls share an mls_state holding
 * the tree, the private keys and the current epoch's secrets. A commit is built against the
 * current epoch, then moves the state to the next one, and only afterwards are the messages for
 * the others written. Encryption and decryption work in the current epoch alone, and like commits
 * they are refused once the member has been removed.
 */
#include "member.h"

#include <stdlib.h>
#include <string.h>

#include <sodium.h>

#include "framing.h"
#include "structs.h"
#include "treekem.h"
#include "treemath.h"
#include "welcome.h"

enum { kExtensionRatchetTree = 0x0002 };

// The capabilities of our leaves: MLS 1.0, the suites spoken here, basic credentials.
static void put_capabilities(mls_writer* w) {
  // The varints are lengths in bytes, not counts: 2 covers one version, 4 covers two suites, and
  // the last 2 covers one credential type. Listing a third suite means writing 6.
  mls_put_varint(w, 2);
  mls_put_u16(w, 1);  // mls10
  mls_put_varint(w, 4);
  mls_put_u16(w, 1);
  mls_put_u16(w, 3);
  mls_put_varint(w, 0);  // extensions beyond the defaults
  mls_put_varint(w, 0);  // proposals beyond the defaults
  mls_put_varint(w, 2);
  mls_put_u16(w, MLS_CREDENTIAL_BASIC);
}

// A key-package leaf node: a new encryption key pair, the basic credential, signed.
static int write_leaf(mls_writer* w, const uint8_t sk[MLS_SIG_NSK], const uint8_t* identity,
                      size_t identity_len, uint64_t not_before, uint64_t not_after,
                      uint8_t leaf_priv[MLS_KEM_NSK]) {
  // leaf_priv receives the private key that matches the leaf, and wiping it is the caller's job.
  uint8_t ikm[MLS_NH], pub[MLS_KEM_NPK];
  randombytes_buf(ikm, sizeof ikm);
  int rc = mls_kem_derive_keypair(ikm, sizeof ikm, leaf_priv, pub);
  sodium_memzero(ikm, sizeof ikm);
  // The leaf may follow other data in the writer, as it does inside a key package, so the signed
  // span starts here and not at zero. An offset stays valid if the buffer moves as it grows.
  size_t start = w->len;
  mls_put_opaque(w, pub, sizeof pub);
  mls_put_opaque(w, sk + 32, MLS_SIG_NPK);  // libsodium keeps the public key after the seed
  mls_put_u16(w, MLS_CREDENTIAL_BASIC);
  mls_put_opaque(w, identity, identity_len);
  put_capabilities(w);
  mls_put_u8(w, MLS_LEAF_SOURCE_KEY_PACKAGE);
  mls_put_u64(w, not_before);
  mls_put_u64(w, not_after);
  mls_put_varint(w, 0);  // no extensions
  uint8_t sig[MLS_SIG_LEN];
  if (rc == 0) {
    // A leaf from a key package is signed without a group id or leaf index, so it can be made
    // before any group is known.
    rc = w->failed ? -1
                   : mls_sign_with_label(sk, "LeafNodeTBS", w->data + start, w->len - start, sig);
  }
  if (rc == 0) mls_put_opaque(w, sig, sizeof sig);
  return rc == 0 && !w->failed ? 0 : -1;
}

int mls_make_key_package(mls_writer* out, const mls_suite* s, const uint8_t sk[MLS_SIG_NSK],
                         const uint8_t* identity, size_t identity_len, uint64_t not_before,
                         uint64_t not_after, uint8_t init_priv[MLS_KEM_NSK],
                         uint8_t leaf_priv[MLS_KEM_NSK]) {
  // Makes two separate key pairs: the init key, to which a Welcome is encrypted, and the leaf key,
  // which serves in the tree. The caller must keep both private keys until it joins.
  uint8_t ikm[MLS_NH], init_pub[MLS_KEM_NPK], sig[MLS_SIG_LEN];
  randombytes_buf(ikm, sizeof ikm);
  int rc = mls_kem_derive_keypair(ikm, sizeof ikm, init_priv, init_pub);
  sodium_memzero(ikm, sizeof ikm);
  mls_put_message_header(out, MLS_WIRE_KEY_PACKAGE);
  // The message header lies before this point, outside the signature. The version written next is
  // the KeyPackage's own and is covered.
  size_t start = out->len;
  mls_put_u16(out, 1);
  mls_put_u16(out, s->id);
  mls_put_opaque(out, init_pub, sizeof init_pub);
  // The leaf comes complete with its own signature, since the outer signature covers those bytes
  // too.
  if (rc == 0) rc = write_leaf(out, sk, identity, identity_len, not_before, not_after, leaf_priv);
  mls_put_varint(out, 0);  // no extensions
  if (rc == 0) {
    rc = out->failed ? -1
                     : mls_sign_with_label(sk, "KeyPackageTBS", out->data + start,
                                           out->len - start, sig);
  }
  if (rc == 0) mls_put_opaque(out, sig, sizeof sig);
  return rc == 0 && !out->failed ? 0 : -1;
}

int mls_state_create(mls_state* st, const mls_suite* s, const uint8_t* group_id,
                     size_t group_id_len, const uint8_t sk[MLS_SIG_NSK], const uint8_t* identity,
                     size_t identity_len) {
  // Zeroing first lets mls_state_free run on a half-built state. It also leaves st->leaf at 0, the
  // index that the first leaf added to an empty tree takes.
  memset(st, 0, sizeof *st);
  st->suite = s;
  st->tree.suite = s;
  memcpy(st->sig_sk, sk, MLS_SIG_NSK);
  // malloc(0) may return NULL, which would look like running out of memory, so at least one byte
  // is requested. The extensions below get a byte for the same reason, with their length left at
  // 0.
  st->group_id = malloc(group_id_len == 0 ? 1 : group_id_len);
  st->extensions = malloc(1);
  if (st->group_id == NULL || st->extensions == NULL) {
    mls_state_free(st);
    return -1;
  }
  memcpy(st->group_id, group_id, group_id_len);
  st->group_id_len = group_id_len;
  uint8_t leaf_priv[MLS_KEM_NSK], init_secret[MLS_NH], hash[MLS_NH];
  static const uint8_t kZero[MLS_NH] = {0};
  mls_writer leaf, context;
  mls_writer_init(&leaf);
  mls_writer_init(&context);
  uint32_t index;
  int rc = write_leaf(&leaf, sk, identity, identity_len, 0, UINT64_MAX, leaf_priv);
  if (rc == 0) rc = mls_tree_add(&st->tree, leaf.data, leaf.len, &index);
  if (rc == 0) rc = mls_tree_keys_set(&st->keys, mls_leaf_to_node(index), leaf_priv);
  if (rc == 0) rc = mls_tree_hash(&st->tree, mls_tree_root(st->tree.n_leaves), hash);
  // Epoch 0: a random init secret, an empty transcript; nobody else ever holds these secrets.
  randombytes_buf(init_secret, sizeof init_secret);
  // No commit leads into epoch 0, so zeros stand for both the commit secret and the PSK secret;
  // the random init secret supplies the entropy.
  if (rc == 0) {
    mls_state_put_context(st, &context, 0, hash, NULL, 0, NULL, 0);
    rc = context.failed ? -1
                        : mls_key_schedule(init_secret, kZero, kZero, context.data, context.len,
                                           &st->secrets);
  }
  if (rc == 0) rc = mls_state_begin_epoch(st);
  sodium_memzero(leaf_priv, sizeof leaf_priv);
  sodium_memzero(init_secret, sizeof init_secret);
  mls_writer_free(&leaf);
  mls_writer_free(&context);
  if (rc != 0) mls_state_free(st);
  return rc;
}

// The proposals of our commit, by value: adds then removes.
static int put_proposals(mls_writer* w, const mls_key_package* kps, size_t n_adds,
                         const uint32_t* removes, size_t n_removes) {
  size_t start = mls_begin_vector(w);
  // The adds must keep the order of kps, because write_welcome pairs kps[i] with the i-th added
  // leaf.
  for (size_t i = 0; i < n_adds; i++) {
    mls_put_u8(w, 1);  // by value
    mls_put_u16(w, MLS_PROPOSAL_ADD);
    mls_put_bytes(w, kps[i].whole.p, kps[i].whole.n);
  }
  for (size_t i = 0; i < n_removes; i++) {
    mls_put_u8(w, 1);
    mls_put_u16(w, MLS_PROPOSAL_REMOVE);
    mls_put_u32(w, removes[i]);
  }
  mls_end_vector(w, start);
  return w->failed ? -1 : 0;
}

// The path secret an added member needs: that of the lowest node of our path above its leaf.
static const uint8_t* path_secret_for(const mls_treekem_path* path, uint32_t leaf) {
  // The first match is the lowest one because the path runs from our leaf up to the root. In a
  // full four-leaf tree with us at leaf 0, the path is nodes 1 and 3: added leaf 1 (node 2) lies
  // under node 1 and gets path_secrets[0], while leaf 2 (node 4) lies only under node 3 and gets
  // path_secrets[1].
  for (size_t i = 0; i < path->n; i++) {
    if (mls_tree_in_subtree(path->nodes[i], mls_leaf_to_node(leaf))) return path->path_secrets[i];
  }
  return NULL;
}

// Runs after mls_state_enter_epoch: the context, tree, joiner secret and welcome secret read from
// st must already be those of the new epoch, the one the added members join.
static int write_welcome(mls_state* st, const mls_key_package* kps, const uint32_t* added,
                         size_t n_adds, const mls_treekem_path* path, const uint8_t tag[MLS_NH],
                         mls_writer* out) {
  mls_writer context, extensions, info;
  mls_writer_init(&context);
  mls_writer_init(&extensions);
  mls_writer_init(&info);
  mls_welcome_member* members = calloc(n_adds == 0 ? 1 : n_adds, sizeof *members);
  int rc = members == NULL ? -1 : mls_state_group_context(st, &context);
  mls_put_u16(&extensions, kExtensionRatchetTree);
  // The extension's data is itself a length-prefixed vector, so the tree is written between a
  // begin and an end that fills in its size.
  size_t data = mls_begin_vector(&extensions);
  mls_tree_write(&st->tree, &extensions);
  mls_end_vector(&extensions, data);
  if (rc == 0 && !extensions.failed) {
    rc = mls_write_group_info(&info, context.data, context.len, extensions.data, extensions.len,
                              tag, st->leaf, st->sig_sk);
  }
  for (size_t i = 0; i < n_adds && rc == 0; i++) {
    members[i].key_package = &kps[i];
    members[i].path_secret = path_secret_for(path, added[i]);
  }
  if (rc == 0) {
    rc = mls_write_welcome(out, st->suite, info.data, info.len, st->secrets.joiner_secret,
                           st->secrets.welcome_secret, members, n_adds);
  }
  free(members);
  mls_writer_free(&context);
  mls_writer_free(&extensions);
  mls_writer_free(&info);
  return rc;
}

// Proceeds in a fixed order: parse the key packages, apply the proposals and a fresh path to our
// tree, encrypt the path, sign under the old epoch, enter the new one, then write the commit and
// any Welcome.
int mls_state_make_commit(mls_state* st, const mls_bytes* key_packages, size_t n_adds,
                          const uint32_t* removes, size_t n_removes, mls_writer* commit_out,
                          mls_writer* welcome_out) {
  if (st->removed || n_adds > 256) return -1;
  mls_key_package* kps = calloc(n_adds == 0 ? 1 : n_adds, sizeof *kps);
  int rc = kps == NULL ? -1 : 0;
  for (size_t i = 0; i < n_adds && rc == 0; i++) {
    mls_reader r;
    uint16_t wire;
    mls_reader_init(&r, key_packages[i].p, key_packages[i].n);
    // Each key package must be a whole MLSMessage with nothing after it. The parsed entries refer
    // to the caller's bytes, which must stay in place until the Welcome is written.
    if (mls_read_message_header(&r, &wire) != 0 || wire != MLS_WIRE_KEY_PACKAGE ||
        mls_read_key_package(&r, &kps[i]) != 0 || !mls_reader_done(&r)) {
      rc = -1;
    }
  }
  mls_writer content, old_context;
  mls_writer_init(&content);
  mls_writer_init(&old_context);
  if (rc == 0) rc = put_proposals(&content, kps, n_adds, removes, n_removes);
  // The tree the proposals make, then our path over it, as one change of our tree that the
  // next epoch keeps (or a failure undoes).
  int began = rc == 0 && mls_tree_begin(&st->tree) == 0;
  if (!began) rc = -1;
  mls_commit draft;
  mls_commit_effects fx;
  memset(&fx, 0, sizeof fx);
  mls_writer_init(&fx.psk_ids);
  if (rc == 0) {
    // The draft has no path yet, as the path can only be made over the tree that the proposals
    // leave. Its proposals point into content's buffer, which later writes may move, so the draft
    // must not be used after this block.
    memset(&draft, 0, sizeof draft);
    draft.has_path = 1;  // our commits always carry one
    mls_reader r;
    mls_reader_init(&r, content.data, content.len);
    mls_get_opaque(&r, &draft.proposals.p, &draft.proposals.n);
    mls_commit_effects_free(&fx);
    rc = mls_state_provisional_tree(st, &draft, st->leaf, &fx);
    if (rc == 0 && fx.removed_us) rc = -1;  // a member leaves by someone else's commit
  }
  mls_treekem_path path;
  memset(&path, 0, sizeof path);
  uint8_t hash[MLS_NH], membership_key[MLS_NH], tag[MLS_NH], sig[MLS_SIG_LEN];
  // Preparing and encrypting the path are separate steps because encryption is bound to the new
  // tree hash, and that hash covers the public keys that the preparation puts in the tree.
  if (rc == 0) rc = mls_treekem_prepare(&st->tree, st->leaf, st->sig_sk, st->group_id,
                                        st->group_id_len, &path);
  if (rc == 0) rc = mls_tree_check_changed_keys(&st->tree);
  if (rc == 0) rc = mls_tree_hash(&st->tree, mls_tree_root(st->tree.n_leaves), hash);
  mls_writer provisional;
  mls_writer_init(&provisional);
  if (rc == 0) {
    // Epoch and tree hash are already the new ones, but the transcript hash is still the old: the
    // new one covers this commit, whose content isn't finished until the path is encrypted into
    // it.
    mls_state_put_context(st, &provisional, st->epoch + 1, hash, st->confirmed_transcript_hash,
                          st->transcript_len, fx.extensions.p, fx.extensions.n);
    mls_put_u8(&content, 1);  // the path is present
    rc = provisional.failed
             ? -1
             : mls_treekem_encrypt(&st->tree, &path, fx.added, fx.n_added, provisional.data,
                                   provisional.len, &content);
  }
  // Signed, and its membership tag made, under the epoch it is sent in.
  mls_framed_content fc = {{st->group_id, st->group_id_len}, st->epoch, MLS_SENDER_MEMBER,
                           st->leaf, {NULL, 0}, MLS_CONTENT_COMMIT, {content.data, content.len}};
  // Has to be captured before mls_state_enter_epoch moves st on; the membership key is copied
  // below for the same reason.
  if (rc == 0) rc = mls_state_group_context(st, &old_context);
  if (rc == 0) {
    rc = mls_sign_framed_content(st->sig_sk, MLS_WIRE_PUBLIC_MESSAGE, &fc, old_context.data,
                                 old_context.len, sig);
  }
  memcpy(membership_key, st->secrets.membership_key, MLS_NH);
  if (rc == 0) {
    mls_bytes sig_b = {sig, sizeof sig};
    // Fills tag with the confirmation tag, which both the commit and the Welcome need, so neither
    // can be written earlier.
    rc = mls_state_enter_epoch(st, MLS_WIRE_PUBLIC_MESSAGE, &fc, sig_b, &fx, path.commit_secret,
                               &path.keys, NULL, tag);
  } else if (began) {
    // Covers failures up to the signature; this branch isn't taken once mls_state_enter_epoch has
    // been called.
    mls_tree_undo(&st->tree);
  }
  if (rc == 0) {
    // Signs the same content again. The transcript already holds the first signature, so both must
    // be the same bytes; Ed25519 signing in libsodium is deterministic and gives that.
    rc = mls_write_public_message(commit_out, &fc, st->sig_sk, old_context.data, old_context.len,
                                  tag, membership_key);
  }
  // A commit that only removes members leaves welcome_out untouched.
  if (rc == 0 && n_adds > 0) {
    rc = write_welcome(st, kps, fx.added, n_adds, &path, tag, welcome_out);
  }
  sodium_memzero(membership_key, sizeof membership_key);
  mls_treekem_path_wipe(&path);
  mls_commit_effects_free(&fx);
  mls_writer_free(&content);
  mls_writer_free(&old_context);
  mls_writer_free(&provisional);
  free(kps);
  return rc;
}

// Each call uses up a key of our own ratchet in st->secret_tree, so going back to an earlier copy
// of the state would reuse keys. No padding is added, so the ciphertext's length follows that of
// the plaintext.
int mls_state_encrypt(mls_state* st, const uint8_t* aad, size_t aad_len, const uint8_t* pt,
                      size_t n, mls_writer* out) {
  if (st->removed) return -1;
  mls_writer context;
  mls_writer_init(&context);
  mls_framed_content fc = {{st->group_id, st->group_id_len}, st->epoch, MLS_SENDER_MEMBER,
                           st->leaf, {aad, aad_len}, MLS_CONTENT_APPLICATION, {pt, n}};
  int rc = mls_state_group_context(st, &context);
  if (rc == 0) {
    rc = mls_write_private_message(out, st->suite, &fc, st->sig_sk, context.data, context.len,
                                   NULL, &st->secret_tree, st->secrets.sender_data_secret, 0);
  }
  mls_writer_free(&context);
  return rc;
}

int mls_state_decrypt(mls_state* st, const uint8_t* msg, size_t len, uint32_t* sender,
                      mls_bytes* aad, mls_writer* out) {
  if (st->removed) return -1;
  mls_reader r;
  uint16_t wire;
  mls_private_message m;
  mls_reader_init(&r, msg, len);
  // The secret tree belongs to the current epoch, so messages from other epochs are refused before
  // any decryption. The group id lengths are compared before memcmp, which keeps it within both
  // buffers.
  if (mls_read_message_header(&r, &wire) != 0 || wire != MLS_WIRE_PRIVATE_MESSAGE ||
      mls_read_private_message(&r, &m) != 0 || !mls_reader_done(&r) ||
      m.content_type != MLS_CONTENT_APPLICATION || m.epoch != st->epoch ||
      m.group_id.n != st->group_id_len || memcmp(m.group_id.p, st->group_id, m.group_id.n) != 0) {
    return -1;
  }
  mls_private_content c;
  if (mls_open_private_message(st->suite, &m, &st->secret_tree, st->secrets.sender_data_secret,
                               &c) != 0) {
    return -1;
  }
  const mls_tree_node* node = &st->tree.nodes[mls_leaf_to_node(c.content.sender_index)];
  mls_writer context;
  mls_writer_init(&context);
  // A blank node has no signature key to verify against, so a message that names one as its sender
  // is refused.
  int rc = node->type == MLS_NODE_LEAF ? mls_state_group_context(st, &context) : -1;
  if (rc == 0) {
    rc = mls_verify_framed_content(node->leaf.signature_key.p, node->leaf.signature_key.n,
                                   MLS_WIRE_PRIVATE_MESSAGE, &c.content, context.data,
                                   context.len, c.signature);
  }
  // The sender index came out of the message itself, so it is reported only once the signature
  // under that leaf's key holds. The aad points into msg and lives only as long as it does; the
  // content is copied to out because its buffer is freed below.
  if (rc == 0) {
    *sender = c.content.sender_index;
    *aad = m.authenticated_data;
    mls_put_bytes(out, c.content.content.p, c.content.content.n);
    rc = out->failed ? -1 : 0;
  }
  mls_writer_free(&context);
  mls_private_content_free(&c);
  return rc;
}
