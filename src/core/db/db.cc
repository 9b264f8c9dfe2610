#include "core/db/db.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include <libpq-fe.h>

#include "base/log.h"

namespace ostrel::core {

namespace {

// Whether an idle connection can be handed out. Nothing arrives on an idle session of the pool
// (it listens for no notifications) except when the server is ending it: the FATAL message of a
// terminated backend, then the end of file, which may follow a moment later. So one
// non-blocking look at the socket decides without a round trip: anything waiting there makes
// the session unfit, and a rare harmless message only costs a reconnect.
bool stillUsable(pqxx::connection& c) {
  if (!c.is_open()) {
    return false;
  }
  pollfd p{c.sock(), POLLIN, 0};
  if (p.fd < 0) {
    return false;
  }
  int ready = ::poll(&p, 1, 0);
  return ready == 0 || (ready < 0 && errno == EINTR);
}

bool quoteNeeded(char ch) { return ch == '\\' || ch == '\''; }

}  // namespace

bool IsDatabaseUnavailable(const std::exception& e) {
  // A broken connection covers refused and failed connection attempts too ("too many clients"
  // is one of its subclasses): the server is not serving this process right now.
  if (dynamic_cast<const pqxx::broken_connection*>(&e) != nullptr) {
    return true;
  }
  // The connection went away while a commit was on its way: the outcome is unknown, and the
  // honest answer is the same "try again" (sends carry idempotency keys for exactly this).
  if (dynamic_cast<const pqxx::in_doubt_error*>(&e) != nullptr) {
    return true;
  }
  if (const auto* sql = dynamic_cast<const pqxx::sql_error*>(&e); sql != nullptr) {
    const std::string& state = sql->sqlstate();
    return state.rfind("08", 0) == 0 || state == "57P01" || state == "57P02" ||
           state == "57P03";
  }
  return false;
}

std::string WithConnectTimeout(const std::string& conninfo, std::chrono::seconds timeout) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  if (options == nullptr) {
    // libpq's message may quote the rest of the string, password included: not repeated.
    PQfreemem(error);
    throw std::invalid_argument("the database connection string is not valid libpq syntax");
  }
  std::string out;
  bool haveTimeout = false;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) {
      continue;
    }
    if (std::string_view(o->keyword) == "connect_timeout") {
      haveTimeout = true;
    }
    out += out.empty() ? "" : " ";
    out += o->keyword;
    out += "='";
    for (const char* ch = o->val; *ch != '\0'; ++ch) {
      if (quoteNeeded(*ch)) {
        out += '\\';
      }
      out += *ch;
    }
    out += "'";
  }
  PQconninfoFree(options);
  if (!haveTimeout) {
    out += out.empty() ? "" : " ";
    out += "connect_timeout='" + std::to_string(std::max<long long>(timeout.count(), 1)) + "'";
  }
  return out;
}

std::optional<pqxx::row> RowReader::QueryRow(const ContextPtr& ctx, std::string_view sql,
                                             const SqlArgs& args) {
  pqxx::result r = Exec(ctx, sql, args);
  if (r.empty()) {
    return std::nullopt;
  }
  return r[0];
}

namespace {

// Runs `run` with the statement arguments, asking the server to stop the running statement when
// the caller goes away.
template <class Run>
pqxx::result execCancellable(pqxx::connection& conn, const ContextPtr& ctx, const SqlArgs& args,
                             Run run) {
  if (ctx) {
    if (auto err = ctx->Err()) {
      throw std::runtime_error(*err);
    }
  }
  std::vector<const char*> values;
  values.reserve(args.size());
  for (const auto& a : args) {
    values.push_back(a.c_str());
  }
  uint64_t cb = 0;
  if (ctx) {
    cb = ctx->OnCancel([&conn] {
      try {
        conn.cancel_query();
      } catch (...) {
      }
    });
  }
  struct Unregister {
    const ContextPtr& ctx;
    uint64_t id;
    ~Unregister() {
      if (ctx && id != 0) {
        ctx->RemoveCallback(id);
      }
    }
  } unregister{ctx, cb};
  return run(values);
}

}  // namespace

Prepared::Prepared(std::string sql) : sql_(std::move(sql)) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016zx", std::hash<std::string>{}(sql_));
  name_ = std::string("ostrel_") + hex;
}

std::optional<pqxx::row> RowReader::QueryRow(const ContextPtr& ctx, const Prepared& stmt,
                                             const SqlArgs& args) {
  pqxx::result r = Exec(ctx, stmt, args);
  if (r.empty()) {
    return std::nullopt;
  }
  return r[0];
}

pqxx::result ExecWith(pqxx::transaction_base& t, pqxx::connection& conn, const ContextPtr& ctx,
                      std::string_view sql, const SqlArgs& args) {
  return execCancellable(conn, ctx, args, [&](const std::vector<const char*>& values) {
    return t.exec_params(std::string(sql), pqxx::prepare::make_dynamic_params(values));
  });
}

pqxx::result ExecWith(pqxx::transaction_base& t, pqxx::connection& conn, const ContextPtr& ctx,
                      const Prepared& stmt, const SqlArgs& args) {
  // Only records the definition on this connection (a no-op when it is there already); libpq
  // sends it to the server with the first execution on this connection.
  conn.prepare(stmt.name(), stmt.sql());
  return execCancellable(conn, ctx, args, [&](const std::vector<const char*>& values) {
    return t.exec_prepared(stmt.name(), pqxx::prepare::make_dynamic_params(values));
  });
}

pqxx::result ExecSimple(pqxx::transaction_base& t, pqxx::connection& conn, const ContextPtr& ctx,
                        const std::string& sql) {
  return execCancellable(conn, ctx, {},
                         [&](const std::vector<const char*>&) { return t.exec(sql); });
}

std::optional<std::string> OptText(const pqxx::field& f) {
  if (f.is_null()) {
    return std::nullopt;
  }
  return f.as<std::string>();
}

std::string TimeText(std::string_view column) {
  return "rtrim(rtrim(to_char((" + std::string(column) +
         ") AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US'), '0'), '.') || 'Z'";
}

std::optional<Time> OptTime(const pqxx::field& f) {
  if (f.is_null()) {
    return std::nullopt;
  }
  // Connections run with TimeZone UTC and ISO dates: "2026-12-14 13:54:02.123456+00".
  std::string s = f.as<std::string>();
  if (s.size() > 10 && s[10] == ' ') {
    s[10] = 'T';
  }
  if (s.size() >= 3 && (s[s.size() - 3] == '+' || s[s.size() - 3] == '-')) {
    s += ":00";
  }
  return Time::Parse(s);
}

Lease::~Lease() {
  if (pool_ != nullptr && conn_) {
    pool_->release(std::move(conn_), epoch_, discard_);
  }
}

Pool::Pool(PoolOptions options) : options_(std::move(options)) {
  if (options_.max_connections == 0) {
    options_.max_connections = 1;
  }
  connectString_ = WithConnectTimeout(options_.conninfo, options_.connect_timeout);
}

Pool::~Pool() = default;

std::unique_ptr<pqxx::connection> Pool::connect() {
  auto c = std::make_unique<pqxx::connection>(connectString_);
  // libpqxx would otherwise reopen a lost connection by itself on its next use, silently and
  // without the session settings below. A lost connection is dropped here instead, and the
  // next borrower gets a properly set up one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  c->inhibit_reactivation(true);
#pragma GCC diagnostic pop
  pqxx::nontransaction t(*c);
  // No JIT compilation: it pays off only for long analytical queries. Ours are short, and a
  // statement whose estimate crosses the JIT threshold (a shared feed read over many viewers, a
  // search of a large channel) would spend hundreds of milliseconds compiling before it runs.
  t.exec("SET TIME ZONE 'UTC'; SET DateStyle = 'ISO'; SET jit = off");
  return c;
}

Lease Pool::Acquire(const ContextPtr& ctx) {
  std::unique_lock lock(mu_);
  while (true) {
    while (!idle_.empty()) {
      Idle c = std::move(idle_.back());
      idle_.pop_back();
      if (c.epoch == epoch_ && stillUsable(*c.conn)) {
        return Lease(this, std::move(c.conn), c.epoch);
      }
      // Closed by the server while idle (restart, terminated session), or opened before a
      // connection was lost: gone for good.
      --open_;
      lock.unlock();
      c.conn.reset();
      lock.lock();
    }
    if (open_ < options_.max_connections) {
      ++open_;
      const uint64_t epoch = epoch_;
      lock.unlock();
      try {
        return Lease(this, connect(), epoch);
      } catch (...) {
        lock.lock();
        --open_;
        cv_.notify_one();
        throw;
      }
    }
    if (ctx) {
      if (auto err = ctx->Err()) {
        throw std::runtime_error(*err);
      }
    }
    // Wake periodically so a cancelled caller does not wait for a free connection forever.
    cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
}

void Pool::release(std::unique_ptr<pqxx::connection> conn, uint64_t epoch, bool discard) {
  std::unique_lock lock(mu_);
  if (discard && epoch == epoch_) {
    ++epoch_;
  }
  if (!discard && epoch == epoch_ && conn->is_open()) {
    idle_.push_back(Idle{std::move(conn), epoch});
  } else {
    --open_;
    lock.unlock();
    conn.reset();  // closes the socket outside the lock
    lock.lock();
  }
  cv_.notify_one();
}

namespace {

// Plans a read of every table of ours: planning opens the table and each of its indexes, which
// fills the process's relation caches that the real statements would otherwise build on first
// use, under load. Nothing is read. A database too slow to answer within the bound does not hold
// up the start: the connection is dropped and opens on demand later.
constexpr const char* kWarmSQL = R"(SET statement_timeout = '10s';
DO $$
DECLARE t regclass;
BEGIN
  FOR t IN SELECT c.oid::regclass FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
           WHERE c.relkind IN ('r', 'p') AND n.nspname = current_schema() LOOP
    EXECUTE format('EXPLAIN SELECT * FROM %s', t);
  END LOOP;
END $$;
RESET statement_timeout)";

}  // namespace

size_t Pool::Warm(size_t count) {
  {
    std::lock_guard lock(mu_);
    count = std::min(count, options_.max_connections - std::min(open_, options_.max_connections));
    open_ += count;  // held for the connections about to open
  }
  std::atomic<size_t> next{0}, opened{0};
  auto work = [&] {
    while (next.fetch_add(1) < count) {
      uint64_t epoch = 0;
      {
        std::lock_guard lock(mu_);
        epoch = epoch_;
      }
      std::unique_ptr<pqxx::connection> c;
      try {
        c = connect();
        pqxx::nontransaction t(*c);
        t.exec(kWarmSQL);
      } catch (const std::exception&) {
        c.reset();
      }
      std::lock_guard lock(mu_);
      if (c && c->is_open()) {
        idle_.push_back(Idle{std::move(c), epoch});
        opened.fetch_add(1);
      } else {
        --open_;
      }
      cv_.notify_one();
    }
  };
  std::vector<std::thread> threads;
  const size_t parallel = std::min<size_t>(count, 4);
  for (size_t i = 1; i < parallel; ++i) {
    threads.emplace_back(work);
  }
  work();
  for (auto& t : threads) {
    t.join();
  }
  return opened.load();
}

namespace {

template <class Statement>
pqxx::result execOnPool(Pool& pool, const ContextPtr& ctx, const Statement& stmt,
                        const SqlArgs& args) {
  Lease lease = pool.Acquire(ctx);
  try {
    pqxx::nontransaction t(lease.conn());
    return ExecWith(t, lease.conn(), ctx, stmt, args);
  } catch (const std::exception& e) {
    if (IsDatabaseUnavailable(e)) {
      lease.Discard();
    }
    throw;
  }
}

}  // namespace

pqxx::result Pool::Exec(const ContextPtr& ctx, std::string_view sql, const SqlArgs& args) {
  return execOnPool(*this, ctx, sql, args);
}

pqxx::result Pool::Exec(const ContextPtr& ctx, const Prepared& stmt, const SqlArgs& args) {
  return execOnPool(*this, ctx, stmt, args);
}

Tx::Tx(Pool& pool, const ContextPtr& ctx) : lease_(pool.Acquire(ctx)) {
  conn_ = std::make_unique<pqxx::nontransaction>(lease_.conn());
}

Tx::~Tx() {
  if (conn_ && begun_ && !broken_ && lease_.conn().is_open()) {
    try {
      conn_->exec("ROLLBACK");
    } catch (const std::exception& e) {
      LogWarn(std::string("rollback failed: ") + e.what());
      // Never hand out a connection whose transaction may still be open.
      lease_.Discard();
    }
  }
  // On a lost connection the server has rolled back already; the object only goes away.
  conn_.reset();
}

template <class Run>
pqxx::result Tx::run(Run&& body) {
  if (!conn_) {
    throw std::logic_error("statement on a finished transaction");
  }
  try {
    return body();
  } catch (const std::exception& e) {
    failed_ = true;
    if (IsDatabaseUnavailable(e)) {
      broken_ = true;
      lease_.Discard();
    }
    throw;
  }
}

void Tx::begin(const ContextPtr& ctx) {
  if (begun_) {
    return;
  }
  run([&] { return ExecSimple(*conn_, lease_.conn(), ctx, "BEGIN"); });
  begun_ = true;
}

pqxx::result Tx::Exec(const ContextPtr& ctx, std::string_view sql, const SqlArgs& args) {
  begin(ctx);
  return run([&] { return ExecWith(*conn_, lease_.conn(), ctx, sql, args); });
}

pqxx::result Tx::Exec(const ContextPtr& ctx, const Prepared& stmt, const SqlArgs& args) {
  begin(ctx);
  return run([&] { return ExecWith(*conn_, lease_.conn(), ctx, stmt, args); });
}

pqxx::result Tx::ExecFirst(const ContextPtr& ctx, const std::string& sql) {
  std::string text = begun_ ? sql : "BEGIN; " + sql;
  // From here on the server may hold an open transaction, even if the answer is lost.
  begun_ = true;
  return run([&] { return ExecSimple(*conn_, lease_.conn(), ctx, text); });
}

std::string Tx::Quote(std::string_view value) { return conn_->quote(std::string(value)); }

void Tx::Savepoint(const ContextPtr& ctx) {
  begin(ctx);
  run([&] { return ExecSimple(*conn_, lease_.conn(), ctx, "SAVEPOINT part"); });
}

void Tx::RollbackToSavepoint(const ContextPtr& ctx) {
  run([&] { return ExecSimple(*conn_, lease_.conn(), ctx, "ROLLBACK TO SAVEPOINT part"); });
  failed_ = false;
}

void Tx::Commit() {
  if (!conn_) {
    throw std::logic_error("commit of a finished transaction");
  }
  if (!begun_) {
    conn_.reset();  // nothing ran: nothing to commit
    return;
  }
  // After a failed statement the database would answer COMMIT with a silent rollback.
  if (failed_) {
    throw std::logic_error("commit of a transaction whose statement failed");
  }
  run([&] { return conn_->exec("COMMIT"); });
  sendNotifications();
  conn_.reset();
}

void Tx::NotifyAfterCommit(std::string_view channel, std::string_view payload) {
  std::pair<std::string, std::string> n{std::string(channel), std::string(payload)};
  if (std::find(notifications_.begin(), notifications_.end(), n) == notifications_.end()) {
    notifications_.push_back(std::move(n));
  }
}

void Tx::sendNotifications() {
  static const Prepared kNotify(
      "SELECT set_config('synchronous_commit', 'off', true), pg_notify($1, $2)");
  try {
    for (const auto& [channel, payload] : notifications_) {
      ExecWith(*conn_, lease_.conn(), nullptr, kNotify, {channel, payload});
    }
  } catch (const std::exception& e) {
    // The work is committed and stays so; only its announcement is lost, which listeners make
    // up for by reading again from time to time.
    if (IsDatabaseUnavailable(e)) {
      broken_ = true;
      lease_.Discard();
    }
    LogWarn(std::string("notification after commit failed: ") + e.what());
  }
  notifications_.clear();
}

pqxx::result BookkeepingWrite(const ContextPtr& ctx, Pool& db, const Prepared& stmt,
                              const SqlArgs& args) {
  Tx tx(db, ctx);
  tx.ExecFirst(ctx, "SET LOCAL synchronous_commit = off");
  pqxx::result r = tx.Exec(ctx, stmt, args);
  tx.Commit();
  return r;
}

}  // namespace ostrel::core
