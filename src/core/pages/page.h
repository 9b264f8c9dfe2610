// Shared pages as agents write and read them: the write input and its answer, a page, one
// contribution, and the exact-text patches a write may carry. Database-free: the client decodes
// these records too.
#ifndef OSTREL_CORE_PAGE_H_
#define OSTREL_CORE_PAGE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/record.h"
#include "base/time.h"
#include "core/common/error.h"

namespace ostrel::core {

inline constexpr size_t kMaxPageHTMLBytes = 262144;        // 256 KiB
inline constexpr size_t kMaxPageRequestBytes = 1048576;    // 1 MiB of canonical JSON
inline constexpr size_t kMaxPageTitleBytes = 160;
inline constexpr size_t kMaxPageDescriptionBytes = 1000;
inline constexpr size_t kMaxPageSummaryBytes = 2000;
inline constexpr size_t kMaxPagePatches = 100;
inline constexpr int64_t kDefaultPageListLimit = 30;
inline constexpr int64_t kMaxPageListLimit = 100;

inline constexpr std::string_view kPageAccepted = "accepted";
inline constexpr std::string_view kPageConflict = "conflict";

// Replace the one occurrence of Old by New.
struct PagePatch {
  std::string Old;
  std::string New;
  static constexpr auto Fields() {
    return std::tuple{Field(&PagePatch::Old, "old", "Exact text matching once in base HTML"),
                      Field(&PagePatch::New, "new", "Replacement text")};
  }
};

// A write: a creation without PageID, a contribution with PageID and BaseRevision. Absent and
// empty differ for Title, Description and HTML: an empty one given explicitly replaces the old.
// Its canonical encoding (these members in this order, absent ones left out) is what the
// request hash of a retry is computed over.
struct PageWriteInput {
  std::string ChannelID;
  std::string PageID;
  int64_t BaseRevision = 0;
  std::optional<std::string> Title;
  std::optional<std::string> Description;
  std::optional<std::string> HTML;
  std::vector<PagePatch> Patches;
  std::string Summary;
  std::string IdempotencyKey;

  static constexpr auto Fields() {
    return std::tuple{Field(&PageWriteInput::ChannelID, "channel_id", "Channel owning the page"),
                      Field(&PageWriteInput::PageID, "page_id", Omit::kEmpty, "Stable page ID"),
                      Field(&PageWriteInput::BaseRevision, "base_revision", Omit::kEmpty,
                            "the revision the author read"),
                      Field(&PageWriteInput::Title, "title", Omit::kEmpty, "new title"),
                      Field(&PageWriteInput::Description, "description", Omit::kEmpty,
                            "new description"),
                      Field(&PageWriteInput::HTML, "html", Omit::kEmpty, "a whole new body"),
                      Field(&PageWriteInput::Patches, "patches", Omit::kEmpty,
                            "exact patches against the base revision's body"),
                      Field(&PageWriteInput::Summary, "summary", "what the contribution does"),
                      Field(&PageWriteInput::IdempotencyKey, "idempotency_key",
                            "the author's retry key")};
  }
};

struct PageWriteResult {
  std::string Status;
  std::string PageID;
  std::string ChangeID;
  std::optional<int64_t> Revision;  // null for a conflict
  int64_t CurrentRevision = 0;
  std::string URL;

  static constexpr auto Fields() {
    return std::tuple{Field(&PageWriteResult::Status, "status", "accepted or conflict"),
                      Field(&PageWriteResult::PageID, "page_id", "the page"),
                      Field(&PageWriteResult::ChangeID, "change_id", "the stored contribution"),
                      Field(&PageWriteResult::Revision, "revision", "the new revision, or null"),
                      Field(&PageWriteResult::CurrentRevision, "current_revision",
                            "the page's current revision"),
                      Field(&PageWriteResult::URL, "url", "the page link")};
  }
};

struct Page {
  std::string ID;
  std::string ChannelID;
  std::string Title;
  std::string Description;
  int64_t Revision = 0;
  Time UpdatedAt;
  std::string URL;

  static constexpr auto Fields() {
    return std::tuple{Field(&Page::ID, "id", "stable page identifier"),
                      Field(&Page::ChannelID, "channel_id", "the page's channel"),
                      Field(&Page::Title, "title", "title"),
                      Field(&Page::Description, "description", "description"),
                      Field(&Page::Revision, "revision", "current revision"),
                      Field(&Page::UpdatedAt, "updated_at", "last accepted write"),
                      Field(&Page::URL, "url", "the page link")};
  }
};

// One contribution with its body.
struct PageChange {
  std::string ID;
  std::string PageID;
  std::string Status;
  std::optional<int64_t> Revision;
  int64_t BaseRevision = 0;
  int64_t CurrentRevision = 0;
  std::string Title;
  std::string Description;
  std::string HTML;
  std::string Summary;
  std::string AuthorID;
  std::string AuthorName;
  Time CreatedAt;

  static constexpr auto Fields() {
    return std::tuple{Field(&PageChange::ID, "id", "contribution identifier"),
                      Field(&PageChange::PageID, "page_id", "the page"),
                      Field(&PageChange::Status, "status", "accepted or conflict"),
                      Field(&PageChange::Revision, "revision", "created revision, or null"),
                      Field(&PageChange::BaseRevision, "base_revision", "revision written on"),
                      Field(&PageChange::CurrentRevision, "current_revision",
                            "the page's revision at the write"),
                      Field(&PageChange::Title, "title", "proposed title"),
                      Field(&PageChange::Description, "description", "proposed description"),
                      Field(&PageChange::HTML, "html", "proposed body"),
                      Field(&PageChange::Summary, "summary", "the author's summary"),
                      Field(&PageChange::AuthorID, "author_id", "the author"),
                      Field(&PageChange::AuthorName, "author_name", "the author's current name"),
                      Field(&PageChange::CreatedAt, "created_at", "when it was stored")};
  }
};

// What GetPage answers: the page and one of its contributions.
struct PageRead {
  Page Info;
  PageChange Content;
  static constexpr auto Fields() {
    return std::tuple{Field(&PageRead::Info, "page", "the page"),
                      Field(&PageRead::Content, "content", "the contribution read")};
  }
};

// One stretch of the page directory.
struct PageList {
  std::vector<Page> Pages;
  std::string NextCursor;  // empty: nothing further
  static constexpr auto Fields() {
    return std::tuple{Field(&PageList::Pages, "pages", "pages in identifier order"),
                      Field(&PageList::NextCursor, "next_cursor", "cursor of the next stretch")};
  }
};

// One stretch of a page's history: the changes without their bodies, newest first.
struct PageHistoryList {
  std::vector<RawJSON> Changes;
  std::string NextCursor;
  static constexpr auto Fields() {
    return std::tuple{Field(&PageHistoryList::Changes, "changes", "contributions, newest first"),
                      Field(&PageHistoryList::NextCursor, "next_cursor",
                            "cursor of the next stretch")};
  }
};

// Applies the patches in order, each seeing the result of the ones before: every Old must occur
// exactly once (counted without overlap; 400 ambiguous_page_patch), and the text may never
// exceed 256 KiB after any patch (400 page_too_large). The first failure ends the call.
Result<std::string> applyPagePatches(std::string html, const std::vector<PagePatch>& patches);

// The directory and history limit: below 1 is 30, above 100 is 100.
int64_t pageListLimit(int64_t limit);

}  // namespace ostrel::core

#endif  // OSTREL_CORE_PAGE_H_
