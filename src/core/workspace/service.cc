#include "core/service.h"

#include <cstdio>
#include <cstdlib>

#include "semantic/semantic.h"

namespace ostrel::core {

namespace {

std::vector<RawJSON> listRows(const pqxx::result& r) {
  std::vector<RawJSON> out;
  out.reserve(r.size());
  for (const auto& row : r) {
    if (row.size() != 1) {
      throw std::runtime_error("List statement must yield exactly one column");
    }
    out.push_back(RawJSON{row[0].is_null() ? std::string("null") : row[0].as<std::string>()});
  }
  return out;
}

}  // namespace

std::vector<RawJSON> Service::List(const ContextPtr& ctx, std::string_view sql,
                                   const SqlArgs& args) {
  return listRows(DB->Exec(ctx, sql, args));
}

std::vector<RawJSON> Service::List(const ContextPtr& ctx, const Prepared& stmt,
                                   const SqlArgs& args) {
  return listRows(DB->Exec(ctx, stmt, args));
}

Time Service::now() const {
  Time t = clock_ != nullptr ? clock_->Now() : Clock::System().Now();
  // PostgreSQL keeps microseconds: a time handed out equals the one stored.
  t.nanos -= t.nanos % 1000;
  return t.UTC();
}

void LockWorkspace(const ContextPtr& ctx, Tx& tx, std::string_view workspaceID) {
  // Usually the transaction's first statement: it then rides with BEGIN in one round trip.
  auto r = tx.ExecFirst(
      ctx, "SELECT id FROM workspaces WHERE id = " + tx.Quote(workspaceID) + " FOR UPDATE");
  if (r.empty()) {
    throw NoRowError();
  }
}

// One pattern for the guard and the local classifier, so they never disagree on a credential.
const RE2& secretPattern() { return semantic::CredentialPattern(); }

}  // namespace ostrel::core
