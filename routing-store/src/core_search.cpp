/*
 * Splits text into lower-cased word tokens, scores a candidate text against a query and builds the
 * file names of lexical buckets. Lower-casing comes before splitting, and words of a single code
 * point yield no token. Query tokens exist in two forms, in text order for phrase matching and
 * sorted without repeats for AND matching; scoring receives both from its caller. The functions
 * share no mutable state.
 */
#include "routing_store/core_search.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "vantrel/common/geo.hpp"

namespace routing_store::core_search {

namespace {

bool is_alphanumeric(UChar32 c) {
  // The Alphabetic property, not u_isalnum: combining vowel signs of Indic
  // scripts are Alphabetic and must not split a word.
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
}

// Full, context-sensitive lower-casing with the root locale (final sigma,
// "İ" to "i" + U+0307), UTF-8 in and out.
std::string lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                            nullptr, status);
  if (U_FAILURE(status)) return std::string(text);  // only on allocation failure
  return out;
}

// Calls f(word, code_points) for every maximal run of alphanumeric characters.
template <class F>
void for_each_word(std::string_view text, F&& f) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const std::size_t length = text.size();
  std::size_t i = 0;
  std::size_t start = 0;
  std::size_t count = 0;
  while (i < length) {
    // U8_NEXT moves i past the character, so its first byte is kept here: a word ends before the
    // separator, not after it.
    const std::size_t at = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // Ill-formed UTF-8 gives a negative c, which ends a word just as a space does.
    if (c >= 0 && is_alphanumeric(c)) {
      if (count == 0) start = at;
      ++count;
    } else if (count > 0) {
      f(text.substr(start, at - start), count);
      count = 0;
    }
  }
  // A word that runs to the end of the text has no separator to trigger the call in the loop.
  if (count > 0) f(text.substr(start), count);
}

// Tokens of text that is already lower-cased.
std::vector<std::string> tokens_of_lowered(std::string_view lowered) {
  std::vector<std::string> tokens;
  for_each_word(lowered, [&](std::string_view word, std::size_t code_points) {
    // The limit counts code points, not bytes: "é" takes two bytes but is still dropped.
    if (code_points >= 2) tokens.emplace_back(word);
  });
  return tokens;
}

// Other tokens may stand between the wanted ones: in "a b c", the list a, c matches and c, a does
// not. Taking the earliest match each time is enough, since it leaves the most text for the rest.
// The check for an empty list also protects wanted[next].
bool tokens_in_order(const std::vector<std::string>& text_tokens, std::span<const std::string> wanted) {
  if (wanted.empty()) return false;
  std::size_t next = 0;
  for (const auto& token : text_tokens) {
    if (token == wanted[next] && ++next == wanted.size()) return true;
  }
  return false;
}

std::size_t code_points(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const std::size_t length = text.size();
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    ++count;
  }
  return count;
}

}  // namespace

std::vector<std::string> query_tokens_ordered(std::string_view text) { return tokens_of_lowered(lower(text)); }

std::vector<std::string> query_tokens_for_and(std::string_view text) {
  auto tokens = query_tokens_ordered(text);
  // std::string compares as unsigned bytes, which is the order the index uses.
  std::sort(tokens.begin(), tokens.end());
  // std::unique removes only adjacent repeats, so it depends on the sort.
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  return tokens;
}

// Turns "A--b, c!" into "A b c", with no space at either end. Case is kept, and one-character
// words stay, unlike in the token lists.
std::string normalize_token_gaps(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_word(text, [&](std::string_view word, std::size_t) {
    if (!out.empty()) out += ' ';
    out += word;
  });
  return out;
}

// Only text is lower-cased here; tokens must already be in the form that query_tokens_ordered
// returns.
bool phrase_tokens_in_order(std::string_view text, std::span<const std::string> tokens) {
  if (tokens.empty()) return false;
  return tokens_in_order(query_tokens_ordered(text), tokens);
}

// Each AND token earns one point without being looked up in the text, so the score presumes a
// candidate that already matched them.
double score_token_and_candidate(std::string_view text, std::string_view query,
                                 std::span<const std::string> and_tokens,
                                 std::span<const std::string> ordered_tokens, float latitude,
                                 float longitude, const std::optional<NearBias>& near) {
  // The steps run in this order so that scores are reproducible to the last bit.
  double s = static_cast<double>(and_tokens.size());

  const std::string lowered_text = lower(text);
  const std::string q = normalize_token_gaps(lower(query));
  // This is a substring test that ignores word boundaries: the query "art" also scores on "start".
  // An empty q would be found in any text, hence the first check.
  if (!q.empty() && normalize_token_gaps(lowered_text).find(q) != std::string::npos) s += 10.0;

  const std::vector<std::string> text_tokens = tokens_of_lowered(lowered_text);
  if (tokens_in_order(text_tokens, ordered_tokens)) s += 5.0;

  for (const auto& token : and_tokens) {
    const auto n = std::count(text_tokens.begin(), text_tokens.end(), token);
    // Repeats after the first earn 0.35 each, for at most four: three occurrences add 0.7, five or
    // more add 1.4.
    if (n >= 2) s += 0.35 * static_cast<double>(std::min<std::ptrdiff_t>(n - 1, 4));
  }

  // Long texts lose points: 90 code points cost 0.5, and the cap of 3 is reached at 540.
  s -= std::min(static_cast<double>(code_points(text)) / 180.0, 3.0);

  if (near) {
    const double d = vantrel::common::haversine_atan2_m(static_cast<double>(latitude), static_cast<double>(longitude),
                                                        near->latitude, near->longitude);
    // The bands are exclusive, while the distance term below is added at any range. With a radius
    // of 500 m, a place 1000 m away gets 0.6 + 0.5 = 1.1.
    if (d <= near->radius_m) {
      s += 3.0;
    } else if (d <= 3.0 * near->radius_m) {
      s += 0.6;
    }
    s += 1.0 / (d / 1000.0 + 1.0);
  }
  return s;
}

// 32-bit FNV-1a: xor comes before the multiplication, which wraps modulo 2^32. Empty input returns
// the starting value.
std::uint32_t fnv1a_32(std::string_view bytes) {
  std::uint32_t hash = 0x811C9DC5u;
  for (const char ch : bytes) {
    // Where char is signed, a byte of 0x80 or above would otherwise be sign-extended and disturb
    // the upper bits of the hash.
    hash ^= static_cast<std::uint8_t>(ch);
    hash *= 0x01000193u;
  }
  return hash;
}

// Zero padding to three digits covers the whole range up to 255, so names sort in bucket order:
// bucket 7 gives core-search-lexical-b007.bin.
std::string lexical_bucket_file_name(std::uint8_t bucket) {
  return fmt::format("core-search-lexical-b{:03}.bin", bucket);
}

// Uses the same padding as the .bin name, so the two files of a bucket differ only in extension.
std::string lexical_bucket_index_file_name(std::uint8_t bucket) {
  return fmt::format("core-search-lexical-b{:03}.idx", bucket);
}

}  // namespace routing_store::core_search
