// Bech32 (BIP 173 checksum) as the age key encodings use it: no length limit, one letter case per
// text, eight-bit data regrouped into five-bit words with zero padding.
#ifndef OSTREL_E2EE_BECH32_H_
#define OSTREL_E2EE_BECH32_H_

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/bytes.h"

namespace ostrel::e2ee {

// Encodes `data` under the human-readable part `hrp` (lower case, printable ASCII), all lower case.
std::string Bech32Encode(std::string_view hrp, const Bytes& data);

struct Bech32Text {
  std::string hrp;  // as written in the text (its letter case kept)
  Bytes data;
};

// Decodes a Bech32 text. Refuses mixed case, characters outside the alphabet, a bad checksum and
// non-zero or surplus padding bits; the error names the fault without quoting the text, which may
// be a secret key.
tl::expected<Bech32Text, std::string> Bech32Decode(std::string_view text);

}  // namespace ostrel::e2ee

#endif  // OSTREL_E2EE_BECH32_H_
