// Reading the MLS working group's test vectors (tests/mls/vectors, lowercase hex byte strings) for
// the checks of the RFC 9420 engine in mls/src/rfc.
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

}  // namespace ostrel::mls_test

#endif  // OSTREL_TESTS_MLS_VECTORS_H_
