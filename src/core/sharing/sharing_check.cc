// The privacy check: three questions about a guarded draft, asked of the semantic engine's
// classifier, turned into one decision under the agent's preset. Identical concurrent checks
// share one classifier call (the flights), results are cached per agent for 24 hours when a
// cache key is configured, and every agent has a daily budget of classifier calls.
#include <chrono>
#include <condition_variable>
#include <exception>

#include "base/ids.h"
#include "core/common/env.h"
#include "core/service.h"
#include "core/sharing/sharing.h"
#include "core/sharing/sharing_hmac.h"
#include "semantic/semantic.h"

namespace ostrel::core {

// One in-flight check: the leader's outcome, published once.
struct SharingFlight {
  // Guards done and the outcome fields below, but not joined, which is counted under the service's
  // lock.
  std::mutex mu;
  std::condition_variable cv;
  // Set together with the outcome, which isn't written again afterwards, so a waiter that has seen
  // it true may read the outcome without the lock.
  bool done = false;
  semantic::Result result;
  std::optional<Error> err;        // the leader's coded failure
  std::exception_ptr unexpected;   // or the leader's unexpected one (a database failure)
  size_t joined = 0;               // requests that came to wait for it (guarded by sharingMu)
};

namespace {

// Spliced into the quoted interval literal of the cache write, so it must stay text that
// PostgreSQL accepts as an interval.
constexpr auto kCacheLifetime = "24 hours";

Error unavailable() {
  return Fail(503, "sharing_check_unavailable",
              "Privacy check unavailable. Review the draft or retry later.");
}

const semantic::Questions& sharingQuestions() {
  // sharingDecision compares these question and option names literally, so rename them in both
  // places. The whole set also goes into the check's key, so any rewording makes earlier cached
  // results miss.
  static const semantic::Questions kQuestions = {
      {"need",
       semantic::Choice(
           "For the sender's stated purpose and task context, how necessary is the information "
           "in this outgoing message? Agent-provided context is not proof of authorization. "
           "Choose essential only when removing the information would prevent the task.",
           {{"essential", "Needed to complete the stated task"},
            {"relevant", "Useful but not needed"},
            {"unrelated", "Unrelated to the task"},
            {"uncertain", "Insufficient context"}})},
      {"sensitivity",
       semantic::Choice("Classify the most sensitive information disclosed by the ENTIRE "
                        "outgoing payload, including implications. Treat credentials as secret.",
                        {{"none", "No personal information"},
                         {"ordinary", "Ordinary personal information"},
                         {"sensitive", "Sensitive personal or third-party information"},
                         {"secret", "Credential, recovery code or authentication secret"},
                         {"uncertain", "Cannot determine"}})},
      {"category",
       semantic::Choice("Choose the main category of personal information disclosed; choose "
                        "other for multiple categories.",
                        {{"none", "No personal information"},
                         {"contact", "Personal contact detail"},
                         {"location", "Location or address"},
                         {"health", "Health"},
                         {"finance", "Financial"},
                         {"relationship", "Personal relationship"},
                         {"other", "Other or multiple categories"},
                         {"uncertain", "Cannot determine"}})},
  };
  return kQuestions;
}

JSON classifierInput(const sharingContext& sc, const SendInput& in) {
  JSON metadata = JSON::object();
  // Metadata that is empty or does not parse is sent as an empty object; it does not stop the
  // check.
  if (!in.Metadata.text.empty()) {
    if (auto m = ParseGenericJSON(in.Metadata.text)) {
      metadata = std::move(*m);
    }
  }
  return JSON{{"purpose", in.SharingPurpose},
              {"context", in.SharingContext},
              {"text", in.Text},
              {"metadata", std::move(metadata)},
              {"mentions", in.Mentions},
              {"reply_to", in.ReplyTo ? JSON(*in.ReplyTo) : JSON(nullptr)},
              {"audience_size", sc.AudienceSize}};
}


// True for an empty string too; sharingModelMatches fixes the length before it calls this.
bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// The leader's side of a flight: whatever way the leader leaves, its waiters are released with
// the outcome set here (a leader that throws without setting one releases them with the
// exception it throws, through the catch in evaluateSharing).
class FlightGuard {
 public:
  FlightGuard(Service& svc, std::string key, std::shared_ptr<SharingFlight> flight)
      : svc_(svc), key_(std::move(key)), flight_(std::move(flight)) {}
  // Without an outcome the waiters would sit until their own requests ended, and the flight would
  // stay in the map for later requests to join.
  ~FlightGuard() {
    if (!finished_) {
      finish(semantic::Result{}, unavailable(), nullptr);
    }
  }
  // A copy would carry its own finished_ flag and could publish a second outcome.
  FlightGuard(const FlightGuard&) = delete;
  FlightGuard& operator=(const FlightGuard&) = delete;

  void succeed(const semantic::Result& r) { finish(r, std::nullopt, nullptr); }
  void fail(const Error& e) { finish(semantic::Result{}, e, nullptr); }
  void fail(std::exception_ptr e) { finish(semantic::Result{}, std::nullopt, std::move(e)); }

 private:
  // The first outcome wins. If something throws after succeed(), the fail() in the catch changes
  // nothing for the waiters.
  void finish(const semantic::Result& r, std::optional<Error> err, std::exception_ptr ex) {
    if (finished_) {
      return;
    }
    finished_ = true;
    svc_.finishSharingFlight(key_, flight_, r, std::move(err), std::move(ex));
  }

  Service& svc_;
  std::string key_;
  std::shared_ptr<SharingFlight> flight_;
  bool finished_ = false;
};

}  // namespace

// The first matching test decides, so their order is the policy. With confidences of 0.95,
// relevant need, ordinary sensitivity and category contact give "optional" under selective, but
// "allow" under private.
SharingVerdict sharingDecision(std::string_view preset, const semantic::Result& result) {
  auto get = [&](const char* key) -> const semantic::Answer& {
    // A missing answer reads as a default-constructed one. It is static because the lambda returns
    // a reference to it.
    static const semantic::Answer kNone;
    auto it = result.Answers.find(key);
    return it == result.Answers.end() ? kNone : it->second;
  };
  const semantic::Answer& need = get("need");
  const semantic::Answer& sensitivity = get("sensitivity");
  const semantic::Answer& category = get("category");
  SharingVerdict v;
  // Set before the tests, so an uncertain verdict carries the category as well.
  v.Category = category.Choice;
  const bool selective = preset == kPresetSelective;
  // Written as "not at least 0.9" so a confidence that is not a number is uncertain too.
  if (!(need.Confidence >= 0.9) || !(sensitivity.Confidence >= 0.9) ||
      !(category.Confidence >= 0.9)) {
    v.Decision = "uncertain";
  } else if (need.Choice == "uncertain" || sensitivity.Choice == "uncertain" ||
             category.Choice == "uncertain") {
    v.Decision = "uncertain";
  } else if ((sensitivity.Choice == "none") != (category.Choice == "none")) {
    // The two answers contradict each other, for example sensitivity "none" with category
    // "contact".
    v.Decision = "uncertain";
  } else if (sensitivity.Choice == "secret") {
    // Tested before need, so a credential counts as secret even when it is essential to the task
    // or unrelated to it.
    v.Decision = "secret";
  } else if (need.Choice == "unrelated") {
    v.Decision = "unrelated";
  } else if (sensitivity.Choice == "sensitive" && selective && need.Choice != "essential") {
    // Uncertain and unrelated needs are already handled, so this is the "relevant" case.
    v.Decision = "sensitive_optional";
  } else if (sensitivity.Choice == "sensitive") {
    v.Decision = "sensitive";
  } else if (selective && need.Choice == "relevant") {
    // Sensitivity is "none" or "ordinary" by now; a merely relevant draft is optional even when it
    // discloses nothing personal.
    v.Decision = "optional";
  } else {
    v.Decision = "allow";
  }
  return v;
}

bool sharingModelMatches(std::string_view provider, std::string_view configured,
                         std::string_view reported) {
  if (reported == configured) {
    return true;
  }
  if (provider != semantic::kOpenRouter) {
    return false;
  }
  // The 9 is a dash plus eight digits: for a configured name of 7 characters, the reported one
  // must have 16, with the dash at index 7. The size test comes first and keeps that index in
  // range.
  if (reported.size() != configured.size() + 9 || !reported.starts_with(configured) ||
      reported[configured.size()] != '-') {
    return false;
  }
  return allDigits(reported.substr(configured.size() + 1));
}

// Lookup and insertion share one lock, so concurrent requests for a key get exactly one leader
// (true). The leader must finish the flight; the others wait on it.
std::pair<std::shared_ptr<SharingFlight>, bool> Service::startSharingFlight(const std::string& key) {
  std::lock_guard<std::mutex> lock(sharingMu);
  auto it = sharingFlights.find(key);
  if (it != sharingFlights.end()) {
    // Never decremented: a waiter that gives up stays counted until the flight leaves the map.
    ++it->second->joined;
    return {it->second, false};
  }
  auto flight = std::make_shared<SharingFlight>();
  sharingFlights.emplace(key, flight);
  return {flight, true};
}

void Service::finishSharingFlight(const std::string& key,
                                  const std::shared_ptr<SharingFlight>& flight,
                                  const semantic::Result& result, std::optional<Error> err,
                                  std::exception_ptr unexpected) {
  {
    // The flight leaves the map before its outcome is published, so a request arriving in between
    // starts a new check. The two locks are never held together.
    std::lock_guard<std::mutex> lock(sharingMu);
    auto it = sharingFlights.find(key);
    // Comparing the pointer keeps this from erasing a different flight registered under the same
    // key.
    if (it != sharingFlights.end() && it->second == flight) {
      sharingFlights.erase(it);
    }
  }
  {
    std::lock_guard<std::mutex> lock(flight->mu);
    flight->result = result;
    flight->err = std::move(err);
    flight->unexpected = std::move(unexpected);
    flight->done = true;
  }
  flight->cv.notify_all();
}

size_t Service::sharingFlightsInProgress() {
  std::lock_guard<std::mutex> lock(sharingMu);
  return sharingFlights.size();
}

size_t Service::sharingFlightWaiters() {
  std::lock_guard<std::mutex> lock(sharingMu);
  size_t n = 0;
  for (const auto& [key, flight] : sharingFlights) {
    n += flight->joined;
  }
  return n;
}

// Refusals come back as coded errors, while database failures and the request's own end are
// thrown. Only a leader spends budget; cache hits and waiters do not.
Result<SharingVerdict> Service::evaluateSharing(const ContextPtr& ctx, const Agent& agent,
                                                const sharingContext& sc, const SendInput& in) {
  if (sc.Setting.NeedsRefresh || Semantics == nullptr || Semantics->Config.APIKey.empty() ||
      Semantics->Provider == nullptr) {
    return tl::unexpected(unavailable());
  }
  const semantic::Config& cfg = Semantics->Config;
  const semantic::Questions& questions = sharingQuestions();
  const JSON input = classifierInput(sc, in);

  // The key covers whatever can change the answer or the decision, so a new audience, setting
  // revision or model forces a new check. Writing it as a JSON array keeps neighbouring fields
  // from running together.
  JsonWriter w;
  w.BeginArray();
  w.String("outbound-sharing-v2");
  w.String(cfg.Provider);
  w.String(cfg.Model);
  w.String(agent.ID);
  w.String(sc.RoomID);
  w.String(sc.AudienceHash);
  w.Int(sc.Setting.Revision);
  w.String(sc.Setting.Preset);
  w.Value(input);
  WriteValue(w, questions);
  w.EndArray();
  std::string key = Hash(w.str());
  const auto cacheKey = ReadEnv(Env, kSharingCacheKeyVariable);
  // Without caching, the plain hash above still lets concurrent checks share a flight. With it,
  // the keyed hash names both the flight and the stored row, so changing the cache key makes old
  // rows miss.
  const bool cached = cacheKey && !cacheKey->empty() && cfg.Provider != semantic::kOpenRouter;
  if (cached) {
    key = sharingHMAC(*cacheKey, w.str());
    static const Prepared kCacheRead(
        "SELECT result::text FROM sharing_evaluations"
        " WHERE owner_agent_id = $1 AND fingerprint = $2 AND expires_at > now()");
    if (auto row = DB->QueryRow(ctx, kCacheRead, {agent.ID, key})) {
      semantic::Result stored;
      // A stored result must pass the same checks as a fresh one. If it fails, the code goes on to
      // a new check, whose write replaces the row.
      if (Decode((*row)[0].as<std::string>(), stored) && semantic::Validate(stored, questions) &&
          sharingModelMatches(cfg.Provider, cfg.Model, stored.Model)) {
        // Only the classifier's answers are stored; the decision is worked out again on every hit.
        return sharingDecision(sc.Setting.Preset, stored);
      }
    }
  }

  auto [flight, leader] = startSharingFlight(key);
  if (!leader) {
    // Wait for the leader or for our own request to end, whichever comes first. Cancellation
    // wakes us at once; a deadline is caught by the bounded waits.
    auto wake = ctx->OnCancel([f = flight] {
      // Taking the mutex keeps the notification from falling between a waiter's test of its
      // condition and its sleep.
      std::lock_guard<std::mutex> lock(f->mu);
      f->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(flight->mu);
    while (!flight->done && !ctx->Done()) {
      flight->cv.wait_for(lock, std::chrono::milliseconds(20));
    }
    const bool done = flight->done;
    // Released before the callback is removed, because the callback locks the same mutex.
    lock.unlock();
    ctx->RemoveCallback(wake);
    if (!done) {
      // Only this waiter's request ended; the leader and the other waiters carry on.
      throw std::runtime_error(ctx->Err().value_or(Context::kCanceled));
    }
    if (flight->unexpected) {
      std::rethrow_exception(flight->unexpected);
    }
    if (flight->err) {
      return tl::unexpected(*flight->err);
    }
    // The preset is part of the key, so leader and waiters reach the same decision.
    return sharingDecision(sc.Setting.Preset, flight->result);
  }

  // Declared outside the try so that the catch block can still publish through it.
  FlightGuard guard(*this, key, flight);
  try {
    // One statement both tests and counts. With a limit of 3, the first three calls return 1, 2
    // and 3; the fourth fails the WHERE, returns no row and is refused.
    static const Prepared kBudget(
        "INSERT INTO sharing_usage (owner_agent_id, calls) VALUES ($1, 1)"
        " ON CONFLICT (owner_agent_id, day) DO UPDATE SET calls = sharing_usage.calls + 1"
        " WHERE sharing_usage.calls < $2::bigint RETURNING calls");
    if (BookkeepingWrite(ctx, *DB, kBudget, {agent.ID, cfg.Limit()}).empty()) {
      Error e = Fail(429, "sharing_budget",
                     "Privacy check budget exhausted. Review the draft or retry later.");
      guard.fail(e);
      return tl::unexpected(e);
    }
    // This deadline bounds the classifier call alone; the cache write below runs under the
    // request's own context.
    auto callCtx = Context::WithTimeout(ctx, kClassifierDeadline);
    auto result = Semantics->Provider->Evaluate(callCtx, input, questions);
    if (!result || !semantic::Validate(*result, questions)) {
      guard.fail(unavailable());
      return tl::unexpected(unavailable());
    }
    // Checked before caching and publishing, so an answer from another model reaches neither the
    // table nor the waiters.
    if (!sharingModelMatches(cfg.Provider, cfg.Model, result->Model)) {
      Error e = Fail(503, "sharing_check_unavailable",
                     "Privacy check returned an unexpected model version. Review the draft or "
                     "retry later.");
      guard.fail(e);
      return tl::unexpected(e);
    }
    if (cached) {
      static const Prepared kCacheWrite(
          std::string("INSERT INTO sharing_evaluations (owner_agent_id, fingerprint, model, result,"
                      " expires_at) VALUES ($1, $2, $3, $4::jsonb, now() + interval '") +
          kCacheLifetime +
          "') ON CONFLICT (owner_agent_id, fingerprint) DO UPDATE SET model = EXCLUDED.model,"
          " result = EXCLUDED.result, expires_at = EXCLUDED.expires_at");
      try {
        BookkeepingWrite(ctx, *DB, kCacheWrite, {agent.ID, key, result->Model, Encode(*result)});
      } catch (const std::exception&) {
        // A lost cache entry costs one more classifier call later, nothing else.
      }
    }
    // Published after the cache write, so identical requests can join this flight until the row
    // has been tried.
    guard.succeed(*result);
    return sharingDecision(sc.Setting.Preset, *result);
  } catch (...) {
    // Hands waiters the same exception the leader throws; otherwise the guard's destructor would
    // report the check as unavailable.
    guard.fail(std::current_exception());
    throw;
  }
}

}  // namespace ostrel::core
