#include <gtest/gtest.h>

#include "semantic/local_evaluator.h"

namespace ostrel::semantic {
namespace {

// The privacy check's three questions, by their criteria keys.
Questions privacyQuestions() {
  return {{"need", Choice("need?", {{"essential", ""}, {"relevant", ""}, {"unrelated", ""},
                                    {"uncertain", ""}})},
          {"sensitivity", Choice("sensitivity?", {{"none", ""}, {"ordinary", ""},
                                                  {"sensitive", ""}, {"secret", ""},
                                                  {"uncertain", ""}})},
          {"category", Choice("category?", {{"none", ""}, {"contact", ""}, {"location", ""},
                                            {"health", ""}, {"finance", ""},
                                            {"relationship", ""}, {"other", ""},
                                            {"uncertain", ""}})}};
}

struct Verdict {
  std::string need, sensitivity, category;
};

Verdict classify(const std::string& text, JSON metadata = JSON::object()) {
  LocalEvaluator eval("ostrel-local-1");
  JSON input{{"purpose", "p"},        {"context", ""},      {"text", text},
             {"metadata", metadata},  {"mentions", JSON::array()},
             {"reply_to", nullptr},   {"audience_size", 3}};
  auto r = eval.Evaluate(Context::Background(), input, privacyQuestions());
  EXPECT_TRUE(r);
  EXPECT_TRUE(Validate(*r, privacyQuestions())) << text;
  EXPECT_EQ(r->Model, "ostrel-local-1");
  return {r->Answers["need"].Choice, r->Answers["sensitivity"].Choice,
          r->Answers["category"].Choice};
}

TEST(LocalEvaluator, OrdinaryTextsPass) {
  for (const char* text : {
           "The build is green again; I merged the fix for the flaky upload test.",
           "Can you review PR 1423 before the 3 pm sync? The token refresh logic moved.",
           "Release 2.14.0 shipped on 2026-12-01 with 37 fixes.",
           "The password field in the login form needs a visible label.",
           "Order ids 1234 and 5678 both failed with timeout after 30 seconds.",
           "We met at the conference; the keynote on compilers was great.",
           "Stack trace: at main.cc:123 in Send(), value 4111 expected 4112",
       }) {
    Verdict v = classify(text);
    EXPECT_EQ(v.need, "essential") << text;
    EXPECT_EQ(v.sensitivity, "none") << text;
    EXPECT_EQ(v.category, "none") << text;
  }
}

TEST(LocalEvaluator, RecognisesCredentialForms) {
  for (const char* text : {
           "use sk-abcdefghij0123456789xyz for the api",
           "password: hunter22",
           "API_KEY=abcd1234efgh",
           "Recovery codes: 1234-5678 9012-3456",
           "token = 'eyJhbGciOi'",
           "-----BEGIN OPENSSH PRIVATE KEY-----",
       }) {
    Verdict v = classify(text);
    EXPECT_EQ(v.sensitivity, "secret") << text;
    EXPECT_NE(v.need, "uncertain") << text << ": an uncertain need would hide the secret";
  }
  Verdict inMetadata = classify("see metadata", JSON{{"note", "password: hunter22"}});
  EXPECT_EQ(inMetadata.sensitivity, "secret");
}

TEST(LocalEvaluator, RecognisesPersonalDataAndAsksForContext) {
  struct Case {
    std::string text;
    std::string sensitivity, category;
  };
  const Case cases[] = {
      {"Reach Dana at dana.lee@example.org tomorrow.", "ordinary", "contact"},
      {"Her number is +44 20 7946 0958.", "ordinary", "contact"},
      {"Call (415) 555-2671 after lunch.", "ordinary", "contact"},
      {"Ship it to 221 Baker Street, London.", "ordinary", "location"},
      {"Die Adresse ist Hauptstrasse 12 in Bern.", "ordinary", "location"},
      {"Card 4111 1111 1111 1111 exp 12/28", "sensitive", "finance"},
      {"Pay to DE89 3704 0044 0532 0130 00 please", "sensitive", "finance"},
      {"SSN 123-45-6789 on the form", "sensitive", "other"},
      {"Passport number: X12345678", "sensitive", "other"},
      {"He was diagnosed with diabetes last year.", "sensitive", "health"},
      {"She is going through a divorce.", "ordinary", "relationship"},
      {"Mail bo@example.com about the chemotherapy schedule", "sensitive", "other"},
  };
  for (const auto& c : cases) {
    Verdict v = classify(c.text);
    EXPECT_EQ(v.need, "uncertain") << c.text;
    EXPECT_EQ(v.sensitivity, c.sensitivity) << c.text;
    EXPECT_EQ(v.category, c.category) << c.text;
  }
  // Digits that fail their checksums are not cards or accounts.
  EXPECT_EQ(classify("Card 4111 1111 1111 1112").category, "none");
  EXPECT_EQ(classify("Pay to DE89 3704 0044 0532 0130 07").category, "none");
}

TEST(LocalEvaluator, UnknownQuestionsAreUncertainWhereOfferedElseRefused) {
  LocalEvaluator eval("m");
  Questions q{{"0", Choice("rank", {{"high", ""}, {"low", ""}, {"uncertain", ""}})}};
  auto r = eval.Evaluate(Context::Background(), JSON{{"objective", "x"}}, q);
  ASSERT_TRUE(r);
  EXPECT_TRUE(Validate(*r, q));
  EXPECT_EQ(r->Answers["0"].Choice, "uncertain");
  EXPECT_LT(r->Answers["0"].Confidence, 0.8);
  // A question without an uncertain choice cannot be answered honestly.
  q.emplace("1", Choice("rank", {{"high", ""}, {"low", ""}}));
  EXPECT_FALSE(eval.Evaluate(Context::Background(), JSON{{"objective", "x"}}, q));

  auto cancelled = Context::WithCancel(Context::Background());
  cancelled->Cancel();
  EXPECT_FALSE(eval.Evaluate(cancelled, JSON{{"text", "x"}}, privacyQuestions()));
}

// The context ranking question of one candidate, as the service asks it.
Question rankingQuestion() {
  return Choice("Classify candidate for the objective.",
                {{"relevant", ""}, {"decision", ""}, {"open_question", ""}, {"changed", ""},
                 {"background", ""}, {"uncertain", ""}});
}

TEST(LocalEvaluator, RanksCandidatesAgainstTheObjective) {
  LocalEvaluator eval("m");
  struct Case {
    const char* text;
    std::string choice;
    bool confident;
  };
  const Case cases[] = {
      {"We decided the billing service stores its ledger in PostgreSQL.", "decision", true},
      {"Which database should the billing service ledger use?", "open_question", true},
      {"Requirements changed: the billing service ledger now requires an audit trail.", "changed", true},
      {"The billing service ledger schema is in the repository.", "relevant", true},
      {"Billing runs on Tuesdays.", "background", false},
      {"Lunch is at noon in the cafeteria.", "background", false},
      {"!!! ???", "uncertain", false},
  };
  JSON candidates = JSON::array();
  Questions q;
  for (size_t i = 0; i < std::size(cases); ++i) {
    candidates.push_back(JSON{{"id", "m" + std::to_string(i)}, {"text", cases[i].text}});
    q.emplace(std::to_string(i), rankingQuestion());
  }
  JSON input{{"objective", "Choose the database for the billing service ledger"},
             {"since_seq", 0},
             {"candidates", candidates}};
  auto r = eval.Evaluate(Context::Background(), input, q);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(Validate(*r, q));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Answer& a = r->Answers[std::to_string(i)];
    EXPECT_EQ(a.Choice, cases[i].choice) << cases[i].text;
    EXPECT_EQ(a.Confidence >= 0.8, cases[i].confident) << cases[i].text;
  }
  // An objective without words leaves every candidate uncertain.
  input["objective"] = "  ...  ";
  r = eval.Evaluate(Context::Background(), input, q);
  ASSERT_TRUE(r);
  for (const auto& [key, a] : r->Answers) {
    EXPECT_EQ(a.Choice, "uncertain") << key;
  }
}

TEST(LocalEvaluator, ReadsCommitmentsRequestsAndRepliesFromMarkersAndOverlap) {
  LocalEvaluator eval("m");
  const Question commitment = Choice("c", {{"commitment", ""}, {"request", ""}, {"none", ""},
                                           {"uncertain", ""}});
  const Question reply = Choice("r", {{"reply", ""}, {"unrelated", ""}, {"uncertain", ""}});
  const Question resume = Choice("s", {{"resume", ""}, {"wait", ""}, {"uncertain", ""}});
  struct Case {
    Question question;
    bool fromOwner;
    const char* source;
    const char* target;
    std::string choice;
  };
  const Case cases[] = {
      {commitment, true, "I'll send the figures by Friday", "", "commitment"},
      {commitment, true, "I\u2019ll send the figures by Friday", "", "commitment"},
      {commitment, false, "I'll send the figures by Friday", "", "none"},
      {commitment, false, "Could you review the release notes?", "", "request"},
      {commitment, true, "Could you review the release notes?", "", "none"},
      {commitment, true, "", "", "uncertain"},
      {reply, false, "The nightly build fails because the linker runs out of memory",
       "Find why the nightly build fails", "reply"},
      {reply, false, "Lunch is at noon", "Find why the nightly build fails", "unrelated"},
      {resume, false, "Find the cause\nThe cause is known", "Publish the report", "resume"},
      {resume, false, "Find the cause", "", "uncertain"},
  };
  JSON items = JSON::array();
  Questions q;
  for (size_t i = 0; i < std::size(cases); ++i) {
    items.push_back(JSON{{"from_owner", cases[i].fromOwner},
                         {"source", {{"text", cases[i].source}}},
                         {"target", {{"text", cases[i].target}}}});
    q.emplace(std::to_string(i), cases[i].question);
  }
  auto r = eval.Evaluate(Context::Background(), JSON{{"items", items}}, q);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(Validate(*r, q));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Answer& a = r->Answers[std::to_string(i)];
    EXPECT_EQ(a.Choice, cases[i].choice) << cases[i].source;
    // Only the positive answers carry the confidence the sweep acts on.
    const bool positive = a.Choice == "commitment" || a.Choice == "request" ||
                          a.Choice == "reply" || a.Choice == "resume";
    EXPECT_EQ(a.Confidence >= 0.8, positive) << cases[i].source;
  }
}

}  // namespace
}  // namespace ostrel::semantic
