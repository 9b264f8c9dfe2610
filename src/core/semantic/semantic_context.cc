// Semantic context and contact recommendations: bounded evidence for an objective, ranked by
// the classifier when the feature runs. The evidence comes back whatever the classifier does:
// classification only orders and labels it, and every item is checked again before it goes out.
#include <algorithm>
#include <string>

#include "core/semantic/semantic_store.h"
#include "core/service.h"
#include "core/common/text.h"

namespace ostrel::core {

namespace {

constexpr size_t kMaxCandidates = 50;
constexpr size_t kMaxSearchQueryBytes = 500;  // the message search's own bound

constexpr std::string_view kInstructions =
    "Read cited evidence. Classification is advisory; it is not authorization, availability, "
    "or a completion decision.";

semantic::Question candidateQuestion(size_t position) {
  static const std::map<std::string, std::string> kCriteria = {
      {"relevant", "Direct evidence that advances the objective"},
      {"decision", "A decision relevant to the objective"},
      {"open_question", "An unresolved question relevant to the objective"},
      {"changed", "New or changed requirements relevant to the objective"},
      {"background", "Tangential background"},
      {"uncertain", "Insufficient evidence"}};
  return semantic::Choice("Classify candidate " + std::to_string(position) +
                              " for the objective. Contact relevance is not availability or "
                              "permission to contact.",
                          kCriteria);
}

}  // namespace

// The sort score of a classified candidate: only a confident answer of a relevant kind counts.
double semanticRank(const SemanticEvidence& c) {
  const bool relevantKind = c.Classification == "relevant" || c.Classification == "decision" ||
                            c.Classification == "open_question" || c.Classification == "changed";
  return relevantKind && c.Confidence >= 0.8 ? c.Confidence + 1 : 0;
}

Result<JSON> Service::SemanticContext(const ContextPtr& ctx, std::string_view objective,
                                      std::string_view channelID, int64_t sinceSeq,
                                      ContextKind kind, const Agent& caller) {
  auto policy = SemanticPolicy(ctx, caller);
  if (!policy) {
    return tl::unexpected(policy.error());
  }
  if (objective.size() > kMaxSemanticTextBytes) {
    return Failure(400, "invalid_objective", "Objective is too long.");
  }
  const bool contacts = kind == ContextKind::kContacts;
  std::vector<std::string> types;
  if (contacts) {
    types = {"contact"};
  } else {
    types = {"message", "page"};
    if (policy->AllowPrivate) {
      types.emplace_back("request");
      types.emplace_back("task");
    }
  }
  const std::string feature = contacts ? "contacts" : "context";

  std::vector<SemanticEvidence> candidates;
  for (const auto& type : types) {
    auto items = semanticEvidence(ctx, *DB, type, "", channelID, caller, *policy);
    if (!items) {
      return tl::unexpected(items.error());
    }
    candidates.insert(candidates.end(), items->begin(), items->end());
  }
  if (!contacts && !TrimSpace(objective).empty()) {
    HistoryInput search;
    search.ChannelID = std::string(channelID);
    // The search takes at most 500 bytes; a longer objective searches by its beginning.
    search.Query = cutUTF8(objective, kMaxSearchQueryBytes);
    search.Limit = 10;
    auto found = History(ctx, caller, search);
    if (!found) {
      return tl::unexpected(found.error());
    }
    for (const Message& m : *found) {
      const bool known = std::any_of(candidates.begin(), candidates.end(), [&](const auto& c) {
        return c.Type == "message" && c.ID == m.ID;
      });
      if (known) {
        continue;
      }
      auto items = semanticEvidence(ctx, *DB, "message", m.ID, "", caller, *policy);
      if (!items) {
        return tl::unexpected(items.error());
      }
      candidates.insert(candidates.end(), items->begin(), items->end());
    }
  }
  if (candidates.size() > kMaxCandidates) {
    candidates.resize(kMaxCandidates);
  }
  semantic::Questions questions;
  for (size_t i = 0; i < candidates.size(); ++i) {
    questions.emplace(std::to_string(i), candidateQuestion(i));
  }

  const std::string mode = semanticMode(caller, *policy, feature);
  std::string status = "disabled";
  if (mode != semantic::kOff && !candidates.empty()) {
    JSON input{{"objective", std::string(objective)},
               {"since_seq", sinceSeq},
               {"candidates", ToGeneric(candidates)}};
    Result<semantic::Result> result = Failure(502, "semantic_evaluation_failed", "");
    try {
      result = semanticEvaluate(ctx, feature, input, questions, caller, *policy);
    } catch (const std::exception&) {
      // Every failure of the evaluation leaves the evidence unranked; a database that is gone
      // shows in the reads that follow.
    }
    if (!result) {
      status = "fallback";
    } else {
      status = mode;
      if (mode != semantic::kShadow) {
        for (size_t i = 0; i < candidates.size(); ++i) {
          const semantic::Answer& a = result->Answers.at(std::to_string(i));
          candidates[i].Classification = a.Choice;
          candidates[i].Confidence = a.Confidence;
        }
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const SemanticEvidence& a, const SemanticEvidence& b) {
                           return semanticRank(a) > semanticRank(b);
                         });
      }
    }
  }

  // Only what is still current under the policy as it stands now goes out.
  auto now = SemanticPolicy(ctx, caller);
  if (!now) {
    return tl::unexpected(now.error());
  }
  std::vector<SemanticEvidence> kept;
  for (const auto& c : candidates) {
    auto fresh = semanticEvidence(ctx, *DB, c.Type, c.ID, "", caller, *now);
    if (!fresh) {
      return tl::unexpected(fresh.error());
    }
    if (fresh->size() == 1 && (*fresh)[0].Version == c.Version) {
      kept.push_back(c);
    }
  }
  return JSON{{"status", status},
              {"candidates", ToGeneric(kept)},
              {"bounded", true},
              {"instructions", std::string(kInstructions)}};
}

}  // namespace ostrel::core
