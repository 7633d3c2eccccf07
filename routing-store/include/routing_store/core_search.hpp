#pragma once
// Query tokens and candidate scores of the location search, plus the naming of
// its lexical bucket files (shared by the index reader and the fixture writer).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace routing_store::core_search {

// Proximity argument of a search: a point in degrees and a radius in metres.
struct NearBias {
  double latitude = 0.0;
  double longitude = 0.0;
  double radius_m = 0.0;
};

// Tokens of the lower-cased text in text order, duplicates kept. A token is a
// maximal run of alphanumeric characters (Alphabetic property or a Number
// category) of at least two code points.
std::vector<std::string> query_tokens_ordered(std::string_view text);

// The same tokens sorted byte-wise ascending, without duplicates.
std::vector<std::string> query_tokens_for_and(std::string_view text);

// Every non-alphanumeric character becomes a gap; words (single characters
// included) joined by single spaces. Does not lower-case.
std::string normalize_token_gaps(std::string_view text);

// Whether `tokens` is non-empty and occurs, in order but not necessarily
// adjacent, in the tokens of the lower-cased text.
bool phrase_tokens_in_order(std::string_view text, std::span<const std::string> tokens);

// Relevance of one candidate document for a query; higher is better.
double score_token_and_candidate(std::string_view text, std::string_view query,
                                 std::span<const std::string> and_tokens,
                                 std::span<const std::string> ordered_tokens, float latitude,
                                 float longitude, const std::optional<NearBias>& near);

// The index has 256 lexical buckets; a token's bucket is the low byte of the
// 32-bit FNV-1a hash of its UTF-8 bytes.
inline constexpr unsigned kLexicalBucketCount = 256;
std::uint32_t fnv1a_32(std::string_view bytes);
inline std::uint8_t lexical_bucket_of(std::string_view token) {
  return static_cast<std::uint8_t>(fnv1a_32(token) & 0xFFu);
}
// "core-search-lexical-b008.bin" and "core-search-lexical-b008.idx".
std::string lexical_bucket_file_name(std::uint8_t bucket);
std::string lexical_bucket_index_file_name(std::uint8_t bucket);

}  // namespace routing_store::core_search
