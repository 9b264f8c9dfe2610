// A classifier whose answers a test scripts, with a call counter and a gate that holds calls
// until the test releases them (to line up concurrent checks).
#ifndef OSTREL_TESTS_SUPPORT_SCRIPTED_EVALUATOR_H_
#define OSTREL_TESTS_SUPPORT_SCRIPTED_EVALUATOR_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "semantic/semantic.h"

namespace ostrel::testing {

// A valid answer to each question: key -> (choice, confidence), the rest of the probability
// spread evenly over the other choices.
inline semantic::Result Answered(
    const semantic::Questions& questions, const std::string& model,
    const std::map<std::string, std::pair<std::string, double>>& choices) {
  semantic::Result r;
  r.Model = model;
  for (const auto& [key, q] : questions) {
    auto it = choices.find(key);
    semantic::Answer a;
    a.Type = "choice";
    a.Choice = it != choices.end() ? it->second.first : q.Criteria.begin()->first;
    a.Confidence = it != choices.end() ? it->second.second : 0.95;
    const double chosen = 0.97;
    for (const auto& [c, unused] : q.Criteria) {
      a.Probabilities[c] = c == a.Choice ? chosen : (1 - chosen) / double(q.Criteria.size() - 1);
    }
    r.Answers[key] = a;
  }
  return r;
}

class ScriptedEvaluator : public semantic::Evaluator {
 public:
  using Script = std::function<tl::expected<semantic::Result, std::string>(
      const JSON& input, const semantic::Questions& questions)>;

  explicit ScriptedEvaluator(std::string model = "varnook/zov-1") : model_(std::move(model)) {}

  // Every call answers the privacy check's questions with these choices.
  void answer(std::string need, std::string sensitivity, std::string category,
              double confidence = 0.95) {
    std::lock_guard<std::mutex> lock(mu_);
    script_ = [=, this](const JSON&, const semantic::Questions& q) {
      return tl::expected<semantic::Result, std::string>(
          Answered(q, model_, {{"need", {need, confidence}},
                               {"sensitivity", {sensitivity, confidence}},
                               {"category", {category, confidence}}}));
    };
  }
  void script(Script s) {
    std::lock_guard<std::mutex> lock(mu_);
    script_ = std::move(s);
  }
  // Calls wait at the gate until open() (or until their context ends).
  void close() {
    std::lock_guard<std::mutex> lock(mu_);
    gated_ = true;
  }
  void open() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      gated_ = false;
    }
    cv_.notify_all();
  }
  // Waits until `n` calls have arrived (at the gate or past it); false after 10 s.
  bool waitForCalls(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_ >= n; });
  }
  int calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  const std::string& model() const { return model_; }

  tl::expected<semantic::Result, std::string> Evaluate(const ContextPtr& ctx, const JSON& input,
                                                       const semantic::Questions& q) override {
    Script s;
    {
      std::unique_lock<std::mutex> lock(mu_);
      ++calls_;
      cv_.notify_all();
      while (gated_ && !ctx->Done()) {
        cv_.wait_for(lock, std::chrono::milliseconds(5));
      }
      if (ctx->Done()) {
        return tl::unexpected(ctx->Err().value_or("done"));
      }
      s = script_;
    }
    if (!s) {
      return tl::unexpected(std::string("no script"));
    }
    return s(input, q);
  }

 private:
  std::string model_;
  std::mutex mu_;
  std::condition_variable cv_;
  Script script_;
  bool gated_ = false;
  int calls_ = 0;
};

}  // namespace ostrel::testing

#endif  // OSTREL_TESTS_SUPPORT_SCRIPTED_EVALUATOR_H_
