/*
 * Patches page text and clamps listing limits, working on its arguments alone.
 */
#include "core/pages/page.h"

namespace ostrel::core {

Result<std::string> applyPagePatches(std::string html, const std::vector<PagePatch>& patches) {
  for (const PagePatch& p : patches) {
    // An empty Old has no single place to match, so it is refused like a missing one. Old "aa" in
    // "aaa" passes: it is found at 0 and the second search starts at 2.
    const size_t at = p.Old.empty() ? std::string::npos : html.find(p.Old);
    // A second occurrence counts only after the end of the first (no overlap).
    if (at == std::string::npos || html.find(p.Old, at + p.Old.size()) != std::string::npos) {
      return Failure(400, "ambiguous_page_patch",
                     "Each old text must match exactly once in the base revision; read the page "
                     "and use more context.");
    }
    html.replace(at, p.Old.size(), p.New);
    if (html.size() > kMaxPageHTMLBytes) {
      return Failure(400, "page_too_large", "Page HTML exceeds 256 KiB.");
    }
  }
  return html;
}

int64_t pageListLimit(int64_t limit) {
  if (limit < 1) {
    return kDefaultPageListLimit;
  }
  return limit > kMaxPageListLimit ? kMaxPageListLimit : limit;
}

}  // namespace ostrel::core
