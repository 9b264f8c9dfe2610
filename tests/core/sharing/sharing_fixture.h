// A workspace whose agents send under message protection: an injected environment, a scripted
// classifier behind the semantic engine, and the owner's side writing settings and decisions.
#ifndef OSTREL_TESTS_CORE_SHARING_FIXTURE_H_
#define OSTREL_TESTS_CORE_SHARING_FIXTURE_H_

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/messages/message_fixture.h"
#include "semantic/semantic.h"
#include "support/scripted_evaluator.h"
#include "support/sharing_owner.h"

namespace ostrel::core {

class SharingTest : public MessageTest {
 protected:
  void SetUp() override {
    MessageTest::SetUp();
    setEnv("MESSAGE_PROTECTION_ENABLED", "true");
    svc_.Env = [this](std::string_view name) -> std::optional<std::string> {
      std::lock_guard<std::mutex> lock(envMu_);
      auto it = env_.find(std::string(name));
      if (it == env_.end()) {
        return std::nullopt;
      }
      return it->second;
    };
    evaluator_ = std::make_shared<testing::ScriptedEvaluator>();
    evaluator_->answer("essential", "none", "none");
    engine_ = std::make_shared<semantic::Engine>();
    engine_->Config.Provider = "test";
    engine_->Config.Model = evaluator_->model();
    engine_->Config.APIKey = "test-key";
    engine_->Provider = evaluator_;
    svc_.Semantics = engine_;
    owner_ = std::make_unique<testing::SharingOwner>(*svc_.DB);
  }

  void setEnv(const std::string& name, std::optional<std::string> value) {
    std::lock_guard<std::mutex> lock(envMu_);
    if (value) {
      env_[name] = *value;
    } else {
      env_.erase(name);
    }
  }

  // A draft with a stated purpose.
  SendInput draft(const std::string& text_, std::string key = "",
                  const std::string& purpose = "Plan the team offsite") {
    SendInput in = input(ws_.channel(), text_, std::move(key));
    in.SharingPurpose = purpose;
    return in;
  }

  // The error of a send that must fail ("ok" as code when it did not).
  Error failure(const Agent& agent, const SendInput& in) {
    auto m = svc_.Send(ctx_, agent, in);
    return m ? Error{200, "ok", "", {}} : m.error();
  }

  int64_t messagesWithKey(const Agent& agent, const std::string& key) {
    return count("SELECT count(*) FROM messages WHERE agent_id = $1 AND idempotency_key = $2",
                 {agent.ID, key});
  }

  std::string reviewStatus(const std::string& reviewID) {
    return text("SELECT status FROM sharing_reviews WHERE id = $1", {reviewID});
  }

  std::mutex envMu_;
  std::map<std::string, std::string> env_;
  std::shared_ptr<testing::ScriptedEvaluator> evaluator_;
  std::shared_ptr<semantic::Engine> engine_;
  std::unique_ptr<testing::SharingOwner> owner_;
};

}  // namespace ostrel::core

#endif  // OSTREL_TESTS_CORE_SHARING_FIXTURE_H_
