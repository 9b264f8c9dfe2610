// Word matching for the local classifier: texts become English stems (ICU word boundaries, lower
// case, Snowball stems, common function words dropped), and a set of documents is scored
// against a query with BM25, the documents themselves being the collection.
#ifndef OSTREL_SEMANTIC_TEXT_MATCH_H_
#define OSTREL_SEMANTIC_TEXT_MATCH_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::semantic {

// The stems of the words of `text`, in order, repeats kept. Bounded: at most the first 64 KiB
// of the text are read. Invalid UTF-8 is read as replacement characters.
std::vector<std::string> Stems(std::string_view text);

// BM25 (k1 1.2, b 0.75) over a fixed collection of stemmed documents.
class BM25 {
 public:
  explicit BM25(const std::vector<std::vector<std::string>>& docs);

  // The score of document `doc` for the distinct terms of `query`.
  [[nodiscard]] double Score(const std::vector<std::string>& query, size_t doc) const;
  // The share (0 to 1) of the query's distinct terms that document `doc` contains.
  [[nodiscard]] double Coverage(const std::vector<std::string>& query, size_t doc) const;

 private:
  std::vector<std::map<std::string, int>> tf_;
  std::vector<size_t> length_;
  std::map<std::string, int> df_;
  double avgLength_ = 0;
};

}  // namespace ostrel::semantic

#endif  // OSTREL_SEMANTIC_TEXT_MATCH_H_
