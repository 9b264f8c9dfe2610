// A classifier provider plugged in as a program. Each call starts the program in a process
// group of its own, writes one JSON object {model, input, questions} to its standard input and
// reads one Result as JSON from its standard output (at most 1 MiB). The program is killed, with
// everything it started, when the call's context ends (deadline or cancellation), when its
// output grows past the bound, and after it answers. The provider credential reaches it only
// through its environment (OSTREL_SEMANTIC_API_KEY), never on a command line.
#ifndef OSTREL_SEMANTIC_COMMAND_EVALUATOR_H_
#define OSTREL_SEMANTIC_COMMAND_EVALUATOR_H_

#include <cstddef>
#include <string>

#include "semantic/semantic.h"

namespace ostrel::semantic {

struct CommandOptions {
  std::string Command;  // run as /bin/sh -c Command
  std::string Model;    // sent as `model`
  std::string APIKey;   // set as OSTREL_SEMANTIC_API_KEY in the program's environment
  size_t MaxOutput = size_t{1} << 20;
};

class CommandEvaluator : public Evaluator {
 public:
  explicit CommandEvaluator(CommandOptions options) : options_(std::move(options)) {}

  // An error for a program that cannot start, exits non-zero, writes too much or anything but one
  // Result, or is still running when `ctx` ends. Validation against `questions` is the caller's.
  tl::expected<Result, std::string> Evaluate(const ContextPtr& ctx, const JSON& input,
                                             const Questions& questions) override;

 private:
  CommandOptions options_;
};

}  // namespace ostrel::semantic

#endif  // OSTREL_SEMANTIC_COMMAND_EVALUATOR_H_
