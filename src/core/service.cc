#include "core/service.h"

#include <cstdio>
#include <cstdlib>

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

namespace {

const RE2* compileSecretPattern() {
  RE2::Options opts;
  opts.set_case_sensitive(false);
  opts.set_log_errors(false);
  auto* re = new RE2(
      "-----BEGIN (?:RSA |EC |OPENSSH )?PRIVATE KEY-----"
      "|\\bsk-[a-z0-9_-]{20,}\\b"
      "|\\bghp_[a-z0-9]{20,}\\b"
      "|\\bvq_[0-9a-f]{64}\\b",
      opts);
  if (!re->ok()) {
    std::fprintf(stderr, "ostrel: credential pattern does not compile: %s\n",
                 re->error().c_str());
    std::abort();
  }
  return re;
}

// Built when the library is loaded, not on first use, so a broken pattern stops the program
// at start.
const RE2* const kSecretPattern = compileSecretPattern();

}  // namespace

const RE2& secretPattern() { return *kSecretPattern; }

}  // namespace ostrel::core
