// Writes the seeds of the mls_group target into the corpus folder named: the working group's
// passive-client vectors as received (those that fit the fuzzer's input bound), and a group this
// engine makes, welcomed and then committed to as the harness signs them, around the tree as
// made and around each hostile tree of tests/mls/forged_welcome.h.
// Built with the fuzz targets only; run by hand when the formats change:
//   make_mls_seeds tests/mls/vectors tests/fuzz/corpus/mls_group
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "mls/forged_welcome.h"

extern "C" {
#include "rfc/framing.h"
}

namespace {

using Bytes = std::vector<uint8_t>;

// The fuzzer's input bound (scripts/fuzz.sh): longer vectors would be cut, so they are left out.
// The signed seeds are kept whole, for the test suite's replay.
constexpr size_t kMaxVectorSeed = 8192;

Bytes hex(const nlohmann::json& v) {
  Bytes out;
  if (!v.is_string()) return out;
  const std::string s = v.get<std::string>();
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  }
  return out;
}

void opaque(mls_writer* w, const Bytes& b) { mls_put_opaque(w, b.data(), b.size()); }

void put(const std::filesystem::path& dir, const std::string& name, const mls_writer& w) {
  if (w.failed) return;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(w.data), static_cast<std::streamsize>(w.len));
}

void vectorSeeds(const std::filesystem::path& vectors, const std::filesystem::path& corpus) {
  for (const char* file : {"passive-client-welcome.json", "passive-client-handling-commit.json",
                           "passive-client-random.json"}) {
    std::ifstream in(vectors / file);
    const auto all = nlohmann::json::parse(in);
    for (size_t i = 0; i < all.size(); i++) {
      const auto& v = all[i];
      if (mls_suite_find(v.at("cipher_suite").get<uint16_t>()) == nullptr) continue;
      mls_writer w;
      mls_writer_init(&w);
      mls_put_u8(&w, 0);
      opaque(&w, hex(v.at("key_package")));
      opaque(&w, hex(v.at("init_priv")));
      opaque(&w, hex(v.at("encryption_priv")));
      size_t psks = mls_begin_vector(&w);
      for (const auto& p : v.at("external_psks")) {
        opaque(&w, hex(p.at("psk_id")));
        opaque(&w, hex(p.at("psk")));
      }
      mls_end_vector(&w, psks);
      opaque(&w, hex(v.at("welcome")));
      opaque(&w, hex(v.at("ratchet_tree")));  // null: none
      for (const auto& epoch : v.at("epochs")) {
        for (const auto& p : epoch.at("proposals")) {
          mls_put_u8(&w, 0);
          opaque(&w, hex(p));
        }
        mls_put_u8(&w, 1);
        opaque(&w, hex(epoch.at("commit")));
      }
      std::string name = std::filesystem::path(file).stem().string() + "-" + std::to_string(i);
      if (w.len <= kMaxVectorSeed) put(corpus, name, w);
      mls_writer_free(&w);
    }
  }
}

// Seeds signed by the harness: a group this engine makes, joined around each tree, then (for
// the tree as made) the creator's next commit, once as it was sent and once as content to sign.
void signedSeeds(const std::filesystem::path& corpus) {
  const mls_suite* s = mls_suite_find(1);
  uint8_t pk[32], sk[MLS_SIG_NSK], init_priv[MLS_KEM_NSK], leaf_priv[MLS_KEM_NSK];
  crypto_sign_keypair(pk, sk);
  mls_writer kp;
  mls_writer_init(&kp);
  mls_make_key_package(&kp, s, sk, pk, sizeof pk, 0, UINT64_MAX, init_priv, leaf_priv);
  const Bytes key_package(kp.data, kp.data + kp.len);
  mls_writer_free(&kp);
  ostrel::mls_test::ForgedGroup group("fuzz", key_package);
  if (!group.ok()) return;
  const ostrel::mls_test::WelcomeFields f = group.Fields();
  auto welcomeFields = [&](mls_writer* w, const Bytes& tree) {
    mls_put_u8(w, 1);
    opaque(w, f.signer_sk);
    mls_put_u32(w, f.signer);
    opaque(w, f.group_id);
    mls_put_u64(w, f.epoch);
    opaque(w, f.confirmed_transcript_hash);
    opaque(w, f.extensions);
    opaque(w, f.joiner_secret);
    opaque(w, key_package);
    opaque(w, Bytes(init_priv, init_priv + MLS_KEM_NSK));
    opaque(w, Bytes(leaf_priv, leaf_priv + MLS_KEM_NSK));
    opaque(w, tree);
  };
  Bytes as_made;
  for (const auto& c : ostrel::mls_test::HostileTrees()) {
    Bytes tree;
    uint8_t hash[MLS_NH];
    if (!group.Tree(c.lists, &tree, hash)) continue;
    if (c.lists.empty()) as_made = tree;
    mls_writer w;
    mls_writer_init(&w);
    welcomeFields(&w, tree);
    std::string name = "signed-tree-";
    for (const char* p = c.name; *p != '\0'; p++) name += std::isalnum(*p) ? *p : '-';
    put(corpus, name, w);
    mls_writer_free(&w);
  }
  // The creator adds one more member, with its path.
  uint8_t other_sk[MLS_SIG_NSK], other_init[MLS_KEM_NSK], other_leaf[MLS_KEM_NSK];
  crypto_sign_keypair(pk, other_sk);
  mls_writer other, commit, welcome;
  mls_writer_init(&other);
  mls_writer_init(&commit);
  mls_writer_init(&welcome);
  mls_make_key_package(&other, s, other_sk, pk, sizeof pk, 0, UINT64_MAX, other_init, other_leaf);
  mls_bytes kps[1] = {{other.data, other.len}};
  mls_reader r;
  uint16_t wire = 0;
  mls_public_message m;
  if (mls_state_make_commit(group.creator(), kps, 1, nullptr, 0, &commit, &welcome) == 0) {
    mls_reader_init(&r, commit.data, commit.len);
    if (mls_read_message_header(&r, &wire) == 0 && mls_read_public_message(&r, &m) == 0) {
      mls_writer w;
      mls_writer_init(&w);
      welcomeFields(&w, as_made);
      mls_put_u8(&w, 1);
      mls_put_opaque(&w, commit.data, commit.len);
      put(corpus, "signed-commit-as-sent", w);
      mls_writer_free(&w);
      mls_writer_init(&w);
      welcomeFields(&w, as_made);
      mls_put_u8(&w, 2);
      mls_put_opaque(&w, m.content.content.p, m.content.content.n);
      mls_put_opaque(&w, m.confirmation_tag.p, m.confirmation_tag.n);
      put(corpus, "signed-commit-content", w);
      mls_writer_free(&w);
    }
  }
  mls_writer_free(&other);
  mls_writer_free(&commit);
  mls_writer_free(&welcome);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || sodium_init() < 0) {
    std::fprintf(stderr, "usage: make_mls_seeds VECTORS_DIR CORPUS_DIR\n");
    return 2;
  }
  vectorSeeds(argv[1], argv[2]);
  signedSeeds(argv[2]);
  return 0;
}
