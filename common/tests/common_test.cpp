/*
 * Checks the small helpers for errors, byte reading, geography, numbers, Unicode text and number
 * parsing against fixed values. The tests share no state and can run in any order. The parsing
 * cases sit in tables of input and expected result, with the input printed on failure. The
 * haversine forms are compared with restated formulas for exact equality, because a change in the
 * order of rounding shows up in the last bit alone.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "vantrel/common/bytes.hpp"
#include "vantrel/common/env.hpp"
#include "vantrel/common/error.hpp"
#include "vantrel/common/geo.hpp"
#include "vantrel/common/numeric.hpp"
#include "vantrel/common/unicode.hpp"

using namespace vantrel::common;

// Error number 2 is ENOENT. The chain runs from the root to the outermost context, while debug()
// prints it the other way round, outermost first.
TEST(Error, DisplaysOutermostAndKeepsChain) {
  Error e = Error::from_errno(2).context("Failed to open graph file: /x.vlmr");
  EXPECT_EQ(e.message(), "Failed to open graph file: /x.vlmr");
  EXPECT_EQ(e.root(), "No such file or directory (os error 2)");
  ASSERT_EQ(e.chain().size(), 2u);
  EXPECT_EQ(e.debug(), "Failed to open graph file: /x.vlmr: No such file or directory (os error 2)");
  Result<int> r = fail("inner");
  auto wrapped = with_context(std::move(r), "outer");
  EXPECT_EQ(wrapped.error().message(), "outer");
}

// Reading from raw + 1 gives an odd offset, and the leading 0xff would show in the result if it
// were read. Little-endian puts 01 lowest, hence 0x04030201.
TEST(Bytes, ReadsUnalignedLittleEndian) {
  const unsigned char raw[] = {0xff, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  EXPECT_EQ(read_le<std::uint32_t>(raw + 1), 0x04030201u);
  EXPECT_EQ(read_le<std::uint64_t>(raw + 1), 0x0807060504030201ull);
}

TEST(Geo, HaversineAndBearing) {
  // One degree of latitude on the 6,371 km sphere.
  EXPECT_NEAR(haversine_m(0, 0, 1, 0), 111194.92664455873, 1e-6);
  // Exact, since both deltas are zero and so is everything computed from them.
  EXPECT_EQ(haversine_m(48.2, 16.3, 48.2, 16.3), 0.0);
  EXPECT_NEAR(bearing_deg(0, 0, 1, 0), 0.0, 1e-9);
  EXPECT_NEAR(bearing_deg(0, 0, 0, 1), 90.0, 1e-9);
  // atan2 gives -90 for due west; adding 360 and taking the remainder brings it to 270.
  EXPECT_NEAR(bearing_deg(0, 0, 0, -1), 270.0, 1e-9);
  EXPECT_NEAR(bearing_deg(0, 0, -1, 0), 180.0, 1e-9);
}

TEST(Geo, HaversineTakesTheSquaredSineAsOneFactor) {
  // a = sin²(Δφ/2) + (cos φ1 × cos φ2) × (s × s), rounded in exactly this order.
  const auto one_factor = [](double lat1, double lon1, double lat2, double lon2) {
    const double s_lat = std::sin((lat2 - lat1) * kDegToRad / 2.0);
    const double s = std::sin((lon2 - lon1) * kDegToRad / 2.0);
    const double a = s_lat * s_lat + (std::cos(lat1 * kDegToRad) * std::cos(lat2 * kDegToRad)) * (s * s);
    return 2.0 * kEarthRadiusM * std::asin(std::sqrt(a));
  };
  // The other grouping, which multiplies by s twice from left to right. It differs from one_factor
  // by rounding alone.
  const auto sine_twice = [](double lat1, double lon1, double lat2, double lon2) {
    const double s_lat = std::sin((lat2 - lat1) * kDegToRad / 2.0);
    const double s = std::sin((lon2 - lon1) * kDegToRad / 2.0);
    const double a = s_lat * s_lat + std::cos(lat1 * kDegToRad) * std::cos(lat2 * kDegToRad) * s * s;
    return 2.0 * kEarthRadiusM * std::asin(std::sqrt(a));
  };
  // Pairs whose last bit depends on the grouping, and plain ones.
  const double pairs[][4] = {{47.0, 10.0, 47.01, 10.08}, {47.0, 10.0, 47.01, 10.10}, {47.0, 10.0, 47.01, 10.26},
                             {0.0, 0.0, 1.0, 0.0},      {-33.9, 151.2, 51.5, -0.1}};
  for (const auto& p : pairs) {
    EXPECT_EQ(haversine_m(p[0], p[1], p[2], p[3]), one_factor(p[0], p[1], p[2], p[3]))
        << p[0] << "," << p[1] << " -> " << p[2] << "," << p[3];
  }
  // Shows that the first pair tells the two groupings apart; otherwise the loop above could pass
  // with either.
  EXPECT_NE(one_factor(47.0, 10.0, 47.01, 10.08), sine_twice(47.0, 10.0, 47.01, 10.08));

  // The location search's form: radians first, atan2 at the end.
  const auto search_form = [](double lat1, double lon1, double lat2, double lon2) {
    // Here each angle is converted before subtracting, where one_factor subtracts degrees first,
    // so the last bits can differ. Swapping the points would not matter to the sines, as they are
    // squared.
    const double phi1 = lat1 * kDegToRad;
    const double phi2 = lat2 * kDegToRad;
    const double s_phi = std::sin((phi1 - phi2) / 2.0);
    const double s = std::sin((lon1 * kDegToRad - lon2 * kDegToRad) / 2.0);
    const double a = s_phi * s_phi + (std::cos(phi1) * std::cos(phi2)) * (s * s);
    // Rounding can take a just above 1 for opposite points, and the square root of a negative
    // number is NaN.
    return 2.0 * kEarthRadiusM * std::atan2(std::sqrt(a), std::sqrt(std::max(1.0 - a, 0.0)));
  };
  for (const auto& p : pairs) EXPECT_EQ(haversine_atan2_m(p[0], p[1], p[2], p[3]), search_form(p[0], p[1], p[2], p[3]));
  EXPECT_EQ(haversine_atan2_m(48.2, 16.3, 48.2, 16.3), 0.0);
}

TEST(Numeric, SaturatingCastAndUnorderedClamp) {
  // NaN becomes 0, values out of range stop at the nearest limit, and fractions are cut towards
  // zero, so -2.5 gives -2.
  EXPECT_EQ(saturating_cast<std::int32_t>(std::nan("")), 0);
  EXPECT_EQ(saturating_cast<std::int32_t>(1e30f), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(saturating_cast<std::int32_t>(-1e30), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(saturating_cast<std::int32_t>(-2.5), -2);
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(saturating_sub<std::int64_t>(5, 7), -2);
  // Plain signed subtraction would overflow here, which is undefined.
  EXPECT_EQ(saturating_sub<std::int64_t>(kMax, -1), kMax);
  EXPECT_EQ(saturating_sub<std::int64_t>(kMin, 1), kMin);
  // The bounds are given upper first, which std::clamp does not allow.
  EXPECT_EQ(clamp_between(5.0, 10.0, 0.0), 5.0);
  EXPECT_EQ(clamp_between(15.0, 10.0, 0.0), 10.0);
  EXPECT_EQ(clamp_between(-1.0, 10.0, 0.0), 0.0);
}

// Full Unicode upper-casing can add characters: the single characters ß and ﬁ each become two
// letters.
TEST(Unicode, TrimAndUpper) {
  struct Case {
    const char* in;
    const char* upper;
  } cases[] = {{"at", "AT"}, {"ı", "I"}, {"ſ", "S"}, {"ß", "SS"}, {"ﬁ", "FI"}, {"ﬆ", "ST"}, {"de", "DE"}};
  for (const auto& c : cases) EXPECT_EQ(to_upper_unicode(c.in), c.upper) << c.in;
  EXPECT_EQ(trim_unicode("\u00a0\u2003 at\t\n\u3000"), "at");
  EXPECT_EQ(trim_unicode("   "), "");
  EXPECT_TRUE(is_blank("\u3000\t"));
  EXPECT_FALSE(is_blank(" x "));
  EXPECT_TRUE(is_valid_utf8("Krems an der Donau – Straße"));
  // C3 opens a two-byte sequence, but 28 is "(" and not a continuation byte.
  EXPECT_FALSE(is_valid_utf8("\xc3\x28"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // encoded surrogate
}

// The largest accepted value is 2^64 - 1; one more overflows and is refused, not clamped. One plus
// is dropped, so "++1" still has a sign left, which from_chars refuses.
TEST(EnvText, ParseUnsignedTakesOnlyDigitsAfterAnOptionalPlus) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> value;
  } cases[] = {{"0", 0},           {"45", 45},           {"+45", 45},          {"007", 7},
               {"18446744073709551615", 18446744073709551615ull},            {"18446744073709551616", std::nullopt},
               {"", std::nullopt}, {"+", std::nullopt},  {"++1", std::nullopt}, {"-1", std::nullopt},
               {" 1", std::nullopt}, {"1 ", std::nullopt}, {"1.0", std::nullopt}, {"0x1", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_unsigned(c.text), c.value) << '"' << c.text << '"';
}

// The range is lopsided: -2^63 fits but 2^63 does not.
TEST(EnvText, ParseSignedTakesOneSignThenDigits) {
  const struct {
    const char* text;
    std::optional<std::int64_t> value;
  } cases[] = {{"250", 250},          {"+250", 250},          {"-5", -5},           {"-0", 0},
               {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
               {"9223372036854775808", std::nullopt},       {"", std::nullopt},   {"-", std::nullopt},
               {"+-5", std::nullopt}, {"--5", std::nullopt}, {"5 s", std::nullopt}, {" 5", std::nullopt},
               {"5.0", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_signed(c.text), c.value) << '"' << c.text << '"';
}

// from_chars reads "inf" and "nan", and "1e999" becomes infinity, so it is the finite check in
// decimal_to that refuses these three. "0x10" fails because reading stops at the x.
TEST(EnvText, ParseDecimalTakesFloatSyntaxWithoutBlanks) {
  const struct {
    const char* text;
    std::optional<double> value;
  } cases[] = {{"20", 20.0},          {"+60.5", 60.5},       {"-3.5", -3.5},        {"1e1", 10.0},
               {".5", 0.5},           {"99.2", 99.2},        {" 20", std::nullopt}, {"20 ", std::nullopt},
               {"abc", std::nullopt}, {"", std::nullopt},    {"+", std::nullopt},   {"+-1", std::nullopt},
               {"0x10", std::nullopt}, {"inf", std::nullopt}, {"nan", std::nullopt}, {"1e999", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_decimal(c.text), c.value) << '"' << c.text << '"';
}

// The limit counts bytes, and the result may be shorter than it but not longer.
TEST(Unicode, TruncateAtCharacterBoundary) {
  EXPECT_EQ(truncate_utf8("abc", 3), "abc");
  EXPECT_EQ(truncate_utf8("abc", 2), "ab");
  EXPECT_EQ(truncate_utf8("a\u00e9\u00e9", 2), "a");          // the cut falls inside the first é
  EXPECT_EQ(truncate_utf8("a\u00e9\u00e9", 3), "a\u00e9");
  EXPECT_EQ(truncate_utf8("\U0001F600x", 3), "");             // a four-byte character
  EXPECT_EQ(truncate_utf8("\U0001F600x", 4), "\U0001F600");
}
