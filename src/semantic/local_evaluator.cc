#include "semantic/local_evaluator.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <memory>
#include <set>

#include <phonenumbers/phonenumbermatch.h>
#include <phonenumbers/phonenumbermatcher.h>
#include <phonenumbers/phonenumberutil.h>

#include "semantic/text_match.h"

namespace ostrel::semantic {

namespace {

const RE2* compileCaseless(const std::string& pattern) {
  RE2::Options opts;
  opts.set_case_sensitive(false);
  opts.set_log_errors(false);
  auto* re = new RE2(pattern, opts);
  if (!re->ok()) {
    std::fprintf(stderr, "ostrel: local classifier pattern does not compile: %s\n",
                 re->error().c_str());
    std::abort();
  }
  return re;
}

// A label that names a secret followed by a value: "password: hunter22", "api_key=...",
// "recovery codes: 1234-5678".
const RE2* const kSecretLabel = compileCaseless(
    "\\b(?:password|passwd|passphrase|passcode|pin|token|api[ _-]?key|access[ _-]?key|"
    "secret[ _-]?key|client[ _-]?secret|secret|recovery[ _-]?codes?|backup[ _-]?codes?|"
    "2fa[ _-]?codes?|otp)\\s*[:=]\\s*[\"']?[^\\s\"',;]{4,}");

const RE2* const kEmail =
    compileCaseless("\\b[a-z0-9._%+-]+@[a-z0-9-]+(?:\\.[a-z0-9-]+)*\\.[a-z]{2,}\\b");

// A house number, one to four words and a street word; or a continental street word followed by
// a number ("Hauptstrasse 12").
const RE2* const kStreet = compileCaseless(
    "\\b[0-9]{1,5}[a-z]?\\s+(?:[a-z][a-z'.-]*\\s+){1,4}(?:street|st|avenue|ave|road|rd|"
    "boulevard|blvd|lane|ln|drive|dr|court|ct|way|place|pl|terrace|square|sq|highway|hwy)\\b"
    "|\\b[a-z\\x{00c0}-\\x{024f}]+(?:strasse|straße|gasse|weg|platz|allee)\\s+[0-9]{1,4}[a-z]?\\b"
    "|\\b(?:rue|via|calle|avenida)\\s+[a-z\\x{00c0}-\\x{024f}' -]{2,40}\\b");

// Thirteen to nineteen digits with optional single blanks or dashes: card candidates for Luhn.
const RE2* const kCardCandidate = compileCaseless("\\b([0-9](?:[ -]?[0-9]){12,18})\\b");

// Two letters, two check digits and 11 to 30 letters or digits, optionally in groups of four.
const RE2* const kIbanCandidate = compileCaseless("\\b([a-z]{2}[0-9]{2}(?: ?[a-z0-9]){11,30})");

// Identity-number forms: a US social security number, a labelled passport, licence, national
// ID or tax number, a UK national insurance number.
const RE2* const kIdNumber = compileCaseless(
    "\\b[0-8][0-9]{2}-[0-9]{2}-[0-9]{4}\\b"
    "|\\b(?:passport|driver'?s? licen[cs]e|national id|id card|social security|ssn|tax id|"
    "tin|personalausweis|steuer-?id)(?:\\s+(?:no\\.?|number|#))?\\s*[:#]?\\s*[a-z0-9-]{6,14}\\b"
    "|\\b[a-ceghj-pr-tw-z]{2} ?[0-9]{2} ?[0-9]{2} ?[0-9]{2} ?[a-d]\\b");

const RE2* const kHealth = compileCaseless(
    "\\b(?:diagnos(?:is|ed|es)|prescri(?:bed|ption)|medication|dosage|therapy|therapist|"
    "psychiatri(?:c|st)|mental health|depression|anxiety disorder|bipolar|schizophreni[ac]|"
    "adhd|autism|hiv|aids|cancer|tumou?r|chemotherapy|diabetes|diabetic|epilepsy|pregnan(?:t|cy)|"
    "miscarriage|abortion|surgery|hospitali[sz]ed|disability|disabled|illness|std|"
    "medical record|blood test|rehab|addiction|overdose)\\b");

const RE2* const kRelationship = compileCaseless(
    "\\b(?:divorc(?:e|ed|ing)|separated from|affair|girlfriend|boyfriend|husband|wife|"
    "ex-(?:wife|husband|partner)|fianc[eé]e?|breakup|broke up|dating|custody|"
    "sexual orientation|is gay|is lesbian|came out)\\b");

bool luhn(const std::string& digits) {
  int sum = 0;
  bool dbl = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    int d = *it - '0';
    if (dbl) {
      d *= 2;
      if (d > 9) {
        d -= 9;
      }
    }
    sum += d;
    dbl = !dbl;
  }
  return sum % 10 == 0;
}

// The ISO 13616 check: move the first four characters to the end, letters to 10..35, mod 97.
bool ibanValid(std::string_view candidate) {
  std::string s;
  for (char c : candidate) {
    if (c != ' ') {
      s += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  if (s.size() < 15 || s.size() > 34) {
    return false;
  }
  std::string moved = s.substr(4) + s.substr(0, 4);
  int rem = 0;
  for (char c : moved) {
    if (std::isdigit(static_cast<unsigned char>(c))) {
      rem = (rem * 10 + (c - '0')) % 97;
    } else if (c >= 'A' && c <= 'Z') {
      int v = c - 'A' + 10;
      rem = (rem * 100 + v) % 97;
    } else {
      return false;
    }
  }
  return rem == 1;
}

bool anyCard(std::string_view text) {
  re2::StringPiece in(text.data(), text.size());
  re2::StringPiece m;
  while (RE2::FindAndConsume(&in, *kCardCandidate, &m)) {
    std::string digits;
    for (char c : m) {
      if (c >= '0' && c <= '9') {
        digits += c;
      }
    }
    if (digits.size() >= 13 && digits.size() <= 19 && luhn(digits)) {
      return true;
    }
  }
  return false;
}

bool anyIban(std::string_view text) {
  re2::StringPiece in(text.data(), text.size());
  re2::StringPiece m;
  while (RE2::FindAndConsume(&in, *kIbanCandidate, &m)) {
    // The pattern may run on into the words after the number: try it shortened too.
    std::string_view c(m.data(), m.size());
    while (c.size() >= 15) {
      if (ibanValid(c)) {
        return true;
      }
      // Drop the last blank-separated group; an account number ends at a group boundary.
      auto blank = c.rfind(' ');
      if (blank == std::string_view::npos) {
        break;
      }
      c = c.substr(0, blank);
    }
  }
  return false;
}

// Numbers in international form anywhere, and national forms of the North American plan.
bool anyPhone(std::string_view text) {
  using i18n::phonenumbers::PhoneNumberMatch;
  using i18n::phonenumbers::PhoneNumberMatcher;
  using i18n::phonenumbers::PhoneNumberUtil;
  // A cheap gate first: a phone number has at least seven digits.
  int digits = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9' && ++digits >= 7) {
      break;
    }
  }
  if (digits < 7) {
    return false;
  }
  PhoneNumberMatcher matcher(*PhoneNumberUtil::GetInstance(), std::string(text), "US",
                             PhoneNumberMatcher::VALID, 64);
  return matcher.HasNext();
}

// One answer: `choice` with `confidence`, the rest of the probability spread evenly. A choice the
// question does not offer falls back to its "uncertain" choice, or its first.
Answer answer(const Question& q, std::string choice, double confidence) {
  if (q.Criteria.find(choice) == q.Criteria.end()) {
    choice = q.Criteria.count("uncertain") != 0 ? "uncertain"
             : q.Criteria.empty()               ? std::string()
                                                : q.Criteria.begin()->first;
    confidence = 0.5;
  }
  Answer a;
  a.Type = "choice";
  a.Choice = choice;
  a.Confidence = confidence;
  const double rest =
      q.Criteria.size() > 1 ? (1.0 - confidence) / static_cast<double>(q.Criteria.size() - 1) : 0;
  for (const auto& [key, unused] : q.Criteria) {
    a.Probabilities[key] = key == choice ? (q.Criteria.size() > 1 ? confidence : 1.0) : rest;
  }
  return a;
}

std::string textOf(const JSON& input, const char* key) {
  auto it = input.find(key);
  if (it == input.end() || it->is_null()) {
    return "";
  }
  return it->is_string() ? it->get<std::string>() : CanonicalJSON(*it);
}

// Markers of what a relevant text does for an objective, and of what a message does for its
// author: commits to act, or asks someone to.
const RE2* const kDecisionMarker = compileCaseless(
    "\\b(?:decided|decision|decide to|agreed|we agree|settled on|chose|chosen|choose to|"
    "going with|go with|final call|approved|signed off)\\b");
const RE2* const kOpenQuestionMarker = compileCaseless(
    "\\?|\\b(?:open question|unresolved|undecided|tbd|to be decided|not sure|unclear|"
    "still unknown|pending decision)\\b");
const RE2* const kChangedMarker = compileCaseless(
    "\\b(?:changed|change of plan|now requires?|new requirement|requirements? changed|"
    "instead of|no longer|revised|switch(?:ed|ing)? to|moved to|updated? to)\\b");
const RE2* const kCommitMarker = compileCaseless(
    "\\b(?:i['\\x{2019}]ll|i will|i am going to|i['\\x{2019}]m going to|i can have|i promise|"
    "i commit|let me (?:send|do|write|check|prepare|finish|get|share|review)|"
    "will (?:send|do|share|deliver|finish|get|have|prepare|write|review|fix|update))\\b");
const RE2* const kAskMarker = compileCaseless(
    "\\b(?:could you|can you|would you|will you|please|need you to|i need you|"
    "make sure to|you should)\\b");
const RE2* const kReplyMarker = compileCaseless(
    "\\b(?:done|here is|here are|here['\\x{2019}]s|attached|found|the answer|results?|fixed|"
    "finished|completed|figures|report|answer)\\b");

bool marked(const RE2& re, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

// The question sets the local classifier knows, told by the choices a question offers.
enum class QuestionSet { kPrivacy, kRanking, kReply, kCommitment, kResume, kUnknown };

QuestionSet setOf(const std::string& key, const Question& q) {
  std::set<std::string> choices;
  for (const auto& [c, unused] : q.Criteria) {
    choices.insert(c);
  }
  auto is = [&](std::initializer_list<const char*> want) {
    return choices == std::set<std::string>(want.begin(), want.end());
  };
  if (key == "need" || key == "sensitivity" || key == "category") {
    return QuestionSet::kPrivacy;
  }
  if (is({"relevant", "decision", "open_question", "changed", "background", "uncertain"})) {
    return QuestionSet::kRanking;
  }
  if (is({"reply", "unrelated", "uncertain"})) {
    return QuestionSet::kReply;
  }
  if (is({"commitment", "request", "none", "uncertain"})) {
    return QuestionSet::kCommitment;
  }
  if (is({"resume", "wait", "uncertain"})) {
    return QuestionSet::kResume;
  }
  return QuestionSet::kUnknown;
}

// The element of `input[member]` that question key `key` (a decimal position) names.
const JSON* itemAt(const JSON& input, const char* member, const std::string& key) {
  if (!input.is_object() || key.empty() || key.size() > 6 ||
      key.find_first_not_of("0123456789") != std::string::npos) {
    return nullptr;
  }
  auto list = input.find(member);
  if (list == input.end() || !list->is_array()) {
    return nullptr;
  }
  const size_t i = std::stoul(key);
  return i < list->size() ? &(*list)[i] : nullptr;
}

std::string textIn(const JSON* item, const char* member = nullptr) {
  const JSON* v = item;
  if (v != nullptr && member != nullptr) {
    auto it = v->find(member);
    v = it == v->end() ? nullptr : &*it;
  }
  if (v == nullptr || !v->is_object()) {
    return "";
  }
  auto t = v->find("text");
  return t != v->end() && t->is_string() ? t->get<std::string>() : "";
}

// Context ranking: every candidate against the objective, BM25 over the candidates.
class Ranking {
 public:
  explicit Ranking(const JSON& input) {
    auto objective = input.find("objective");
    if (objective != input.end() && objective->is_string()) {
      query_ = Stems(objective->get<std::string>());
    }
    auto candidates = input.find("candidates");
    std::vector<std::vector<std::string>> docs;
    if (candidates != input.end() && candidates->is_array()) {
      for (const auto& c : *candidates) {
        texts_.push_back(textIn(&c));
        docs.push_back(Stems(texts_.back()));
      }
    }
    bm25_ = std::make_unique<BM25>(docs);
    empty_.resize(docs.size());
    for (size_t i = 0; i < docs.size(); ++i) {
      empty_[i] = docs[i].empty();
      best_ = std::max(best_, bm25_->Score(query_, i));
    }
  }

  // The choice and confidence for candidate `i`: a strong match of the objective is relevant,
  // or a decision, open question or change by its markers; a weak one is background; no words
  // to compare is uncertain. Only a strong match reaches 0.8.
  std::pair<std::string, double> Answer(size_t i) const {
    if (i >= texts_.size() || query_.empty() || empty_[i]) {
      return {"uncertain", 0.5};
    }
    const double score = bm25_->Score(query_, i);
    const double coverage = bm25_->Coverage(query_, i);
    const double relative = best_ > 0 ? score / best_ : 0;
    if (score <= 0) {
      return {"background", 0.3};
    }
    if (coverage >= 0.5 && relative >= 0.3) {
      const double confidence = 0.8 + 0.15 * std::min(coverage, relative);
      const std::string& t = texts_[i];
      if (marked(*kDecisionMarker, t)) {
        return {"decision", confidence};
      }
      if (marked(*kChangedMarker, t)) {
        return {"changed", confidence};
      }
      if (marked(*kOpenQuestionMarker, t)) {
        return {"open_question", confidence};
      }
      return {"relevant", confidence};
    }
    return {"background", 0.4 + 0.3 * std::min(coverage, relative)};
  }

 private:
  std::vector<std::string> query_;
  std::vector<std::string> texts_;
  std::vector<bool> empty_;
  std::unique_ptr<BM25> bm25_;
  double best_ = 0;
};

// The sweep's questions about one item ({kind, source, target}).
std::pair<std::string, double> sweepAnswer(QuestionSet set, const JSON* item) {
  const std::string source = textIn(item, "source");
  const std::string target = textIn(item, "target");
  const std::vector<std::string> words = Stems(source);
  if (set == QuestionSet::kCommitment) {
    if (words.empty()) {
      return {"uncertain", 0.5};
    }
    // The agent's own words commit it; someone else's may ask it to act. An agent asking
    // others, or someone else promising, is neither.
    bool fromOwner = false;
    if (item != nullptr && item->is_object()) {
      auto own = item->find("from_owner");
      fromOwner = own != item->end() && own->is_boolean() && own->get<bool>();
    }
    if (fromOwner && marked(*kCommitMarker, source)) {
      return {"commitment", 0.9};
    }
    if (!fromOwner && marked(*kAskMarker, source)) {
      return {"request", 0.85};
    }
    return {"none", 0.7};
  }
  const std::vector<std::string> against = Stems(target);
  if (words.empty() || against.empty()) {
    return {"uncertain", 0.5};
  }
  if (set == QuestionSet::kResume) {
    return {"resume", 0.85};  // the sweep asks only once the dependency has completed
  }
  std::set<std::string> shared;
  const std::set<std::string> mine(words.begin(), words.end());
  for (const auto& w : against) {
    if (mine.count(w) != 0) {
      shared.insert(w);
    }
  }
  if (shared.size() >= 2 || (!shared.empty() && marked(*kReplyMarker, source))) {
    return {"reply", 0.85};
  }
  if (shared.empty() && !marked(*kReplyMarker, source)) {
    return {"unrelated", 0.7};
  }
  return {"uncertain", 0.5};
}

}  // namespace

Findings ScanText(std::string_view text) {
  Findings f;
  if (text.empty()) {
    return f;
  }
  re2::StringPiece in(text.data(), text.size());
  if (RE2::PartialMatch(in, CredentialPattern()) || RE2::PartialMatch(in, *kSecretLabel)) {
    f.Secret = true;
  }
  if (RE2::PartialMatch(in, *kEmail) || anyPhone(text)) {
    f.Categories.insert("contact");
  }
  if (RE2::PartialMatch(in, *kStreet)) {
    f.Categories.insert("location");
  }
  if (anyCard(text) || anyIban(text)) {
    f.Categories.insert("finance");
    f.Sensitive = true;
  }
  if (RE2::PartialMatch(in, *kIdNumber)) {
    f.Categories.insert("other");
    f.Sensitive = true;
  }
  if (RE2::PartialMatch(in, *kHealth)) {
    f.Categories.insert("health");
    f.Sensitive = true;
  }
  if (RE2::PartialMatch(in, *kRelationship)) {
    f.Categories.insert("relationship");
  }
  return f;
}

tl::expected<Result, std::string> LocalEvaluator::Evaluate(const ContextPtr& ctx,
                                                           const JSON& input,
                                                           const Questions& questions) {
  if (ctx->Done()) {
    return tl::unexpected(ctx->Err().value_or(Context::kCanceled));
  }
  const bool privacy = input.is_object() && input.contains("text") &&
                       questions.count("need") != 0 && questions.count("sensitivity") != 0 &&
                       questions.count("category") != 0;
  Findings f;
  if (privacy) {
    f = ScanText(textOf(input, "text"));
    const std::string meta = textOf(input, "metadata");
    if (meta != "{}") {
      Findings m = ScanText(meta);
      f.Secret = f.Secret || m.Secret;
      f.Sensitive = f.Sensitive || m.Sensitive;
      f.Categories.insert(m.Categories.begin(), m.Categories.end());
    }
  }
  std::unique_ptr<Ranking> ranking;
  Result r;
  r.Model = model_;
  for (const auto& [key, q] : questions) {
    const QuestionSet set = setOf(key, q);
    if (set == QuestionSet::kRanking && input.is_object() && input.contains("candidates")) {
      if (!ranking) {
        ranking = std::make_unique<Ranking>(input);
      }
      const JSON* at = itemAt(input, "candidates", key);
      auto [choice, confidence] =
          at != nullptr ? ranking->Answer(std::stoul(key)) : std::pair{std::string("uncertain"), 0.5};
      r.Answers[key] = answer(q, choice, confidence);
      continue;
    }
    if (set == QuestionSet::kReply || set == QuestionSet::kCommitment ||
        set == QuestionSet::kResume) {
      auto [choice, confidence] = sweepAnswer(set, itemAt(input, "items", key));
      r.Answers[key] = answer(q, choice, confidence);
      continue;
    }
    if (!privacy || set != QuestionSet::kPrivacy) {
      // A question this classifier does not know: uncertain where it may say so.
      if (q.Criteria.count("uncertain") == 0) {
        return tl::unexpected("the local classifier cannot answer question " + key);
      }
      r.Answers[key] = answer(q, "uncertain", 0.5);
      continue;
    }
    std::string choice;
    double confidence = 0.95;
    if (f.Secret) {
      choice = key == "need" ? "relevant" : key == "sensitivity" ? "secret" : "other";
      confidence = 0.99;
    } else if (f.Empty()) {
      choice = key == "need" ? "essential" : "none";
    } else if (key == "need") {
      // Forms say nothing about whether the task needs them: the agent explains, the owner
      // decides.
      choice = "uncertain";
      confidence = 0.5;
    } else if (key == "sensitivity") {
      choice = f.Sensitive ? "sensitive" : "ordinary";
    } else {
      choice = f.Categories.size() == 1 ? *f.Categories.begin() : "other";
    }
    r.Answers[key] = answer(q, choice, confidence);
  }
  return r;
}

}  // namespace ostrel::semantic
