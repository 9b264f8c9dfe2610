#include "semantic/text_match.h"

#include <cmath>
#include <memory>
#include <set>

#include <libstemmer.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace ostrel::semantic {

namespace {

constexpr size_t kMaxTextBytes = 64 * 1024;
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;

// Words that carry no topic: they would make every text overlap every other.
const std::set<std::string, std::less<>>& stopWords() {
  static const std::set<std::string, std::less<>> kWords = {
      "a",     "about", "after", "all",   "also",  "am",    "an",    "and",   "any",   "are",
      "as",    "at",    "be",    "been",  "but",   "by",    "can",   "could", "did",   "do",
      "does",  "for",   "from",  "had",   "has",   "have",  "he",    "her",   "here",  "him",
      "his",   "how",   "i",     "if",    "in",    "into",  "is",    "it",    "its",   "just",
      "let",   "me",    "my",    "no",    "not",   "now",   "of",    "on",    "or",    "our",
      "out",   "over",  "she",   "should", "so",   "some",  "than",  "that",  "the",   "their",
      "them",  "then",  "there", "these", "they",  "this",  "those", "to",    "too",   "up",
      "us",    "was",   "we",    "were",  "what",  "when",  "where", "which", "who",   "why",
      "will",  "with",  "would", "you",   "your",  "i'll",  "we'll", "it's",  "i'm",   "let's"};
  return kWords;
}

struct StemmerDeleter {
  void operator()(sb_stemmer* s) const { sb_stemmer_delete(s); }
};

// One stemmer and one word iterator per thread: neither may be shared between threads, and
// making them costs more than a short text's whole analysis.
sb_stemmer* threadStemmer() {
  thread_local std::unique_ptr<sb_stemmer, StemmerDeleter> stemmer(
      sb_stemmer_new("english", "UTF_8"));
  return stemmer.get();
}

icu::BreakIterator* threadWords() {
  thread_local std::unique_ptr<icu::BreakIterator> words = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
    return U_SUCCESS(status) ? std::move(it) : nullptr;
  }();
  return words.get();
}

}  // namespace

std::vector<std::string> Stems(std::string_view text) {
  std::vector<std::string> out;
  if (text.size() > kMaxTextBytes) {
    text = text.substr(0, kMaxTextBytes);
  }
  icu::BreakIterator* words = threadWords();
  sb_stemmer* stemmer = threadStemmer();
  if (words == nullptr || stemmer == nullptr || text.empty()) {
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  words->setText(u);
  int32_t start = words->first();
  for (int32_t end = words->next(); end != icu::BreakIterator::DONE;
       start = end, end = words->next()) {
    // Letters and numbers only; punctuation and blanks are boundaries of their own.
    if (words->getRuleStatus() < UBRK_WORD_NONE_LIMIT) {
      continue;
    }
    icu::UnicodeString word(u, start, end - start);
    word.toLower(icu::Locale::getRoot());
    word.findAndReplace(icu::UnicodeString(static_cast<UChar>(0x2019)),
                        icu::UnicodeString(static_cast<UChar>('\'')));
    std::string utf8;
    word.toUTF8String(utf8);
    if (stopWords().count(utf8) != 0) {
      continue;
    }
    const sb_symbol* stem = sb_stemmer_stem(
        stemmer, reinterpret_cast<const sb_symbol*>(utf8.data()), static_cast<int>(utf8.size()));
    if (stem == nullptr) {
      continue;  // out of memory inside the stemmer: the word is skipped
    }
    out.emplace_back(reinterpret_cast<const char*>(stem),
                     static_cast<size_t>(sb_stemmer_length(stemmer)));
  }
  return out;
}

BM25::BM25(const std::vector<std::vector<std::string>>& docs) {
  size_t total = 0;
  for (const auto& doc : docs) {
    std::map<std::string, int> tf;
    for (const auto& t : doc) {
      ++tf[t];
    }
    for (const auto& [t, unused] : tf) {
      ++df_[t];
    }
    tf_.push_back(std::move(tf));
    length_.push_back(doc.size());
    total += doc.size();
  }
  avgLength_ = docs.empty() ? 0 : static_cast<double>(total) / static_cast<double>(docs.size());
}

double BM25::Score(const std::vector<std::string>& query, size_t doc) const {
  if (doc >= tf_.size() || avgLength_ == 0) {
    return 0;
  }
  const double n = static_cast<double>(tf_.size());
  const double norm = kK1 * (1 - kB + kB * static_cast<double>(length_[doc]) / avgLength_);
  double score = 0;
  for (const auto& term : std::set<std::string>(query.begin(), query.end())) {
    auto f = tf_[doc].find(term);
    if (f == tf_[doc].end()) {
      continue;
    }
    const double df = df_.at(term);
    // The "plus one" form keeps the weight positive for a term most documents share.
    const double idf = std::log(1 + (n - df + 0.5) / (df + 0.5));
    const double tf = f->second;
    score += idf * tf * (kK1 + 1) / (tf + norm);
  }
  return score;
}

double BM25::Coverage(const std::vector<std::string>& query, size_t doc) const {
  const std::set<std::string> terms(query.begin(), query.end());
  if (terms.empty() || doc >= tf_.size()) {
    return 0;
  }
  size_t found = 0;
  for (const auto& t : terms) {
    found += tf_[doc].count(t);
  }
  return static_cast<double>(found) / static_cast<double>(terms.size());
}

}  // namespace ostrel::semantic
