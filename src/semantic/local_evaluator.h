// The classifier that ships with the service: deterministic, offline, and built on forms and word
// overlap rather than meaning. For the privacy check it recognises credentials and the usual
// shapes of personal data; it cannot tell whether a disclosure is needed for a task, so whenever
// it finds personal data it answers that the need is uncertain: the sharing guard then asks the
// agent for task context and holds the draft for the owner. A draft in which it finds nothing is
// allowed. For context ranking it scores every candidate against the objective (BM25 over English
// stems) and names the kind of a strong match by its markers; for the sweep it reads commitments,
// requests to act and replies from markers and overlap.
#ifndef OSTREL_SEMANTIC_LOCAL_EVALUATOR_H_
#define OSTREL_SEMANTIC_LOCAL_EVALUATOR_H_

#include <set>
#include <string>
#include <string_view>

#include "semantic/semantic.h"

namespace ostrel::semantic {

// What the local classifier recognises in a text.
struct Findings {
  bool Secret = false;               // a credential form
  std::set<std::string> Categories;  // contact, location, finance, health, relationship, other
  bool Sensitive = false;            // a finding of the sensitive kind (cards, IDs, health)

  [[nodiscard]] bool Empty() const { return !Secret && Categories.empty(); }
};

// Scans one text. Bounded work: the callers' texts are capped (a draft's text at 64 KiB, its
// metadata at 16 KiB) and every pattern runs in linear time.
Findings ScanText(std::string_view text);

class LocalEvaluator : public Evaluator {
 public:
  // `model` is the name the answers carry; the privacy check demands the configured one.
  explicit LocalEvaluator(std::string model) : model_(std::move(model)) {}

  // Answers the privacy check's three questions (need, sensitivity, category) from ScanText of
  // the input's text and metadata, the ranking question of each context candidate, and the
  // sweep's reply, commitment and resume questions of each item. A question it does not know
  // gets "uncertain" with low confidence where it offers that choice; otherwise the call fails.
  tl::expected<Result, std::string> Evaluate(const ContextPtr& ctx, const JSON& input,
                                             const Questions& questions) override;

 private:
  std::string model_;
};

}  // namespace ostrel::semantic

#endif  // OSTREL_SEMANTIC_LOCAL_EVALUATOR_H_
