// The stand-in of the Responses API (responses_mock.mjs beside this file) run as a program by a
// test: its base URL, steps added while it runs, and the requests it recorded.
#ifndef OSTREL_TESTS_INTEROP_CODEX_RESPONSES_STANDIN_H_
#define OSTREL_TESTS_INTEROP_CODEX_RESPONSES_STANDIN_H_

#include <string>

#include "base/json.h"
#include "child.h"
#include "server_process.h"
#include "test_paths.h"

namespace ostrel::testing {

class ModelStandIn {
 public:
  ModelStandIn()
      : child_({"node", std::string(kSourceDir) + "/tests/interop/codex/responses_mock.mjs"}) {
    JSON first = JSON::parse(child_.ReadLine(), nullptr, false);
    if (first.is_object()) {
      base_ = first.value("base_url", "");
      origin_ = "http://127.0.0.1:" + std::to_string(first.value("port", 0));
    }
  }
  // The base URL Codex's model provider names (empty when the stand-in did not start).
  [[nodiscard]] const std::string& base() const { return base_; }
  // Appends steps (one object or an array) to the script.
  bool push(const JSON& steps) {
    return Request(origin_, "POST", "/_mock/steps", steps.dump()).status == 200;
  }
  // Every request recorded so far.
  JSON requests() { return Request(origin_, "GET", "/_mock/requests").json(); }

 private:
  Child child_;
  std::string base_;
  std::string origin_;
};

}  // namespace ostrel::testing

#endif  // OSTREL_TESTS_INTEROP_CODEX_RESPONSES_STANDIN_H_
