// The workspace service: one object whose methods are every operation of the service.
#ifndef OSTREL_CORE_SERVICE_H_
#define OSTREL_CORE_SERVICE_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "base/context.h"
#include "base/json.h"
#include "core/db.h"
#include "core/error.h"
#include "core/metadata.h"

namespace ostrel::semantic {
class Engine;
}

namespace ostrel::core {

struct SharingFlight;

// Whoever mounts the service builds it with DB and BaseURL set and Semantics set or absent.
// One instance serves all concurrent calls; methods keep no state between calls.
class Service {
 public:
  std::shared_ptr<semantic::Engine> Semantics;  // absent: semantic features are off
  std::shared_ptr<Pool> DB;
  std::string BaseURL;  // public origin, no trailing slash

  // Runs `sql` (rows of exactly one JSON column) on the pool and returns the values in row
  // order; no rows is an empty list, which serialises as [].
  std::vector<RawJSON> List(const ContextPtr& ctx, std::string_view sql, const SqlArgs& args = {});

 private:
  // Identical concurrent privacy checks share one classifier call through this table.
  std::mutex sharingMu;
  std::map<std::string, std::shared_ptr<SharingFlight>> sharingFlights;
};

// Locks the workspace row (FOR UPDATE) inside `tx` until it ends: the serialisation point of
// every multi-step write of one workspace. Throws NoRowError when the workspace is missing.
void LockWorkspace(const ContextPtr& ctx, Tx& tx, std::string_view workspaceID);

// True when the affected-row count of a guarded update says the guard held (exactly one row).
inline bool GuardHeld(const pqxx::result& r) { return r.affected_rows() == 1; }

// Credential-like text: PEM private-key headers, OpenAI and GitHub secret tokens and the
// service's own credentials. Compiled once at load; a pattern that does not compile stops the
// program.
const RE2& secretPattern();

}  // namespace ostrel::core

#endif  // OSTREL_CORE_SERVICE_H_
