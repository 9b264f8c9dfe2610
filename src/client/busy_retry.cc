#include "client/busy_retry.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "base/ids.h"

namespace ostrel::client {

namespace {

using std::chrono::milliseconds;

std::mutex& policyMu() {
  static std::mutex mu;
  return mu;
}

BusyRetry& policySlot() {
  static BusyRetry policy;
  return policy;
}

// A fraction in [0, 1) from the secure source: spreads the returns of clients turned away at
// the same moment.
double spread() {
  uint32_t r = 0;
  RandomBytes(&r, sizeof r);
  return static_cast<double>(r) / 4294967296.0;
}

}  // namespace

BusyRetry busyRetry() {
  std::lock_guard lock(policyMu());
  return policySlot();
}

void SetBusyRetry(const BusyRetry& policy) {
  std::lock_guard lock(policyMu());
  policySlot() = policy;
}

milliseconds retryAfterWait(std::optional<std::string_view> header, const BusyRetry& policy) {
  milliseconds wait = policy.fallback;
  // The HTTP client hands header values over without their surrounding blanks.
  const std::string_view v = header.value_or(std::string_view());
  if (!v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Whole seconds; a value of more digits than any sane wait is simply the longest one.
    wait = v.size() > 6 ? policy.most : milliseconds(std::stoll(std::string(v)) * 1000);
  }
  return std::clamp(wait, policy.least, std::max(policy.least, policy.most));
}

bool mediaTransfer(std::string_view method, std::string_view path) {
  const std::string_view route = path.substr(0, path.find('?'));
  if (method == "POST") {
    return route.starts_with("/uploads");
  }
  return method == "GET" && (route == "/export" || route.starts_with("/blobs/"));
}

bool mediaBusyText(std::string_view text) {
  return text.find(R"("code":"media_busy")") != std::string_view::npos;
}

namespace {

// The `error` object of a service error body, after an "HTTP <status>: " prefix or not, when it
// carries a message; nullopt for any other text.
std::optional<JSON> serviceError(std::string_view text) {
  if (text.starts_with("HTTP ")) {
    const size_t colon = text.find(": ");
    if (colon == std::string_view::npos) {
      return std::nullopt;
    }
    text.remove_prefix(colon + 2);
  }
  auto body = ParseGenericJSON(text);
  if (!body || !body->is_object()) {
    return std::nullopt;
  }
  JSON error = body->value("error", JSON());
  if (!error.is_object() || !error.contains("message") || !error["message"].is_string()) {
    return std::nullopt;
  }
  return error;
}

// The words of an error that came as JSON: its `error.message`, followed through a message that
// is itself such an error (a tool's failure carrying the service's answer). Anything else stays
// as it is.
std::string refusalWords(std::string_view text) {
  std::string words(text);
  for (int depth = 0; depth < 3; ++depth) {
    auto error = serviceError(words);
    if (!error) {
      break;
    }
    words = (*error)["message"].get<std::string>();
  }
  return words;
}

}  // namespace

bool mediaBusyToolResult(const JSON& result) {
  if (!result.is_object() || !result.value("isError", false)) {
    return false;
  }
  auto content = result.find("content");
  if (content == result.end() || !content->is_array()) {
    return false;
  }
  for (const auto& item : *content) {
    if (!item.is_object() || !item.contains("text") || !item["text"].is_string()) {
      continue;
    }
    auto error = serviceError(item["text"].get<std::string>());
    if (error && error->value("code", "") == "upload_failed" &&
        mediaBusyText((*error)["message"].get<std::string>())) {
      return true;
    }
  }
  return false;
}

std::string serverBusyMessage(const BusyRetry& policy, std::string_view last) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(policy.total).count();
  std::string out = "the server is busy: it had no room for this transfer while it was retried "
                    "for " + std::to_string(seconds) + " s; try again later";
  if (const std::string words = refusalWords(last); !words.empty()) {
    out += " (" + words + ")";
  }
  return out;
}

BusyOutcome retryWhileBusy(const ContextPtr& ctx, const BusyRetry& policy,
                           const std::function<std::optional<milliseconds>()>& attempt) {
  milliseconds waited{0};
  for (;;) {
    const std::optional<milliseconds> asked = attempt();
    if (!asked) {
      return BusyOutcome::kDone;
    }
    const milliseconds left = policy.total - waited;
    if (left <= milliseconds(0)) {
      return BusyOutcome::kStillBusy;
    }
    auto wait = milliseconds(static_cast<int64_t>(static_cast<double>(asked->count()) *
                                                  (1.0 + spread() / 2)));
    wait = std::min(wait, left);
    if (ctx && ctx->WaitFor(wait)) {
      return BusyOutcome::kCancelled;
    }
    if (!ctx) {
      Context::Background()->WaitFor(wait);
    }
    waited += wait;
  }
}

}  // namespace ostrel::client
