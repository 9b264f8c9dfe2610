// The age file reader (AgeDecrypt) with a fixed identity, and the key texts' parsers. The first
// byte picks the plaintext bound; the rest is the file. A file that opens must open the same
// way again and stay within the bound.
#include <cstdint>
#include <string_view>

#include "e2ee/age.h"
#include "fuzz/check.h"
#include "fuzz/fuzz_keys.h"

using namespace ostrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  static const e2ee::AgeIdentity identity = *e2ee::ParseAgeIdentity(fuzz::Identities()[1].Age);
  const size_t bound = data[0] == 0xff ? 0 : data[0] < 0x80 ? SIZE_MAX : size_t{data[0]} * 512;
  const e2ee::ByteView file(data + 1, size - 1);

  auto opened = e2ee::AgeDecrypt(file, identity, bound);
  if (opened) {
    FUZZ_CHECK(opened->size() <= bound);
    auto again = e2ee::AgeDecrypt(file, identity, bound);
    FUZZ_CHECK(again && *again == *opened);
  } else {
    FUZZ_CHECK(!opened.error().message.empty());
  }

  // The same bytes as key texts: a text that parses writes back as itself.
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (auto r = e2ee::ParseAgeRecipient(text)) {
    FUZZ_CHECK(r->String() == text);
  }
  if (auto id = e2ee::ParseAgeIdentity(text)) {
    FUZZ_CHECK(id->String() == text);
  }
  return 0;
}
