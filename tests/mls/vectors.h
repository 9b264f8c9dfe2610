// Reading the MLS working group's test vectors (tests/mls/vectors, lowercase hex byte strings) for
// the checks of the RFC 9420 engine in mls/src/rfc, and the hex and writer helpers its tests share.
#ifndef OSTREL_TESTS_MLS_VECTORS_H_
#define OSTREL_TESTS_MLS_VECTORS_H_

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_paths.h"

extern "C" {
#include "rfc/codec.h"
#include "rfc/crypto.h"
#include "rfc/keyschedule.h"
}

namespace ostrel::mls_test {

using Bytes = std::vector<uint8_t>;

inline Bytes Hex(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline std::string ToHex(const Bytes& b) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

inline Bytes HexOf(const nlohmann::json& v) { return Hex(v.get<std::string>()); }

inline nlohmann::json LoadVectors(const std::string& name) {
  std::ifstream in(std::string(testing::kSourceDir) + "/tests/mls/vectors/" + name);
  EXPECT_TRUE(in.good()) << name;
  return nlohmann::json::parse(in);
}

// The suite a vector is for; the vectors of suites the engine does not speak are skipped.
inline const mls_suite* SuiteOf(const nlohmann::json& v) {
  return mls_suite_find(v.at("cipher_suite").get<uint16_t>());
}

// What a writer holds, as bytes (empty when it failed).
inline Bytes Take(mls_writer* w) {
  Bytes out;
  if (!w->failed && w->len > 0) out.assign(w->data, w->data + w->len);
  mls_writer_free(w);
  return out;
}

// The encoded GroupContext of a vector's group, without extensions.
inline Bytes GroupContext(uint16_t suite, const Bytes& group_id, uint64_t epoch,
                          const Bytes& tree_hash, const Bytes& confirmed_transcript_hash) {
  mls_group_context gc{suite, group_id.data(), group_id.size(), epoch, tree_hash.data(),
                       tree_hash.size(), confirmed_transcript_hash.data(),
                       confirmed_transcript_hash.size(), nullptr, 0};
  mls_writer w;
  mls_writer_init(&w);
  mls_put_group_context(&w, &gc);
  return Take(&w);
}

}  // namespace ostrel::mls_test

#endif  // OSTREL_TESTS_MLS_VECTORS_H_
