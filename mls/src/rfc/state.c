/*
 * Keeps one member's copy of an MLS group in step with the rest: a Welcome builds the first state,
 * proposals are stored as they arrive, and a commit moves the state to the next epoch. Handshake
 * messages pass through receive, which authenticates them against the current GroupContext before
 * their content is used. A commit then opens a change on the state's ratchet tree, edits it in
 * place, and derives the new secrets in locals; the tree change is kept only after the
 * confirmation tag matches, and until then a failure undoes it. Join and commit both finish in
 * mls_state_begin_epoch, which relies on the epoch number, secrets and tree being set already.
 */
#include "state.h"

#include <stdlib.h>
#include <string.h>

#include <sodium.h>

#include "capabilities.h"
#include "framing.h"
#include "structs.h"
#include "treemath.h"
#include "welcome.h"

enum { kExtensionRatchetTree = 0x0002 };

// Allocates one byte for an empty input, so a NULL result means only that allocation failed.
// Callers depend on this, as a group may have zero bytes of extensions and that must not look like
// an error. The caller owns the copy.
static uint8_t* dup_bytes(const uint8_t* p, size_t n) {
  uint8_t* c = malloc(n == 0 ? 1 : n);
  if (c != NULL && n > 0) memcpy(c, p, n);
  return c;
}

// Epoch, tree hash, transcript and extensions are parameters rather than read from st, because a
// commit must encode contexts for an epoch the state has not entered yet. Nothing is returned: a
// write error stays in w->failed, which the caller must check before using the bytes.
void mls_state_put_context(const mls_state* st, mls_writer* w, uint64_t epoch,
                        const uint8_t tree_hash[MLS_NH], const uint8_t* cth, size_t cth_len,
                        const uint8_t* extensions, size_t extensions_len) {
  mls_group_context gc = {st->suite->id, st->group_id, st->group_id_len, epoch, tree_hash,
                          MLS_NH, cth, cth_len, extensions, extensions_len};
  mls_put_group_context(w, &gc);
}

static int root_hash(const mls_ratchet_tree* t, uint8_t out[MLS_NH]) {
  return mls_tree_hash(t, mls_tree_root(t->n_leaves), out);
}

int mls_state_group_context(const mls_state* st, mls_writer* w) {
  mls_state_put_context(st, w, st->epoch, st->tree_hash, st->confirmed_transcript_hash,
                        st->transcript_len, st->extensions, st->extensions_len);
  return w->failed ? -1 : 0;
}

// Wipes each stored encoding before freeing it, then resets pointer and count together so the list
// can be grown again from NULL by realloc in the next epoch.
static void clear_pending(mls_state* st) {
  for (size_t i = 0; i < st->n_pending; i++) {
    sodium_memzero(st->pending[i].proposal, st->pending[i].len);
    free(st->pending[i].proposal);
  }
  free(st->pending);
  st->pending = NULL;
  st->n_pending = 0;
}

// The struct is zeroed last because the calls before it need its pointers and lengths; that step
// also clears the signature key, private keys and epoch secrets held inline. The psks array is
// left alone, since it belongs to the caller.
void mls_state_free(mls_state* st) {
  clear_pending(st);
  free(st->group_id);
  free(st->extensions);
  mls_tree_free(&st->tree);
  mls_secret_tree_free(&st->secret_tree);
  sodium_memzero(st, sizeof *st);
}

// Files the current epoch's resumption PSK, dropping the oldest entry when the array is full. The
// current epoch takes a slot too: after joining at epoch 5, epochs 5 to 20 fill the 16 entries,
// and entering 21 shifts out 5.
static void remember_resumption(mls_state* st) {
  if (st->n_resumption == MLS_RESUMPTION_HISTORY) {
    memmove(&st->resumption[0], &st->resumption[1],
            (MLS_RESUMPTION_HISTORY - 1) * sizeof st->resumption[0]);
    st->n_resumption--;
  }
  st->resumption[st->n_resumption].epoch = st->epoch;
  memcpy(st->resumption[st->n_resumption].psk, st->secrets.resumption_psk, MLS_NH);
  st->n_resumption++;
}

// Callback that mls_psk_secret_of receives in mls_state_enter_epoch, with the state as ctx. It
// answers only for this group's id and for epochs still in the history; anything else gives -1 and
// leaves out untouched.
static int resumption_of(void* ctx, mls_bytes group_id, uint64_t epoch, uint8_t out[MLS_NH]) {
  const mls_state* st = ctx;
  if (group_id.n != st->group_id_len || memcmp(group_id.p, st->group_id, group_id.n) != 0) {
    return -1;
  }
  for (size_t i = 0; i < st->n_resumption; i++) {
    if (st->resumption[i].epoch == epoch) {
      memcpy(out, st->resumption[i].psk, MLS_NH);
      return 0;
    }
  }
  return -1;
}

// Our keys for the committer's path from the lowest node we share with it: the Welcome's path
// secret gives that node's key pair, and the secrets above it follow by derivation.
static int keys_from_path_secret(mls_state* st, uint32_t signer,
                                 const uint8_t path_secret[MLS_NH]) {
  // The path runs from the signer's leaf towards the root, so the first node whose subtree holds
  // our leaf is the lowest shared one. In a full tree of 8 leaves, signer leaf 0 has path nodes 1,
  // 3, 7; our leaf 3 is node 6, outside node 1's subtree but inside node 3's, so the loop below
  // starts at i = 1 and yields keys for nodes 3 and 7.
  uint32_t nodes[32];
  size_t n = mls_filtered_direct_path(&st->tree, signer, nodes), i = 0;
  uint32_t me = mls_leaf_to_node(st->leaf);
  while (i < n && !mls_tree_in_subtree(nodes[i], me)) i++;
  // No shared node on the path means the path secret cannot belong to any node above us, so the
  // join fails.
  if (i == n) return -1;
  uint8_t secret[MLS_NH], priv[MLS_KEM_NSK], pub[MLS_KEM_NPK];
  memcpy(secret, path_secret, MLS_NH);
  int rc = 0;
  for (; i < n && rc == 0; i++) {
    rc = mls_path_node_keys(secret, priv, pub);
    const mls_tree_node* node = &st->tree.nodes[nodes[i]];
    // The derived public key must equal the one the tree publishes for this node before the pair
    // is stored; otherwise we would hold a private key that does not open what others encrypt to
    // the node. The length test comes first because the comparison reads MLS_KEM_NPK bytes.
    if (rc == 0 && (node->encryption_key.n != MLS_KEM_NPK ||
                    sodium_memcmp(node->encryption_key.p, pub, MLS_KEM_NPK) != 0)) {
      rc = -1;
    }
    if (rc == 0) rc = mls_tree_keys_set_pair(&st->keys, nodes[i], priv, pub);
    // Steps the secret up one level in place, so the order matters: this node's keys have to be
    // taken from it before it is overwritten.
    if (rc == 0) rc = mls_derive_secret(secret, "path", secret);
  }
  sodium_memzero(secret, sizeof secret);
  sodium_memzero(priv, sizeof priv);
  return rc;
}

// Needs st->epoch, st->secrets and st->tree to describe the new epoch already: the PSK is filed
// under st->epoch, and the secret tree is sized by the tree's leaf count. The hash cached here is
// what mls_state_group_context encodes for every message received in the epoch.
int mls_state_begin_epoch(mls_state* st) {
  remember_resumption(st);
  if (root_hash(&st->tree, st->tree_hash) != 0) return -1;
  mls_secret_tree_free(&st->secret_tree);
  return mls_secret_tree_init(&st->secret_tree, st->suite, st->secrets.encryption_secret,
                              st->tree.n_leaves);
}

int mls_state_join(mls_state* st, const uint8_t* sig_sk, const uint8_t* welcome,
                   size_t welcome_len,
                   const uint8_t* key_package, size_t key_package_len,
                   const uint8_t init_priv[MLS_KEM_NSK], const uint8_t leaf_priv[MLS_KEM_NSK],
                   const uint8_t* tree, size_t tree_len, const mls_external_psk* psks,
                   size_t n_psks) {
  return mls_state_join_at(st, 0, sig_sk, welcome, welcome_len, key_package, key_package_len,
                           init_priv, leaf_priv, tree, tree_len, psks, n_psks);
}

int mls_state_join_at(mls_state* st, uint64_t now, const uint8_t* sig_sk,
                      const uint8_t* welcome, size_t welcome_len, const uint8_t* key_package,
                      size_t key_package_len, const uint8_t init_priv[MLS_KEM_NSK],
                      const uint8_t leaf_priv[MLS_KEM_NSK], const uint8_t* tree, size_t tree_len,
                      const mls_external_psk* psks, size_t n_psks) {
  // st may be uninitialised memory on entry, and anything it already owned is not released.
  // Starting from zeros lets the failure path at the end call mls_state_free on a state that is
  // only partly filled.
  memset(st, 0, sizeof *st);
  st->now = now;
  if (sig_sk != NULL) memcpy(st->sig_sk, sig_sk, MLS_SIG_NSK);
  mls_reader r;
  uint16_t wire;
  mls_welcome w;
  mls_key_package kp;
  mls_reader_init(&r, welcome, welcome_len);
  if (mls_read_message_header(&r, &wire) != 0 || wire != MLS_WIRE_WELCOME ||
      mls_read_welcome(&r, &w) != 0 || !mls_reader_done(&r)) {
    return -1;
  }
  mls_reader_init(&r, key_package, key_package_len);
  if (mls_read_message_header(&r, &wire) != 0 || wire != MLS_WIRE_KEY_PACKAGE ||
      mls_read_key_package(&r, &kp) != 0 || !mls_reader_done(&r)) {
    return -1;
  }
  st->suite = mls_suite_find(w.cipher_suite);
  if (st->suite == NULL) return -1;
  st->psks = psks;
  st->n_psks = n_psks;
  mls_joined j;
  // From here on j must be released, so later failures are carried in rc down to the common
  // cleanup instead of returning directly.
  if (mls_open_welcome(st->suite, &w, &kp, init_priv, psks, n_psks, &j) != 0) return -1;
  const mls_group_info* gi = &j.group_info;
  mls_bytes tree_data = {tree, tree_len};
  int rc = 0;
  // A tree given by the caller takes precedence; the GroupInfo's extensions are searched only when
  // the argument is NULL.
  if (tree == NULL && mls_find_extension(gi->extensions, kExtensionRatchetTree, &tree_data) != 0) {
    rc = -1;
  }
  if (rc == 0) rc = mls_tree_load(&st->tree, st->suite, tree_data.p, tree_data.n);
  uint8_t hash[MLS_NH];
  if (rc == 0) rc = root_hash(&st->tree, hash);
  // Ties the tree, which may have come separately from the Welcome, to the GroupInfo: a tree with
  // any other root hash is refused before its leaves are used to find us or the signer.
  if (rc == 0 && (gi->tree_hash.n != MLS_NH || memcmp(hash, gi->tree_hash.p, MLS_NH) != 0)) {
    rc = -1;
  }
  if (rc == 0) rc = mls_tree_verify_parent_hashes(&st->tree);
  if (rc == 0) rc = mls_tree_verify_leaves(&st->tree, gi->group_id.p, gi->group_id.n);
  if (rc == 0) rc = mls_tree_check_unique_keys(&st->tree);
  if (rc == 0) rc = mls_group_extensions_supported(gi->context_extensions);
  if (rc == 0) rc = mls_tree_fits_group(&st->tree, gi->context_extensions);
  if (rc == 0 && now != 0) rc = mls_tree_check_lifetimes(&st->tree, now);
  // Our leaf is the key package's; the signer's leaf signed the GroupInfo.
  if (rc == 0) {
    // Starts from failure and turns to success only on a match. The whole encoded leaf is
    // compared, so a leaf that shares just a key or identity with our key package does not count
    // as ours.
    rc = -1;
    for (uint32_t l = 0; l < st->tree.n_leaves; l++) {
      const mls_tree_node* node = &st->tree.nodes[mls_leaf_to_node(l)];
      if (node->type == MLS_NODE_LEAF && node->len == kp.leaf_node.whole.n &&
          memcmp(node->data, kp.leaf_node.whole.p, node->len) == 0) {
        st->leaf = l;
        rc = 0;
      }
    }
  }
  // The signer index comes from the message, so its range and node type are checked before it is
  // used to fetch the signature key below. The range test must stay first, as it guards the array
  // access.
  if (rc == 0 && (gi->signer >= st->tree.n_leaves ||
                  st->tree.nodes[mls_leaf_to_node(gi->signer)].type != MLS_NODE_LEAF)) {
    rc = -1;
  }
  if (rc == 0) {
    const mls_leaf_node* signer = &st->tree.nodes[mls_leaf_to_node(gi->signer)].leaf;
    rc = mls_verify_group_info(gi, signer->signature_key.p, signer->signature_key.n);
  }
  // Our own leaf's private key goes in first; the keys for nodes above it are added only if the
  // Welcome carried a path secret.
  if (rc == 0) rc = mls_tree_keys_set(&st->keys, mls_leaf_to_node(st->leaf), leaf_priv);
  if (rc == 0 && j.secrets.has_path_secret) {
    rc = keys_from_path_secret(st, gi->signer, j.secrets.path_secret.p);
  }
  if (rc == 0) {
    // gi points into j, which is freed below, so whatever the state keeps must be copied. Both
    // copies belong to st at once and are released by mls_state_free if either allocation or the
    // hash length check fails.
    st->group_id = dup_bytes(gi->group_id.p, gi->group_id.n);
    st->group_id_len = gi->group_id.n;
    st->extensions = dup_bytes(gi->context_extensions.p, gi->context_extensions.n);
    st->extensions_len = gi->context_extensions.n;
    st->epoch = gi->epoch;
    st->secrets = j.epoch;
    rc = st->group_id == NULL || st->extensions == NULL || gi->confirmed_transcript_hash.n != MLS_NH
             ? -1
             : 0;
  }
  if (rc == 0) {
    memcpy(st->confirmed_transcript_hash, gi->confirmed_transcript_hash.p, MLS_NH);
    st->transcript_len = MLS_NH;
    // The first commit we process chains its confirmed transcript hash onto this interim value, so
    // it has to be ready before the join completes.
    rc = mls_interim_transcript_hash(st->confirmed_transcript_hash, gi->confirmation_tag,
                                     st->interim_transcript_hash);
  }
  if (rc == 0) rc = mls_state_begin_epoch(st);
  // Runs on success as well as failure, and only here, after the last read through gi.
  mls_joined_free(&j);
  if (rc != 0) mls_state_free(st);
  return rc;
}

// A received handshake message of the current epoch: its content, signature and confirmation
// tag, its sender's signature checked (and for a PublicMessage its membership tag). *plain
// keeps a PrivateMessage's decrypted content alive for the caller.
typedef struct {
  // Kept beside the content because it is part of the bytes that are signed, hashed into a
  // ProposalRef and fed to the transcript.
  uint16_t wire_format;
  mls_framed_content content;
  mls_bytes signature;
  mls_bytes confirmation_tag;
  mls_private_content plain;
} received;

// On success the caller must free out->plain once it has finished with the content; on failure it
// is freed here. It can be freed for either wire format because the struct is zeroed first.
static int receive(mls_state* st, const uint8_t* msg, size_t len, received* out) {
  memset(out, 0, sizeof *out);
  mls_reader r;
  mls_reader_init(&r, msg, len);
  if (mls_read_message_header(&r, &out->wire_format) != 0) return -1;
  mls_writer context;
  mls_writer_init(&context);
  // Both the membership tag and the signature cover the current GroupContext, so a message made
  // for another epoch's context does not verify.
  int rc = mls_state_group_context(st, &context);
  if (rc == 0 && out->wire_format == MLS_WIRE_PUBLIC_MESSAGE) {
    mls_public_message m;
    rc = mls_read_public_message(&r, &m) == 0 && mls_reader_done(&r) ? 0 : -1;
    if (rc == 0) {
      out->content = m.content;
      out->signature = m.signature;
      out->confirmation_tag = m.confirmation_tag;
      rc = mls_check_membership_tag(&m, context.data, context.len, st->secrets.membership_key);
    }
  } else if (rc == 0 && out->wire_format == MLS_WIRE_PRIVATE_MESSAGE) {
    mls_private_message m;
    rc = mls_read_private_message(&r, &m) == 0 && mls_reader_done(&r) ? 0 : -1;
    // Only handshake content is handled here, so application messages are turned away by their
    // outer content type before the secret tree is used to open them.
    if (rc == 0 && m.content_type == MLS_CONTENT_APPLICATION) rc = -1;
    if (rc == 0) {
      rc = mls_open_private_message(st->suite, &m, &st->secret_tree,
                                    st->secrets.sender_data_secret, &out->plain);
    }
    if (rc == 0) {
      out->content = out->plain.content;
      out->signature = out->plain.signature;
      out->confirmation_tag = out->plain.confirmation_tag;
    }
  } else {
    rc = -1;
  }
  const mls_framed_content* fc = &out->content;
  // These checks come before the signature because the sender's index selects the verification
  // key: it must be in range and name an occupied leaf first. The length comparison likewise
  // guards the memcmp.
  if (rc == 0 && (fc->group_id.n != st->group_id_len ||
                  memcmp(fc->group_id.p, st->group_id, st->group_id_len) != 0 ||
                  fc->epoch != st->epoch || fc->sender_type != MLS_SENDER_MEMBER ||
                  fc->sender_index >= st->tree.n_leaves ||
                  st->tree.nodes[mls_leaf_to_node(fc->sender_index)].type != MLS_NODE_LEAF)) {
    rc = -1;
  }
  if (rc == 0) {
    const mls_leaf_node* sender = &st->tree.nodes[mls_leaf_to_node(fc->sender_index)].leaf;
    rc = mls_verify_framed_content(sender->signature_key.p, sender->signature_key.n,
                                   out->wire_format, fc, context.data, context.len,
                                   out->signature);
  }
  mls_writer_free(&context);
  if (rc != 0) mls_private_content_free(&out->plain);
  return rc;
}

int mls_state_proposal(mls_state* st, const uint8_t* msg, size_t len) {
  received in;
  if (receive(st, msg, len, &in) != 0) return -1;
  int rc = in.content.content_type == MLS_CONTENT_PROPOSAL ? 0 : -1;
  // ProposalRef: RefHash over the AuthenticatedContent.
  mls_writer auth;
  mls_writer_init(&auth);
  // The reference depends on the wire format and the signature as well as the proposal, so the
  // same proposal sent as a PublicMessage and as a PrivateMessage gets two different references.
  mls_put_u16(&auth, in.wire_format);
  mls_put_framed_content(&auth, &in.content);
  mls_put_opaque(&auth, in.signature.p, in.signature.n);
  mls_pending_proposal p = {{0}, NULL, 0, in.content.sender_index};
  if (rc == 0 && !auth.failed) {
    rc = mls_ref_hash("MLS 1.0 Proposal Reference", auth.data, auth.len, p.ref);
  }
  if (rc == 0) {
    // The encoding is copied because the received content does not outlive this call, while a
    // commit may name the proposal much later in the epoch.
    p.proposal = dup_bytes(in.content.content.p, in.content.content.n);
    p.len = in.content.content.n;
    mls_pending_proposal* grown = realloc(st->pending, (st->n_pending + 1) * sizeof *grown);
    rc = p.proposal == NULL || grown == NULL ? -1 : 0;
    // A successful realloc may have moved the array, so the new pointer is stored even when the
    // copy above failed; n_pending then stays as it was and the extra slot is unused. If realloc
    // itself failed, the old array is still valid and still in st->pending.
    if (grown != NULL) st->pending = grown;
    if (rc == 0) st->pending[st->n_pending++] = p;
    if (rc != 0) free(p.proposal);
  }
  mls_writer_free(&auth);
  mls_private_content_free(&in.plain);
  return rc;
}

// A commit's proposals, resolved and grouped by what they do.
typedef struct {
  mls_proposal items[256];
  uint32_t senders[256];
  size_t n;
} proposal_list;

// Turns the commit's mix of inline proposals and references into one list in commit order. More
// than 256 entries, an unparsable entry or an unknown reference fails the whole commit.
static int resolve_proposals(const mls_state* st, const mls_commit* c, uint32_t committer,
                             proposal_list* out) {
  out->n = 0;
  mls_reader r;
  mls_reader_init(&r, c->proposals.p, c->proposals.n);
  while (r.len > 0) {
    if (out->n == sizeof out->items / sizeof out->items[0]) return -1;
    int is_ref;
    mls_bytes ref;
    mls_proposal* p = &out->items[out->n];
    if (mls_read_proposal_or_ref(&r, &is_ref, p, &ref) != 0) return -1;
    // An inline proposal counts as the committer's own. For a reference this is replaced below by
    // the member who sent it, which decides whose leaf an Update changes.
    out->senders[out->n] = committer;
    if (is_ref) {
      size_t i = 0;
      while (i < st->n_pending &&
             (ref.n != MLS_NH || memcmp(st->pending[i].ref, ref.p, MLS_NH) != 0)) {
        i++;
      }
      if (i == st->n_pending) return -1;  // a proposal we never received
      mls_reader pr;
      mls_reader_init(&pr, st->pending[i].proposal, st->pending[i].len);
      if (mls_read_proposal(&pr, p) != 0) return -1;
      out->senders[out->n] = st->pending[i].sender;
    }
    out->n++;
  }
  return 0;
}

static int same(mls_bytes a, mls_bytes b) { return a.n == b.n && memcmp(a.p, b.p, a.n) == 0; }

// The leaf node of an Update proposal: its source and signature for this group and leaf.
static int check_update_leaf(const mls_state* st, const mls_leaf_node* leaf, uint32_t index) {
  if (leaf->source != MLS_LEAF_SOURCE_UPDATE) return -1;
  mls_writer tbs;
  mls_writer_init(&tbs);
  mls_put_bytes(&tbs, leaf->tbs.p, leaf->tbs.n);
  mls_put_opaque(&tbs, st->group_id, st->group_id_len);
  mls_put_u32(&tbs, index);
  int rc = tbs.failed ? -1
                      : mls_verify_with_label(leaf->signature_key.p, leaf->signature_key.n,
                                              "LeafNodeTBS", tbs.data, tbs.len,
                                              leaf->signature.p, leaf->signature.n);
  mls_writer_free(&tbs);
  return rc;
}

// The proposals applied to the tree in the RFC's order: group context extensions, updates,
// removes, adds. *psk_ids collects the PSK proposals' ids; added leaves go to `added`.
static int apply_proposals(mls_state* st, mls_ratchet_tree* t, const proposal_list* list,
                           uint32_t committer, mls_bytes* extensions, mls_writer* psk_ids,
                           uint32_t* added, size_t* n_added, int* removed_us) {
  static const int kOrder[] = {MLS_PROPOSAL_GROUP_CONTEXT_EXTENSIONS, MLS_PROPOSAL_UPDATE,
                               MLS_PROPOSAL_REMOVE, MLS_PROPOSAL_ADD, MLS_PROPOSAL_PSK};
  *n_added = 0;
  // One pass per type, each in list order: [add A, remove 2, add B] runs as remove 2, add A, add
  // B, and added[] holds A's leaf and then B's. Extensions come first so that the leaf checks for
  // updates and adds already see the new ones.
  for (size_t o = 0; o < sizeof kOrder / sizeof kOrder[0]; o++) {
    for (size_t i = 0; i < list->n; i++) {
      const mls_proposal* p = &list->items[i];
      if (p->type != kOrder[o]) continue;
      switch (p->type) {
        case MLS_PROPOSAL_GROUP_CONTEXT_EXTENSIONS: {
          mls_reader r;
          mls_reader_init(&r, p->body.p, p->body.n);
          mls_get_opaque(&r, &extensions->p, &extensions->n);
          if (r.failed) return -1;
          break;
        }
        case MLS_PROPOSAL_UPDATE: {
          // A leaf of this tree (the sender's, checked when it was received) with a new key.
          uint32_t sender = list->senders[i];
          // old points into the tree being edited, so its key must be compared with the new one
          // before mls_tree_update, which is why that call is last in the condition.
          const mls_tree_node* old =
              sender < t->n_leaves ? &t->nodes[mls_leaf_to_node(sender)] : NULL;
          if (old == NULL || sender == committer ||
              check_update_leaf(st, &p->update, sender) != 0 ||
              same(old->encryption_key, p->update.encryption_key) ||
              mls_leaf_fits_group(&p->update, sender, t, *extensions) != 0 ||
              mls_tree_update(t, sender, p->update.whole.p, p->update.whole.n) != 0) {
            return -1;
          }
          break;
        }
        case MLS_PROPOSAL_REMOVE:
          // Only noted here; the remaining proposals are still applied and checked, and
          // mls_state_apply_commit decides what being removed means.
          if (p->removed == st->leaf) *removed_us = 1;
          if (mls_tree_remove(t, p->removed) != 0) return -1;
          break;
        case MLS_PROPOSAL_ADD: {
          // The limit matches the size of the added array in mls_commit_effects. UINT32_MAX stands
          // in for a leaf index, since the newcomer has none until mls_tree_add chooses it.
          if (*n_added == 256 || p->add.cipher_suite != st->suite->id ||
              mls_check_key_package(&p->add, st->now) != 0 ||
              mls_leaf_fits_group(&p->add.leaf_node, UINT32_MAX, t, *extensions) != 0 ||
              mls_tree_add(t, p->add.leaf_node.whole.p, p->add.leaf_node.whole.n,
                           &added[*n_added]) != 0) {
            return -1;
          }
          (*n_added)++;
          break;
        }
        // Bodies are appended end to end in list order, and mls_state_enter_epoch derives the PSK
        // secret from that sequence.
        case MLS_PROPOSAL_PSK: mls_put_bytes(psk_ids, p->body.p, p->body.n); break;
        default: return -1;
      }
    }
  }
  // Proposals this engine does not carry out (reinit, external init) make the commit invalid;
  // new group context extensions must suit us and every member the commit leaves in the group.
  for (size_t i = 0; i < list->n; i++) {
    if (list->items[i].type == MLS_PROPOSAL_REINIT ||
        list->items[i].type == MLS_PROPOSAL_EXTERNAL_INIT) {
      return -1;
    }
    if (list->items[i].type == MLS_PROPOSAL_GROUP_CONTEXT_EXTENSIONS &&
        (mls_group_extensions_supported(*extensions) != 0 ||
         mls_tree_fits_group(t, *extensions) != 0)) {
      return -1;
    }
  }
  return psk_ids->failed ? -1 : 0;
}

int mls_state_commit(mls_state* st, const uint8_t* msg, size_t len) {
  if (st->removed) return -1;
  received in;
  if (receive(st, msg, len, &in) != 0) return -1;
  // The tag travels onward as a bare pointer and MLS_NH bytes are read through it, so its length
  // has to be settled here.
  int rc = in.confirmation_tag.n == MLS_NH ? 0 : -1;
  if (rc == 0) {
    rc = mls_state_apply_commit(st, in.wire_format, &in.content, in.signature,
                                in.confirmation_tag.p);
  }
  mls_private_content_free(&in.plain);
  return rc;
}

// The rules a commit's proposal list must follow (RFC 9420, 12.2 and 12.4): at most one group
// context extensions proposal, one change (update or remove) per leaf and none of the
// committer's own, no key package or PSK named twice, and a path unless every proposal is an
// add, a PSK or a reinit.
static int check_proposal_list(const proposal_list* list, uint32_t committer, int has_path) {
  size_t gce = 0;
  // An empty list starts at 0, so a commit without proposals needs a path. [add, PSK] keeps it at
  // 1, while [add, remove] drops it to 0.
  int path_optional = list->n > 0;
  for (size_t i = 0; i < list->n; i++) {
    const mls_proposal* p = &list->items[i];
    gce += p->type == MLS_PROPOSAL_GROUP_CONTEXT_EXTENSIONS;
    path_optional &= p->type == MLS_PROPOSAL_ADD || p->type == MLS_PROPOSAL_PSK ||
                     p->type == MLS_PROPOSAL_REINIT;
    int changes = p->type == MLS_PROPOSAL_UPDATE || p->type == MLS_PROPOSAL_REMOVE;
    // The leaf a change affects: the sender's for an Update, the named one for a Remove. An Update
    // sent by leaf 3 and a Remove of leaf 3 both give 3 and clash in the loop below. For other
    // types the value is not used, because changes is 0.
    uint32_t target = p->type == MLS_PROPOSAL_UPDATE ? list->senders[i] : p->removed;
    if (p->type == MLS_PROPOSAL_REMOVE && p->removed == committer) return -1;
    for (size_t j = 0; j < i; j++) {
      const mls_proposal* q = &list->items[j];
      if (changes && (q->type == MLS_PROPOSAL_UPDATE || q->type == MLS_PROPOSAL_REMOVE) &&
          target == (q->type == MLS_PROPOSAL_UPDATE ? list->senders[j] : q->removed)) {
        return -1;
      }
      if (p->type == MLS_PROPOSAL_ADD && q->type == MLS_PROPOSAL_ADD &&
          same(p->add.leaf_node.signature_key, q->add.leaf_node.signature_key)) {
        return -1;
      }
      if (p->type == MLS_PROPOSAL_PSK && q->type == MLS_PROPOSAL_PSK && same(p->body, q->body)) {
        return -1;
      }
    }
  }
  return gce > 1 || (!has_path && !path_optional) ? -1 : 0;
}

// Only psk_ids is owned. The extensions slice is borrowed, so it needs no release here.
void mls_commit_effects_free(mls_commit_effects* fx) { mls_writer_free(&fx->psk_ids); }

int mls_state_provisional_tree(mls_state* st, const mls_commit* commit, uint32_t committer,
                               mls_commit_effects* fx) {
  // fx is made valid before the first return, so callers can free it whatever the result.
  memset(fx, 0, sizeof *fx);
  mls_writer_init(&fx->psk_ids);
  // Without a group context extensions proposal the next epoch keeps the present ones. This slice
  // then aliases st->extensions, which matters when mls_state_enter_epoch replaces that buffer.
  fx->extensions = (mls_bytes){st->extensions, st->extensions_len};
  // The proposals edit the live tree, so without an open change there would be nothing to roll
  // back to.
  if (!mls_tree_changing(&st->tree)) return -1;
  proposal_list* list = malloc(sizeof *list);
  int rc = list == NULL ? -1 : resolve_proposals(st, commit, committer, list);
  if (rc == 0) rc = check_proposal_list(list, committer, commit->has_path);
  if (rc == 0) {
    rc = apply_proposals(st, &st->tree, list, committer, &fx->extensions, &fx->psk_ids,
                         fx->added, &fx->n_added, &fx->removed_us);
  }
  free(list);
  return rc;
}

// Everything that can reject the commit is worked out in locals first: tree hash, transcript, PSK
// secret, key schedule, tag. The state's own fields are overwritten only after the tree change is
// kept. The caller must not undo the tree after a failure here, as that has been done already.
int mls_state_enter_epoch(mls_state* st, uint16_t wire_format, const mls_framed_content* fc,
                          mls_bytes signature, const mls_commit_effects* fx,
                          const uint8_t commit_secret[MLS_NH], mls_tree_keys* keys,
                          const uint8_t* confirmation_tag, uint8_t made_tag[MLS_NH]) {
  uint8_t hash[MLS_NH], cth[MLS_NH], psk_secret[MLS_NH], tag[MLS_NH];
  int rc = root_hash(&st->tree, hash);
  if (rc == 0) {
    mls_bytes interim = {st->interim_transcript_hash, st->transcript_len};
    rc = mls_confirmed_transcript_hash(interim, wire_format, fc, signature, cth);
  }
  mls_bytes ids = {fx->psk_ids.data, fx->psk_ids.len};
  if (rc == 0) {
    rc = fx->psk_ids.failed
             ? -1
             : mls_psk_secret_of(ids, st->psks, st->n_psks, resumption_of, st, psk_secret);
  }
  mls_epoch_secrets next;
  memset(&next, 0, sizeof next);
  mls_writer context;
  mls_writer_init(&context);
  if (rc == 0) {
    // This context has the new transcript hash, unlike the one the path secrets were encrypted
    // under, which still has the old one.
    mls_state_put_context(st, &context, st->epoch + 1, hash, cth, MLS_NH, fx->extensions.p,
                          fx->extensions.n);
    rc = context.failed ? -1
                        : mls_key_schedule(st->secrets.init_secret, commit_secret, psk_secret,
                                           context.data, context.len, &next);
  }
  if (rc == 0) {
    // The tag is keyed by the next epoch's confirmation key, so a match shows that the committer
    // reached the same tree, transcript and secrets as we did.
    mls_mac(next.confirmation_key, MLS_NH, cth, MLS_NH, tag);
    if (confirmation_tag == NULL) {
      memcpy(made_tag, tag, MLS_NH);  // our own commit: the tag is ours to send
    } else if (sodium_memcmp(tag, confirmation_tag, MLS_NH) != 0) {
      rc = -1;
    }
  }
  uint8_t* new_extensions = NULL;
  if (rc == 0) {
    // Copied before the old buffer is freed, since fx->extensions may point at st->extensions
    // itself or into a proposal that clear_pending would release.
    new_extensions = dup_bytes(fx->extensions.p, fx->extensions.n);
    if (new_extensions == NULL) rc = -1;
  }
  if (rc == 0) rc = mls_tree_keep(&st->tree);
  if (rc == 0) {
    // Everything checked: the new epoch replaces the old.
    free(st->extensions);
    st->extensions = new_extensions;
    st->extensions_len = fx->extensions.n;
    // The epoch number and secrets must both change before mls_state_begin_epoch, which files the
    // new resumption PSK under st->epoch.
    st->epoch++;
    memcpy(st->confirmed_transcript_hash, cth, MLS_NH);
    st->transcript_len = MLS_NH;
    mls_bytes tag_b = {tag, MLS_NH};
    mls_interim_transcript_hash(cth, tag_b, st->interim_transcript_hash);
    st->secrets = next;
    mls_tree_keys_prune(keys, &st->tree);
    st->keys = *keys;
    // Stored proposals belong to the epoch that has just ended, so those the commit did not name
    // are dropped as well.
    clear_pending(st);
    rc = mls_state_begin_epoch(st);
  } else {
    free(new_extensions);
    mls_tree_undo(&st->tree);
  }
  mls_epoch_secrets_wipe(&next);
  sodium_memzero(psk_secret, sizeof psk_secret);
  mls_writer_free(&context);
  return rc;
}

int mls_state_apply_commit(mls_state* st, uint16_t wire_format, const mls_framed_content* fc,
                           mls_bytes signature, const uint8_t* confirmation_tag) {
  uint32_t committer = fc->sender_index;
  mls_commit commit;
  mls_reader r;
  mls_reader_init(&r, fc->content.p, fc->content.n);
  // mls_tree_begin is the last condition, so a commit that fails to parse returns with no change
  // open. Past this point every route has to end in the change being kept or undone.
  if (fc->content_type != MLS_CONTENT_COMMIT || mls_read_commit(&r, &commit) != 0 ||
      !mls_reader_done(&r) || mls_tree_begin(&st->tree) != 0) {
    return -1;
  }
  mls_commit_effects fx;
  int rc = mls_state_provisional_tree(st, &commit, committer, &fx);
  // Reported as success although the epoch does not advance: the tree goes back to what it was,
  // and the removed flag makes mls_state_commit refuse whatever follows.
  if (rc == 0 && fx.removed_us) {
    // The commit removes us: we cannot enter its epoch (its secrets are not for us), and the
    // group is no longer ours to follow.
    mls_tree_undo(&st->tree);
    mls_commit_effects_free(&fx);
    st->removed = 1;
    return 0;
  }
  if (rc == 0 && commit.has_path) {
    rc = mls_leaf_fits_group(&commit.path.leaf_node, committer, &st->tree, fx.extensions);
    if (rc == 0) {
      rc = mls_treekem_merge(&st->tree, committer, &commit.path, st->group_id,
                             st->group_id_len);
    }
  }
  // Runs after the merge so that it covers the keys brought by the path as well as those from the
  // proposals.
  if (rc == 0) rc = mls_tree_check_changed_keys(&st->tree);
  // commit_secret is initialised because a commit without a path never writes it, yet it is still
  // passed to the key schedule.
  uint8_t hash[MLS_NH], commit_secret[MLS_NH] = {0}, path_secret[MLS_NH];
  // A working copy: decrypting the path changes these keys, and st->keys must stay as it is unless
  // the new epoch is entered. The copy holds private keys, so it is wiped at the end either way.
  mls_tree_keys keys = st->keys;
  mls_writer context;
  mls_writer_init(&context);
  if (rc == 0) rc = root_hash(&st->tree, hash);
  if (rc == 0 && commit.has_path) {
    // The path secrets are encrypted under the provisional context: next epoch, new tree,
    // the transcript as it stands.
    mls_state_put_context(st, &context, st->epoch + 1, hash, st->confirmed_transcript_hash,
                          st->transcript_len, fx.extensions.p, fx.extensions.n);
    rc = context.failed ? -1
                        : mls_treekem_decrypt(&st->tree, committer, &commit.path, st->leaf,
                                              &keys, fx.added, fx.n_added, context.data,
                                              context.len, path_secret, commit_secret);
  }
  // mls_state_enter_epoch undoes the tree on its own failures, so the undo in the other branch is
  // only for steps that failed before it was called.
  if (rc == 0) {
    rc = mls_state_enter_epoch(st, wire_format, fc, signature, &fx, commit_secret, &keys,
                               confirmation_tag, NULL);
  } else {
    mls_tree_undo(&st->tree);
  }
  mls_tree_keys_wipe(&keys);
  sodium_memzero(commit_secret, sizeof commit_secret);
  sodium_memzero(path_secret, sizeof path_secret);
  mls_writer_free(&context);
  mls_commit_effects_free(&fx);
  return rc;
}
