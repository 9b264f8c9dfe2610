// The inbox state file reader: decoding a file's text, then the normalization every load runs
// (migrate, the projection, the runnable request). A state that loads must write a file that
// loads again to the same file.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "inbox/ledger.h"

using namespace ostrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = inbox::InboxState::decodeFile(text);
  if (!decoded) {
    return 0;
  }
  inbox::InboxState st = std::move(*decoded);
  if (!st.migrate()) {
    (void)st.copy();
    return 0;
  }
  (void)st.migrate();
  st.project();
  if (const auto* r = st.runnable()) {
    FUZZ_CHECK(st.eligible(*r));
    FUZZ_CHECK(st.request(r->Event.Seq) != nullptr);
  }
  for (size_t i = 0; i < st.size(); ++i) {
    FUZZ_CHECK(st.find(st.at(i).Event.Seq) == i);
  }
  const std::string file = st.encodeFile();

  auto reread = inbox::InboxState::decodeFile(file);
  FUZZ_CHECK(reread.has_value());
  FUZZ_CHECK(reread->migrate().has_value());
  reread->project();
  FUZZ_CHECK(reread->encodeFile() == file);
  FUZZ_CHECK(reread->size() == st.size());
  return 0;
}
