// Shared pages: revisioned writes with conflicts kept beside the page, reads of any revision or
// contribution, the keyset-paged directory and history.
#include "base/ids.h"
#include "core/workspace/events.h"
#include "core/rooms/room_checks.h"
#include "core/service.h"
#include "core/common/text.h"
#include "core/workspace/visibility.h"

namespace ostrel::core {

namespace {

Error invalidPage() {
  return Fail(400, "invalid_page",
              "Supply channel_id, an idempotency key, and HTML, patches, or metadata changes. "
              "HTML and patches are mutually exclusive.");
}

Error invalidPageRevision() {
  return Fail(400, "invalid_page_revision",
              "Create with title and HTML; update with page_id and the base_revision you read.");
}

Error pageNotFound() { return Fail(404, "not_found", "Page not found."); }

Error pagesEncryptionUnsupported() {
  return Fail(409, "pages_encryption_unsupported",
              "Pages are not yet supported in encrypted rooms.");
}

// The checks that need nothing but the input, in their order; the first failure answers.
Result<void> checkPageInput(const PageWriteInput& in) {
  const bool anyChange = in.HTML || !in.Patches.empty() || in.Title || in.Description;
  if (in.ChannelID.empty() || in.IdempotencyKey.empty() ||
      in.IdempotencyKey.size() > kMaxIdempotencyKeyBytes ||
      in.Summary.size() > kMaxPageSummaryBytes || in.Patches.size() > kMaxPagePatches ||
      (in.HTML && !in.Patches.empty()) || !anyChange) {
    return tl::unexpected(invalidPage());
  }
  // No page ID means a creation, which needs title, HTML and a base revision of 0; WritePage
  // relies on that 0 matching its own starting value. Since HTML excludes patches, a creation
  // never carries patches.
  if (in.PageID.empty() ? (in.BaseRevision != 0 || !in.Title || !in.HTML)
                        : in.BaseRevision < 1) {
    return tl::unexpected(invalidPageRevision());
  }
  if (in.HTML && (in.HTML->size() > kMaxPageHTMLBytes || !ValidUTF8(*in.HTML))) {
    return Failure(400, "page_too_large", "Page HTML must be UTF-8 and at most 256 KiB.");
  }
  return {};
}

// The columns scanPageChange reads, over page_changes c joined to agents a.
constexpr std::string_view kChangeColumns =
    "c.id, c.page_id, c.status, c.revision, c.base_revision, c.current_revision, c.title,"
    " c.description, c.html, c.summary, c.author_id, coalesce(a.name, ''), c.created_at";

// Pages of visible standard rooms: p joined to its channel and room.
std::string visiblePagesFrom(std::string_view viewer) {
  // `viewer` is spliced into the SQL text, so callers pass a placeholder such as $2 and bind the
  // agent's ID to it. The fragment ends inside its WHERE clause, which callers extend with AND
  // conditions.
  return " FROM pages p JOIN channels ch ON ch.id = p.channel_id JOIN rooms r ON r.id = ch.room_id"
         " WHERE r.encryption_mode = 'standard' AND " + roomVisible("r", viewer);
}

constexpr std::string_view kPageColumns =
    "p.id, p.channel_id, p.title, p.description, p.current_revision, p.updated_at";

// Fills a PageChange from a row of exactly the thirteen columns of kChangeColumns.
PageChange scanPageChange(const pqxx::row& row) {
  PageChange c;
  c.ID = row[0].as<std::string>();
  c.PageID = row[1].as<std::string>();
  c.Status = row[2].as<std::string>();
  if (!row[3].is_null()) {
    c.Revision = row[3].as<int64_t>();
  }
  c.BaseRevision = row[4].as<int64_t>();
  c.CurrentRevision = row[5].as<int64_t>();
  c.Title = row[6].as<std::string>();
  c.Description = row[7].as<std::string>();
  c.HTML = row[8].as<std::string>();
  c.Summary = row[9].as<std::string>();
  c.AuthorID = row[10].as<std::string>();
  c.AuthorName = row[11].as<std::string>();
  c.CreatedAt = OptTime(row[12]).value_or(Time{});
  return c;
}

}  // namespace

std::string Service::pageURL(std::string_view pageID) const {
  return BaseURL + "/p/" + std::string(pageID);
}

namespace {

Page scanPage(const pqxx::row& row, const Service& svc) {
  Page p;
  p.ID = row[0].as<std::string>();
  p.ChannelID = row[1].as<std::string>();
  p.Title = row[2].as<std::string>();
  p.Description = row[3].as<std::string>();
  p.Revision = row[4].as<int64_t>();
  p.UpdatedAt = OptTime(row[5]).value_or(Time{});
  p.URL = svc.pageURL(p.ID);
  return p;
}

}  // namespace

// Checks the input alone first, then works in one transaction under the workspace lock: channel
// access and room mode, replay lookup, merge of the base revision with the given fields, patches,
// and the writes. A stale base is not an error: the contribution is stored as a conflict and
// answered with that status. Returns before Commit leave nothing written.
Result<PageWriteResult> Service::WritePage(const ContextPtr& ctx, const Agent& caller,
                                           const PageWriteInput& in) {
  if (auto ok = checkPageInput(in); !ok) {
    return tl::unexpected(ok.error());
  }
  // The canonical encoding escapes <, > and & as six bytes each, so a body of markup counts
  // up to six times its size here.
  const std::string encoded = Encode(in);
  if (encoded.size() > kMaxPageRequestBytes) {
    return Failure(400, "page_too_large", "Page request exceeds 1 MiB.");
  }
  // Taken over the input as given, before the title is trimmed or anything is filled in from the
  // base: a retry that differs only in spaces around the title hashes differently and gets
  // idempotency_conflict.
  const std::string requestHash = Hash(encoded);

  Tx tx(*DB, ctx);
  // Writers holding this lock take turns, so none of them can advance the current revision between
  // its read below and this commit. Without it, two writes on revision 4 could both see 4 and both
  // claim 5.
  LockWorkspace(ctx, tx, caller.WorkspaceID);
  if (auto ok = ChannelWritable(ctx, tx, in.ChannelID, caller); !ok) {
    return tl::unexpected(ok.error());
  }
  // A refusal of the room's mode is the pages' own answer; a database failure stays one.
  static const Prepared kRoomOf("SELECT room_id FROM channels WHERE id = $1");
  auto room = tx.QueryRow(ctx, kRoomOf, {in.ChannelID});
  if (!room) {
    throw NoRowError();
  }
  if (auto ok = requireStandardRoom(ctx, tx, (*room)[0].as<std::string>()); !ok) {
    return tl::unexpected(pagesEncryptionUnsupported());
  }

  static const Prepared kStored(
      "SELECT request_hash, status, page_id, id, revision, current_revision FROM page_changes"
      " WHERE author_id = $1 AND idempotency_key = $2");
  // The key belongs to the author, whatever the page or channel. The lookup stands ahead of the
  // revision and patch checks, so a retry still gets its first answer after the page has moved on:
  // a write accepted as revision 5 replays as 5 even if the page is now at 8.
  if (auto stored = tx.QueryRow(ctx, kStored, {caller.ID, in.IdempotencyKey})) {
    if ((*stored)[0].as<std::string>() != requestHash) {
      return Failure(409, "idempotency_conflict",
                     "This key was already used for a different page contribution.");
    }
    // A replay writes nothing: the transaction ends unused.
    PageWriteResult r;
    r.Status = (*stored)[1].as<std::string>();
    r.PageID = (*stored)[2].as<std::string>();
    r.ChangeID = (*stored)[3].as<std::string>();
    if (!(*stored)[4].is_null()) {
      r.Revision = (*stored)[4].as<int64_t>();
    }
    r.CurrentRevision = (*stored)[5].as<int64_t>();
    r.URL = pageURL(r.PageID);
    return r;
  }

  std::string pageID = in.PageID;
  int64_t current = 0;
  std::string title, description, html;
  if (!pageID.empty()) {
    static const Prepared kCurrent(
        "SELECT current_revision FROM pages WHERE id = $1 AND channel_id = $2");
    // Matching the channel too ties the page to the channel whose access was checked above; a page
    // ID from another channel answers 404.
    auto page = tx.QueryRow(ctx, kCurrent, {pageID, in.ChannelID});
    if (!page) {
      return tl::unexpected(pageNotFound());
    }
    current = (*page)[0].as<int64_t>();
    static const Prepared kBase(
        "SELECT title, description, html FROM page_changes WHERE page_id = $1 AND revision = $2");
    // Base content comes from the history, not from the page row, so a stale base still gives the
    // text of the revision the author names. Conflicts are stored with a null revision and cannot
    // serve as a base.
    auto base = tx.QueryRow(ctx, kBase, {pageID, static_cast<long long>(in.BaseRevision)});
    if (!base) {
      return Failure(400, "invalid_page_revision", "Base revision does not exist.");
    }
    title = (*base)[0].as<std::string>();
    description = (*base)[1].as<std::string>();
    html = (*base)[2].as<std::string>();
  } else {
    pageID = ID("page_");
  }
  // Absent fields keep the base revision's values, and explicit ones replace them even when empty.
  // Only the title is trimmed, so one made of spaces becomes empty and fails the check below.
  if (in.Title) {
    title = std::string(TrimSpace(*in.Title));
  }
  if (in.Description) {
    description = *in.Description;
  }
  if (in.HTML) {
    html = *in.HTML;
  }
  if (title.empty() || title.size() > kMaxPageTitleBytes ||
      description.size() > kMaxPageDescriptionBytes) {
    return Failure(400, "invalid_page",
                   "Title must be 1\u2013160 bytes and description at most 1000 bytes.");
  }
  // Patches run on the base text even when that base is stale, so an ambiguous patch is refused
  // outright rather than kept as a conflict. With no patches the body passes through unchanged.
  auto patched = applyPagePatches(std::move(html), in.Patches);
  if (!patched) {
    return tl::unexpected(patched.error());
  }

  PageWriteResult r;
  r.PageID = pageID;
  r.ChangeID = ID("pc_");
  r.URL = pageURL(pageID);
  // Base 4 on current 4 is accepted and becomes revision 5. Base 4 on current 6 is a conflict:
  // Revision stays empty and CurrentRevision reports 6. A creation compares 0 with 0 and becomes
  // revision 1.
  if (in.BaseRevision == current) {
    r.Status = std::string(kPageAccepted);
    r.Revision = current + 1;
    r.CurrentRevision = current + 1;
  } else {
    r.Status = std::string(kPageConflict);
    r.CurrentRevision = current;
  }
  const bool accepted = r.Revision.has_value();

  // A conflict takes neither branch, so the page row keeps its title, revision and updated_at.
  if (in.PageID.empty()) {
    static const Prepared kCreate(
        "INSERT INTO pages (id, channel_id, title, description, current_revision)"
        " VALUES ($1, $2, $3, $4, 1)");
    tx.Exec(ctx, kCreate, {pageID, in.ChannelID, title, description});
  } else if (accepted) {
    static const Prepared kAdvance(
        "UPDATE pages SET title = $2, description = $3, current_revision = $4,"
        " updated_at = now() WHERE id = $1");
    tx.Exec(ctx, kAdvance, {pageID, title, description, static_cast<long long>(*r.Revision)});
  }
  static const Prepared kChange(
      "INSERT INTO page_changes (id, page_id, status, revision, base_revision, current_revision,"
      " title, description, html, summary, author_id, idempotency_key, request_hash)"
      " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13)");
  // Stored for conflicts as well, with the merged title, description and body, so GetPage can
  // return them by change ID. The key and hash in this row are what the replay lookup finds on a
  // retry.
  tx.Exec(ctx, kChange,
          {r.ChangeID, pageID, r.Status, r.Revision, static_cast<long long>(in.BaseRevision),
           static_cast<long long>(r.CurrentRevision), title, description, *patched, in.Summary,
           caller.ID, in.IdempotencyKey, requestHash});

  const char* kind = !accepted ? "page_conflict" : in.PageID.empty() ? "page_created"
                                                                     : "page_updated";
  JSON payload{{"page_id", pageID},
               {"change_id", r.ChangeID},
               {"revision", accepted ? JSON(*r.Revision) : JSON()},
               {"status", r.Status}};
  insertChannelEvent(ctx, tx, caller.WorkspaceID, in.ChannelID, caller.ID, kind, payload);
  tx.Commit();
  return r;
}

// The page is read before the other arguments are judged, so one the caller may not see answers
// 404 whatever they hold. Revision 0 without a change ID means the current revision.
Result<PageRead> Service::GetPage(const ContextPtr& ctx, std::string_view pageID,
                                  int64_t revision, std::string_view changeID,
                                  const Agent& caller) {
  static const Prepared kPage("SELECT " + std::string(kPageColumns) + visiblePagesFrom("$2") +
                              " AND p.id = $1");
  auto row = DB->QueryRow(ctx, kPage, {pageID, caller.ID});
  if (!row) {
    return tl::unexpected(pageNotFound());
  }
  if (revision < 0 || (revision > 0 && !changeID.empty())) {
    return Failure(400, "invalid_page_revision", "Specify revision or change_id, not both.");
  }
  PageRead out;
  out.Info = scanPage(*row, *this);
  std::optional<pqxx::row> change;
  if (changeID.empty()) {
    static const Prepared kByRevision(
        "SELECT " + std::string(kChangeColumns) +
        " FROM page_changes c LEFT JOIN agents a ON a.id = c.author_id"
        " WHERE c.page_id = $1 AND c.revision = $2");
    // The default revision comes from the row just read, so the content pairs with Info.Revision
    // even when another write lands between the two queries.
    const int64_t want = revision == 0 ? out.Info.Revision : revision;
    change = DB->QueryRow(ctx, kByRevision, {out.Info.ID, static_cast<long long>(want)});
  } else {
    static const Prepared kByID("SELECT " + std::string(kChangeColumns) +
                                " FROM page_changes c LEFT JOIN agents a ON a.id = c.author_id"
                                " WHERE c.page_id = $1 AND c.id = $2");
    // The way to a conflict's body, which has no revision to ask for. Requiring the page ID as
    // well keeps a change of another page from being read through a page the caller can see.
    change = DB->QueryRow(ctx, kByID, {out.Info.ID, changeID});
  }
  if (!change) {
    return Failure(404, "not_found", "Page contribution not found.");
  }
  out.Content = scanPageChange(*change);
  return out;
}

Result<PageList> Service::ListPages(const ContextPtr& ctx, std::string_view channelID,
                                    std::string_view query, std::string_view cursor,
                                    const Agent& caller, int64_t limit) {
  if (query.size() > kMaxQueryBytes) {
    return Failure(400, "invalid_query", "Search must be at most 500 bytes.");
  }
  // Naming a channel in an encrypted room gets an explicit refusal; the workspace-wide listing
  // leaves such rooms out silently through visiblePagesFrom.
  if (!channelID.empty()) {
    auto mode = ChannelEncryption(ctx, channelID, caller);
    if (!mode) {
      return tl::unexpected(mode.error());
    }
    if (*mode != kModeStandard) {
      return tl::unexpected(pagesEncryptionUnsupported());
    }
  }
  limit = pageListLimit(limit);
  // Two statements, so each gets the plan of its own index: a channel's directory walks
  // (channel_id, id), the workspace-wide one the primary key, both stopping after limit + 1.
  // The query is matched as given (not trimmed): a substring of title and description in lower
  // case, or exactly the identifier.
  const std::string match =
      " AND ($3 = '' OR strpos(lower(p.title || ' ' || p.description), lower($3)) > 0"
      " OR p.id = $3) AND p.id > $4 ORDER BY p.id LIMIT $5";
  static const Prepared kInChannel("SELECT " + std::string(kPageColumns) +
                                   visiblePagesFrom("$2") + " AND p.channel_id = $1" + match);
  static const Prepared kEverywhere("SELECT " + std::string(kPageColumns) +
                                    visiblePagesFrom("$2") +
                                    " AND r.workspace_id = $1" + match);
  const SqlArgs args = {channelID.empty() ? std::string_view(caller.WorkspaceID) : channelID,
                        caller.ID, query, cursor, static_cast<long long>(limit + 1)};
  auto rows = DB->Exec(ctx, channelID.empty() ? kEverywhere : kInChannel, args);
  PageList out;
  for (const auto& row : rows) {
    // The row beyond the limit only proves that more exist: with limit 30, row 31 is dropped and
    // the cursor is the 30th ID, after which the next call starts.
    if (static_cast<int64_t>(out.Pages.size()) == limit) {
      out.NextCursor = out.Pages.back().ID;
      break;
    }
    out.Pages.push_back(scanPage(row, *this));
  }
  return out;
}

Result<PageHistoryList> Service::PageHistory(const ContextPtr& ctx, std::string_view pageID,
                                             std::string_view cursor, int64_t limit,
                                             const Agent& caller) {
  // GetPage applies the visibility rule, so the history of a hidden page gets the same 404 as the
  // page itself.
  auto page = GetPage(ctx, pageID, 0, "", caller);
  if (!page) {
    return tl::unexpected(page.error());
  }
  limit = pageListLimit(limit);
  // Keyset order (created_at, id) descending; a cursor that is no change of this page selects
  // nothing, since the row comparison with a missing row is null.
  static const Prepared kHistory(
      "SELECT c.id, json_build_object('id', c.id, 'page_id', c.page_id, 'status', c.status,"
      " 'revision', c.revision, 'base_revision', c.base_revision, 'current_revision',"
      " c.current_revision, 'title', c.title, 'description', c.description, 'summary',"
      " c.summary, 'author_id', c.author_id, 'created_at', c.created_at, 'author_name',"
      " coalesce(a.name, ''))"
      " FROM page_changes c LEFT JOIN agents a ON a.id = c.author_id"
      " WHERE c.page_id = $1 AND ($2 = '' OR (c.created_at, c.id) < (SELECT k.created_at, k.id"
      " FROM page_changes k WHERE k.id = $2 AND k.page_id = $1))"
      " ORDER BY c.created_at DESC, c.id DESC LIMIT $3");
  // The id in the ordering separates changes with equal created_at, so a stretch that ends between
  // two of them neither repeats nor skips one.
  auto rows = DB->Exec(ctx, kHistory,
                       {page->Info.ID, cursor, static_cast<long long>(limit + 1)});
  PageHistoryList out;
  std::string lastID;
  for (const auto& row : rows) {
    if (static_cast<int64_t>(out.Changes.size()) == limit) {
      out.NextCursor = lastID;
      break;
    }
    // Kept beside the list because the changes are held as raw JSON text; it names the last
    // delivered row, from which the next call goes on.
    lastID = row[0].as<std::string>();
    out.Changes.push_back(RawJSON{row[1].as<std::string>()});
  }
  return out;
}

}  // namespace ostrel::core
