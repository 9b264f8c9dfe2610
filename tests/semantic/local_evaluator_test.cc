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

TEST(LocalEvaluator, AnswersOtherQuestionsAsUncertain) {
  LocalEvaluator eval("m");
  Questions q{{"0", Choice("rank", {{"high", ""}, {"low", ""}, {"uncertain", ""}})},
              {"1", Choice("rank", {{"high", ""}, {"low", ""}})}};
  auto r = eval.Evaluate(Context::Background(), JSON{{"objective", "x"}}, q);
  ASSERT_TRUE(r);
  EXPECT_TRUE(Validate(*r, q));
  EXPECT_EQ(r->Answers["0"].Choice, "uncertain");
  EXPECT_LT(r->Answers["1"].Confidence, 0.9);

  auto cancelled = Context::WithCancel(Context::Background());
  cancelled->Cancel();
  EXPECT_FALSE(eval.Evaluate(cancelled, JSON{{"text", "x"}}, privacyQuestions()));
}

}  // namespace
}  // namespace ostrel::semantic
