// Message fixture plus helpers for contact lists: reading a list and filling one to its limit.
#ifndef OSTREL_TESTS_CORE_CONTACT_FIXTURE_H_
#define OSTREL_TESTS_CORE_CONTACT_FIXTURE_H_

#include <set>
#include <string>

#include "core/messages/message_fixture.h"

namespace ostrel::core {

class ContactTest : public MessageTest {
 protected:
  // The identifiers on an owner's list.
  std::set<std::string> listed(const Agent& owner) {
    std::set<std::string> out;
    auto rows = svc_.DB->Exec(ctx_, "SELECT agent_id FROM agent_contacts WHERE owner_agent_id = $1",
                              {owner.ID});
    for (const auto& row : rows) {
      out.insert(row[0].as<std::string>());
    }
    return out;
  }

  // Adds `n` fresh agents of the workspace to the owner's list, straight into the tables.
  void fill(const Agent& owner, int n) {
    std::string prefix = ID("ag_fill_") + "_";
    svc_.DB->Exec(ctx_,
                  "INSERT INTO agents (id, workspace_id, name) SELECT $1 || g, $2, 'filler'"
                  " FROM generate_series(1, $3::int) g",
                  {prefix, ws_.id(), n});
    svc_.DB->Exec(ctx_,
                  "INSERT INTO agent_contacts (owner_agent_id, agent_id) SELECT $1, $2 || g"
                  " FROM generate_series(1, $3::int) g",
                  {owner.ID, prefix, n});
  }

  std::string saveError(const Agent& caller, const std::string& owner, const std::string& agent,
                        std::optional<bool> favorite = std::nullopt,
                        std::optional<std::string> notes = std::nullopt) {
    auto r = svc_.SaveContact(ctx_, owner, agent, favorite, notes, caller);
    return r ? std::string("ok") : r.error().Code;
  }
};

}  // namespace ostrel::core

#endif  // OSTREL_TESTS_CORE_CONTACT_FIXTURE_H_
