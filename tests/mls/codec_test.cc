// The presentation-language codec and the tree arithmetic against the working group's vectors,
// and the codec's refusal of malformed input.
#include "mls/vectors.h"

extern "C" {
#include "rfc/treemath.h"
}

namespace ostrel::mls_test {
namespace {

TEST(MlsCodec, VectorHeadersMatchTheVectors) {
  for (const auto& v : LoadVectors("deserialization.json")) {
    size_t length = v.at("length").get<size_t>();
    Bytes header = HexOf(v.at("vlbytes_header"));
    mls_writer w;
    mls_writer_init(&w);
    mls_put_varint(&w, length);
    EXPECT_EQ(Take(&w), header) << length;
    mls_reader r;
    // The reader gets the header alone, with none of the content it announces, so mls_get_varint
    // must return the length without asking whether that much input follows.
    mls_reader_init(&r, header.data(), header.size());
    EXPECT_EQ(mls_get_varint(&r), length);
    EXPECT_TRUE(mls_reader_done(&r)) << length;
  }
}

TEST(MlsCodec, RefusesMalformedInput) {
  // The top two bits of the first byte pick the header's size and the remaining bits hold the
  // length. 4005 is the two-byte form of 5 and 80000040 the four-byte form of 64, though one and
  // two bytes would do; refusing longer forms leaves each length a single encoding. 0301 announces
  // three bytes and brings one.
  struct Case {
    const char* hex;
    const char* why;
  } cases[] = {
      {"c0", "reserved two-bit prefix"},
      {"4005", "two-byte header for a length under 64"},
      {"80000040", "four-byte header for a length under 16384"},
      {"40", "truncated header"},
      {"0301", "content shorter than its header"},
  };
  for (const auto& c : cases) {
    Bytes in = Hex(c.hex);
    mls_reader r;
    mls_reader_init(&r, in.data(), in.size());
    const uint8_t* p;
    size_t n;
    mls_get_opaque(&r, &p, &n);
    EXPECT_TRUE(r.failed) << c.why;
    EXPECT_EQ(mls_get_u8(&r), 0) << c.why << ": a failed reader reads nothing more";
  }
  Bytes two = Hex("02");
  mls_reader r;
  mls_reader_init(&r, two.data(), two.size());
  // An absent value reads as false too, so it is the failed flag that tells a malformed presence
  // byte from absence.
  EXPECT_FALSE(mls_get_optional(&r));
  EXPECT_TRUE(r.failed) << "optional presence byte other than 0 or 1";
}

TEST(MlsCodec, NestedVectorsGetTheirHeadersOnceComplete) {
  mls_writer w;
  mls_writer_init(&w);
  // The header's size depends on the content's length, so mls_end_vector needs the value returned
  // here to complete the vector once its content is written.
  size_t outer = mls_begin_vector(&w);
  mls_put_opaque(&w, reinterpret_cast<const uint8_t*>("ab"), 2);
  Bytes big(100, 0x5a);  // pushes the outer vector past a one-byte header
  mls_put_opaque(&w, big.data(), big.size());
  mls_end_vector(&w, outer);
  mls_put_u16(&w, 0x0102);
  Bytes out = Take(&w);
  // The outer header takes 2 bytes because its content, 105 bytes, is over 63. Then come 1 + 2 for
  // "ab", 2 + 100 for big, and 2 for the u16 outside the vector: 109 in all.
  ASSERT_EQ(out.size(), 2u + 3 + 2 + 100 + 2);
  mls_reader r;
  mls_reader_init(&r, out.data(), out.size());
  mls_reader sub;
  // sub covers the vector's content while r moves past it, so r can go on to the u16 that follows.
  mls_get_vector(&r, &sub);
  const uint8_t* p;
  size_t n;
  mls_get_opaque(&sub, &p, &n);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), n), "ab");
  mls_get_opaque(&sub, &p, &n);
  EXPECT_EQ(Bytes(p, p + n), big);
  EXPECT_TRUE(mls_reader_done(&sub));
  EXPECT_EQ(mls_get_u16(&r), 0x0102);
  EXPECT_TRUE(mls_reader_done(&r));
}

// Each vector lists, per node, its left child, right child, parent and sibling (null where the
// node has none).
TEST(MlsTreeMath, MatchesTheVectors) {
  for (const auto& v : LoadVectors("tree-math.json")) {
    uint32_t n_leaves = v.at("n_leaves").get<uint32_t>();
    uint32_t n_nodes = v.at("n_nodes").get<uint32_t>();
    SCOPED_TRACE(n_leaves);
    EXPECT_EQ(mls_tree_width(n_leaves), n_nodes);
    uint32_t root = mls_tree_root(n_leaves);
    EXPECT_EQ(root, v.at("root").get<uint32_t>());
    for (uint32_t x = 0; x < n_nodes; x++) {
      const auto& left = v.at("left")[x];
      const auto& right = v.at("right")[x];
      // Leaves are the nodes at level 0 and have no children. With 4 leaves there are 7 nodes and
      // the root is 3; node 1 has children 0 and 2, parent 3 and sibling 5.
      EXPECT_EQ(left.is_null(), mls_tree_level(x) == 0) << x;
      if (!left.is_null()) {
        EXPECT_EQ(mls_tree_left(x), left.get<uint32_t>()) << x;
        EXPECT_EQ(mls_tree_right(x), right.get<uint32_t>()) << x;
      }
      const auto& parent = v.at("parent")[x];
      EXPECT_EQ(parent.is_null(), x == root) << x;
      if (!parent.is_null()) {
        EXPECT_EQ(mls_tree_parent(x), parent.get<uint32_t>()) << x;
        EXPECT_EQ(mls_tree_sibling(x), v.at("sibling")[x].get<uint32_t>()) << x;
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::mls_test
