// What the encrypted-workspace benchmarks share: the bundled MLS module of this build, reading a
// device's state file, and taking a value that must be there (a setup failure stops the run).
#ifndef OSTREL_BENCH_CRYPTO_BENCH_H_
#define OSTREL_BENCH_CRYPTO_BENCH_H_

#include <stdexcept>
#include <string>

#include <tl/expected.hpp>

#include "base/files.h"
#include "base/record.h"
#include "clientcrypto/state.h"
#include "test_paths.h"

namespace ostrel::testing {

inline const std::string kModule = std::string(kBinaryDir) + "/ostrel-mls.wasm";

inline clientcrypto::CryptoState readState(const std::string& path) {
  auto text = ReadFileBounded(path, clientcrypto::kMaxStateBytes);
  clientcrypto::CryptoState s;
  if (!text || !Decode(*text, s)) {
    throw std::runtime_error("cannot read " + path);
  }
  return s;
}

template <class T>
T must(tl::expected<T, std::string> r, const std::string& what) {
  if (!r) {
    throw std::runtime_error(what + ": " + r.error());
  }
  return std::move(*r);
}

}  // namespace ostrel::testing

#endif  // OSTREL_BENCH_CRYPTO_BENCH_H_
