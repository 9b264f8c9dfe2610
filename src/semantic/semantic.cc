#include "semantic/semantic.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace ostrel::semantic {

namespace {

int rank(std::string_view mode) {
  if (mode == kShadow) {
    return 1;
  }
  if (mode == kSuggest) {
    return 2;
  }
  if (mode == kAutomatic) {
    return 3;
  }
  return 0;
}

// A probability or confidence: written so that NaN, which compares false with everything,
// fails too.
bool unitInterval(double x) { return x >= 0 && x <= 1; }

const RE2* compile(const char* what, const std::string& pattern, bool caseSensitive) {
  RE2::Options opts;
  opts.set_case_sensitive(caseSensitive);
  opts.set_log_errors(false);
  auto* re = new RE2(pattern, opts);
  if (!re->ok()) {
    std::fprintf(stderr, "ostrel: %s pattern does not compile: %s\n", what, re->error().c_str());
    std::abort();
  }
  return re;
}

// Built when the library is loaded, not on first use, so a broken pattern stops the program at
// start.
const RE2* const kModelName =
    compile("model-name", "^varnook/zov-[0-9]+(?:\\.[0-9]+)*$", true);
const RE2* const kSnapshotDate = compile("snapshot-date", "^[0-9]{8}$", true);
const RE2* const kCredential = compile("credential",
                                       "-----BEGIN (?:RSA |EC |OPENSSH )?PRIVATE KEY-----"
                                       "|\\bsk-[a-z0-9_-]{20,}\\b"
                                       "|\\bghp_[a-z0-9]{20,}\\b"
                                       "|\\bvq_[0-9a-f]{64}\\b",
                                       false);

}  // namespace

const std::vector<std::string>& Features() {
  static const std::vector<std::string> kAll = {"context",  "attention", "commitments",
                                                "contacts", "memory",    "pages"};
  return kAll;
}

bool ValidMode(std::string_view mode) {
  return mode == kOff || mode == kShadow || mode == kSuggest || mode == kAutomatic;
}

bool ValidFeature(std::string_view feature) {
  for (const auto& f : Features()) {
    if (f == feature) {
      return true;
    }
  }
  return false;
}

std::string_view MinMode(std::string_view a, std::string_view b) {
  return rank(a) < rank(b) ? a : b;
}

bool Config::Enabled(std::string_view feature, std::string_view workspaceID) const {
  if (Mode == kOff) {
    return false;
  }
  auto f = Features.find(std::string(feature));
  if (f == Features.end() || !f->second) {
    return false;
  }
  auto w = Workspaces.find(std::string(workspaceID));
  if (w != Workspaces.end() && w->second) {
    return true;
  }
  auto all = Workspaces.find("*");
  return all != Workspaces.end() && all->second;
}

Question Choice(std::string_view text, std::map<std::string, std::string> criteria) {
  Question q;
  q.Type = "choice";
  q.Instructions = std::string(kPreamble);
  q.Instructions += text;
  q.Criteria = std::move(criteria);
  return q;
}

tl::expected<void, std::string> Validate(const Result& result, const Questions& questions) {
  if (result.Answers.size() != questions.size()) {
    return tl::unexpected(std::string("incomplete semantic answers"));
  }
  for (const auto& [key, question] : questions) {
    auto it = result.Answers.find(key);
    if (it == result.Answers.end() || it->second.Type != "choice" ||
        !unitInterval(it->second.Confidence)) {
      return tl::unexpected(std::string("invalid semantic answer"));
    }
    const Answer& a = it->second;
    if (question.Criteria.find(a.Choice) == question.Criteria.end()) {
      return tl::unexpected(std::string("unknown semantic choice"));
    }
    if (a.Probabilities.size() != question.Criteria.size()) {
      return tl::unexpected(std::string("invalid semantic probabilities"));
    }
    double sum = 0;
    for (const auto& [choice, unused] : question.Criteria) {
      auto p = a.Probabilities.find(choice);
      if (p == a.Probabilities.end() || !unitInterval(p->second)) {
        return tl::unexpected(std::string("invalid semantic probabilities"));
      }
      sum += p->second;
    }
    if (std::fabs(sum - 1.0) > 0.02) {
      return tl::unexpected(std::string("unnormalized semantic probabilities"));
    }
  }
  return {};
}

const RE2& ModelNamePattern() { return *kModelName; }
const RE2& SnapshotDatePattern() { return *kSnapshotDate; }
const RE2& CredentialPattern() { return *kCredential; }

}  // namespace ostrel::semantic
