/*
 * Runs SQL over a bounded set of pqxx connections. Pool::Exec borrows a connection for one
 * statement, while Tx keeps its lease for a whole transaction; both go through ExecWith, which
 * ties the statement to the caller's context. A Lease hands its connection back on destruction,
 * and the mutex guards the idle list and the open count that all borrowers share.
 */
#include "core/db.h"

#include "base/log.h"

namespace ostrel::core {

std::optional<pqxx::row> RowReader::QueryRow(const ContextPtr& ctx, std::string_view sql,
                                             const SqlArgs& args) {
  // Rows after the first are ignored; the returned row keeps the result's data alive.
  pqxx::result r = Exec(ctx, sql, args);
  if (r.empty()) {
    return std::nullopt;
  }
  return r[0];
}

pqxx::result ExecWith(pqxx::transaction_base& t, pqxx::connection& conn, const ContextPtr& ctx,
                      std::string_view sql, const SqlArgs& args) {
  if (ctx) {
    if (auto err = ctx->Err()) {
      throw std::runtime_error(*err);
    }
  }
  // These pointers borrow from `args`, which must outlive the call; a null pointer is sent as SQL
  // NULL.
  std::vector<const char*> values;
  values.reserve(args.size());
  for (const auto& a : args) {
    values.push_back(a.c_str());
  }
  uint64_t cb = 0;
  if (ctx) {
    // Asks the server to stop the running statement when the caller goes away.
    cb = ctx->OnCancel([&conn] {
      try {
        conn.cancel_query();
      } catch (...) {
      }
    });
  }
  // Unregisters on return and on throw, before the caller can give the connection back; a late
  // cancel could otherwise hit the next borrower's statement.
  struct Unregister {
    const ContextPtr& ctx;
    uint64_t id;
    ~Unregister() {
      if (ctx && id != 0) {
        ctx->RemoveCallback(id);
      }
    }
  } unregister{ctx, cb};
  return t.exec_params(std::string(sql), pqxx::prepare::make_dynamic_params(values));
}

std::optional<std::string> OptText(const pqxx::field& f) {
  if (f.is_null()) {
    return std::nullopt;
  }
  return f.as<std::string>();
}

std::optional<Time> OptTime(const pqxx::field& f) {
  if (f.is_null()) {
    return std::nullopt;
  }
  // Connections run with TimeZone UTC and ISO dates: "2026-12-14 13:54:02.123456+00".
  std::string s = f.as<std::string>();
  // The example becomes "2026-12-14T13:54:02.123456+00:00": index 10 turns into 'T', and the '+'
  // third from the end shows an offset without minutes.
  if (s.size() > 10 && s[10] == ' ') {
    s[10] = 'T';
  }
  if (s.size() >= 3 && (s[s.size() - 3] == '+' || s[s.size() - 3] == '-')) {
    s += ":00";
  }
  return Time::Parse(s);
}

Lease::~Lease() {
  // A moved-from lease has a null `conn_` and returns nothing.
  if (pool_ != nullptr && conn_) {
    pool_->release(std::move(conn_));
  }
}

Pool::Pool(PoolOptions options) : options_(std::move(options)) {
  // With a limit of 0, Acquire could never open a connection.
  if (options_.max_connections == 0) {
    options_.max_connections = 1;
  }
}

Pool::~Pool() = default;

std::unique_ptr<pqxx::connection> Pool::connect() {
  auto c = std::make_unique<pqxx::connection>(options_.conninfo);
  pqxx::nontransaction t(*c);
  t.exec("SET TIME ZONE 'UTC'; SET DateStyle = 'ISO'");
  return c;
}

Lease Pool::Acquire(const ContextPtr& ctx) {
  std::unique_lock lock(mu_);
  while (true) {
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(c));
    }
    if (open_ < options_.max_connections) {
      // Claims the slot before unlocking, so concurrent borrowers cannot exceed the limit during
      // the slow connect; a failure gives it back and wakes a waiter.
      ++open_;
      lock.unlock();
      try {
        return Lease(this, connect());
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

void Pool::release(std::unique_ptr<pqxx::connection> conn) {
  std::lock_guard lock(mu_);
  if (conn->is_open()) {
    idle_.push_back(std::move(conn));
  } else {
    // A closed connection frees its slot, letting a waiter open a replacement.
    --open_;
  }
  cv_.notify_one();
}

pqxx::result Pool::Exec(const ContextPtr& ctx, std::string_view sql, const SqlArgs& args) {
  Lease lease = Acquire(ctx);
  // Declared after the lease, so it ends before the connection returns to the pool.
  pqxx::nontransaction t(lease.conn());
  return ExecWith(t, lease.conn(), ctx, sql, args);
}

Tx::Tx(Pool& pool, const ContextPtr& ctx) : lease_(pool.Acquire(ctx)) {
  work_ = std::make_unique<pqxx::work>(lease_.conn());
}

Tx::~Tx() {
  if (work_) {
    try {
      work_->abort();
    } catch (const std::exception& e) {
      LogWarn(std::string("rollback failed: ") + e.what());
    }
    // Must go before `lease_` releases the connection it uses.
    work_.reset();
  }
}

pqxx::result Tx::Exec(const ContextPtr& ctx, std::string_view sql, const SqlArgs& args) {
  return ExecWith(*work_, lease_.conn(), ctx, sql, args);
}

void Tx::Commit() {
  // Emptying `work_` first keeps the destructor from aborting, even when commit throws; Exec must
  // not follow.
  auto w = std::move(work_);
  w->commit();
}

}  // namespace ostrel::core
