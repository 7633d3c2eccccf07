#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "routing_store/core_search.hpp"

using namespace routing_store::core_search;
using Tokens = std::vector<std::string>;

TEST(CoreSearchTokens, OrderedTokensFollowUnicodeRules) {
  struct Case {
    const char* text;
    Tokens tokens;
  } cases[] = {
      {"Main-Straße 12, Berlin", {"main", "straße", "12", "berlin"}},
      {"ΟΔΟΣ", {"\u03BF\u03B4\u03BF\u03C2"}},           // final sigma lower-cases to U+03C2
      {"İstanbul", {"stanbul"}},    // "i" + U+0307: the lone "i" is dropped
      {"किताब घर", {"किताब", "घर"}},  // vowel signs are Alphabetic and do not split
      {"o\u02BCclock", {"o\u02BCclock"}},  // modifier apostrophe is a letter
      {"o'clock rock-n-roll", {"clock", "rock", "roll"}},
      {"ab_cd x\u00B7y", {"ab", "cd"}},  // underscore and middle dot separate
      {"x\u00B2 \u2160\u2161", {"x\u00B2", "\u2170\u2171"}},  // other and letter numbers (lower-cased)
      {"東京 \U00020000 \U00020000\U00020001", {"東京", "\U00020000\U00020001"}},  // code points, not units
      {"Stra\xFF" "sse", {"stra", "sse"}},  // invalid bytes separate
      {"!!! ... ---", {}},
      {"main main", {"main", "main"}},
  };
  for (const auto& c : cases) EXPECT_EQ(query_tokens_ordered(c.text), c.tokens) << c.text;
}

TEST(CoreSearchTokens, AndTokensAreUniqueInUnsignedByteOrder) {
  EXPECT_EQ(query_tokens_for_and("b a ab ab ba"), (Tokens{"ab", "ba"}));
  // "é" (C3 A9) sorts after "z" as unsigned bytes; a prefix sorts first.
  EXPECT_EQ(query_tokens_for_and("éa zz ma main"), (Tokens{"ma", "main", "zz", "éa"}));
  EXPECT_TRUE(query_tokens_for_and("a b").empty());
}

TEST(CoreSearchTokens, NormalizeGapsAndPhraseOrder) {
  EXPECT_EQ(normalize_token_gaps("  main--street 5 "), "main street 5");
  EXPECT_EQ(normalize_token_gaps("a,b"), "a b");
  EXPECT_EQ(normalize_token_gaps("Main"), "Main");  // no lower-casing here
  EXPECT_EQ(normalize_token_gaps(" -- "), "");

  EXPECT_FALSE(phrase_tokens_in_order("", {}));
  EXPECT_FALSE(phrase_tokens_in_order("main street", {}));
  const Tokens main_street{"main", "street"};
  EXPECT_TRUE(phrase_tokens_in_order("Old Main Road Street", main_street));
  EXPECT_FALSE(phrase_tokens_in_order("Street Main", main_street));
  const Tokens twice{"main", "main"};
  EXPECT_FALSE(phrase_tokens_in_order("Main Street", twice));
  EXPECT_TRUE(phrase_tokens_in_order("Main Street Main", twice));
}

double score(const char* text, const char* query, std::optional<NearBias> near = std::nullopt,
             float lat = 0.0f, float lon = 0.0f) {
  const auto and_tokens = query_tokens_for_and(query);
  const auto ordered = query_tokens_ordered(query);
  return score_token_and_candidate(text, query, and_tokens, ordered, lat, lon, near);
}

TEST(CoreSearchScore, ExactValues) {
  const NearBias origin{0.0, 0.0, 1000.0};
  std::string repeated;
  for (int i = 0; i < 7; ++i) repeated += "main ";
  std::string long_text(600, 'x');
  struct Case {
    std::string text;
    const char* query;
    std::optional<NearBias> near;
    float lat, lon;
    double expected;
  } cases[] = {
      {"Main Street 5", "Main Street", std::nullopt, 0, 0, 16.927777777777777},
      {"Main Street", "Main Street", std::nullopt, 0, 0, 16.93888888888889},
      {"Main Street", "street main", std::nullopt, 0, 0, 2.0 - 11.0 / 180.0},
      {"Main Main Street", "Main Street", std::nullopt, 0, 0, 17.261111111111113},
      // 7 occurrences add 0.35 × 4, not 0.35 × 6.
      {repeated, "main", std::nullopt, 0, 0, 1.0 + 10.0 + 5.0 + 0.35 * 4.0 - 35.0 / 180.0},
      // The substring bonus is not bound to word boundaries.
      {"Mainzer Street", "main", std::nullopt, 0, 0, 1.0 + 10.0 - 14.0 / 180.0},
      // Only punctuation: no token, no substring or order bonus.
      {"Main Street", "--", std::nullopt, 0, 0, -11.0 / 180.0},
      // The length penalty stops at 3.
      {long_text, "xx", std::nullopt, 0, 0, 1.0 + 10.0 - 3.0},
      // Characters, not bytes: "Straße" is 6 code points.
      {"Straße", "strasse", std::nullopt, 0, 0, 1.0 - 6.0 / 180.0},
      {"Main Street 5", "Main Street", origin, 0.0f, 0.0f, 20.927777777777777},
      {"Main Street 5", "Main Street", origin, 0.0f, 0.01f, 18.001274005957196},
      // Beyond 3 × radius only the distance term: 0.02° of longitude ≈ 2223.9 m.
      {"Main Street 5", "Main Street", NearBias{0.0, 0.0, 700.0}, 0.0f, 0.02f,
       16.927777777777777 + 1.0 / (2223.898483183169 / 1000.0 + 1.0)},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(score(c.text.c_str(), c.query, c.near, c.lat, c.lon), c.expected) << c.text << " / " << c.query;
  }
  // The pinned values hold to the last bit.
  EXPECT_EQ(score("Main Street 5", "Main Street"), 16.927777777777777);
  EXPECT_EQ(score("Main Street", "Main Street"), 16.93888888888889);
  EXPECT_EQ(score("Main Main Street", "Main Street"), 17.261111111111113);
  EXPECT_EQ(score("Main Street 5", "Main Street", origin, 0.0f, 0.01f), 18.001274005957196);
  EXPECT_EQ(score("Main Street 5", "Main Street", origin), 20.927777777777777);
}

TEST(CoreSearchScore, NanCoordinatesGiveNan) {
  const NearBias origin{0.0, 0.0, 1000.0};
  EXPECT_TRUE(std::isnan(score("Main", "main", origin, std::numeric_limits<float>::quiet_NaN(), 0.0f)));
}

TEST(CoreSearchBuckets, FnvBucketAndFileNames) {
  EXPECT_EQ(fnv1a_32("a"), 0xE40C292Cu);
  struct Case {
    const char* token;
    int bucket;
  } cases[] = {{"main", 8}, {"street", 62}, {"ab", 202}, {"berlin", 113}, {"straße", 24}, {"dez", 8}, {"did", 62}};
  for (const auto& c : cases) EXPECT_EQ(lexical_bucket_of(c.token), c.bucket) << c.token;
  EXPECT_EQ(lexical_bucket_file_name(8), "core-search-lexical-b008.bin");
  EXPECT_EQ(lexical_bucket_index_file_name(255), "core-search-lexical-b255.idx");
}
