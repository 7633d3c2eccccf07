/*
 * Builds search index files from a list of documents, and generates the documents too.
 * generate_places draws repeatable pseudo-random places in several scripts. write_search_index
 * then lays their records and texts end to end, collects the documents of each token, and sorts
 * the tokens into buckets. Each bucket becomes one file of postings and, on request, one file of
 * offsets into it; the manifest is written last. All integers and floats go through put_le, so the
 * type passed to it fixes the width of a field.
 */
#include "fixtures/search_writer.hpp"

#include <array>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "routing_store/core_search.hpp"

namespace vantrel::fixtures {

namespace cs = routing_store::core_search;

namespace {

// Appends exactly sizeof(T) bytes. Callers cast sizes to a fixed-width type first, since the width
// of the argument is the width in the file.
template <class T>
void put_le(std::string& out, T value) {
  char raw[sizeof(T)];
  std::memcpy(raw, &value, sizeof(T));  // the hosts are little-endian, like the files
  out.append(raw, sizeof(T));
}

// The fields are written one at a time, so no struct padding gets into the record. Their order
// here is the file layout.
std::string encode_doc_record(const SearchDoc& doc, std::uint32_t text_offset, std::uint32_t text_length) {
  std::string out;
  put_le(out, doc.id);
  put_le(out, doc.latitude);
  put_le(out, doc.longitude);
  put_le(out, doc.kind_code);
  put_le(out, doc.subkind_code);
  put_le(out, doc.extra_code);
  put_le(out, text_offset);
  put_le(out, text_length);
  return out;
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushing before the test brings out errors that buffered writing would otherwise hold back
  // until the destructor, where they would be lost.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

// The name depends only on the token's bucket, so tokens that share a bucket share the file.
std::filesystem::path SearchIndexFiles::bucket_file(std::string_view token) const {
  return bucket_dir / cs::lexical_bucket_file_name(cs::lexical_bucket_of(token));
}

std::filesystem::path SearchIndexFiles::index_file(std::string_view token) const {
  return bucket_dir / cs::lexical_bucket_index_file_name(cs::lexical_bucket_of(token));
}

// Layout: 2-byte token length, token bytes, 4-byte posting count, then 4 bytes per posting. "bach"
// with two postings takes 2 + 4 + 4 + 8 = 18 bytes. The token must be at most 65535 bytes long for
// its length to fit.
std::string encode_bucket_record(std::string_view token, std::span<const std::uint32_t> postings) {
  std::string out;
  put_le(out, static_cast<std::uint16_t>(token.size()));
  out.append(token);
  put_le(out, static_cast<std::uint32_t>(postings.size()));
  for (const std::uint32_t d : postings) put_le(out, d);
  return out;
}

// Layout: 2-byte token length, token bytes, 8-byte offset of the token's record in the bucket
// file. "bach" takes 2 + 4 + 8 = 14 bytes.
std::string encode_index_record(std::string_view token, std::uint64_t record_offset) {
  std::string out;
  put_le(out, static_cast<std::uint16_t>(token.size()));
  out.append(token);
  put_le(out, record_offset);
  return out;
}

SearchIndexFiles write_search_index(const std::filesystem::path& dir, std::span<const SearchDoc> docs,
                                    const SearchIndexOptions& options) {
  SearchIndexFiles files;
  files.manifest = dir / "core-search-manifest.json";
  files.docs = dir / "core-search-docs.bin";
  files.text = dir / "core-search-text.bin";
  files.bucket_dir = dir / options.bucket_dir_key.value_or("core-search-lexical-buckets");
  std::filesystem::create_directories(files.bucket_dir);

  std::string docs_bytes;
  std::string text_bytes;
  // Only a size hint: a wrong figure would cost reallocations or memory, not correctness.
  docs_bytes.reserve(docs.size() * 28);
  std::unordered_map<std::string, std::vector<std::uint32_t>> postings;
  for (std::size_t d = 0; d < docs.size(); ++d) {
    const SearchDoc& doc = docs[d];
    // The offset is taken before the text is appended, so it marks where this text starts: texts
    // of 5 and 3 bytes get offsets 0 and 5. Offsets are 32-bit, so all texts together must stay
    // below 4 GiB.
    docs_bytes += encode_doc_record(doc, static_cast<std::uint32_t>(text_bytes.size()),
                                    static_cast<std::uint32_t>(doc.text.size()));
    text_bytes += doc.text;
    for (auto& token : cs::query_tokens_ordered(doc.text)) {
      auto& list = postings[std::move(token)];
      // Documents come in ascending order, so a repeat within one document can only be the last
      // entry. The text "a b a" in document 0 gives "a" the list [0], and every list is strictly
      // ascending.
      if (list.empty() || list.back() != d) list.push_back(static_cast<std::uint32_t>(d));
    }
  }
  write_bytes(files.docs, docs_bytes);
  write_bytes(files.text, text_bytes);

  std::array<std::string, cs::kLexicalBucketCount> buckets;
  std::array<std::string, cs::kLexicalBucketCount> indexes;
  const auto add = [&](const std::string& token, std::span<const std::uint32_t> list) {
    const std::uint8_t b = cs::lexical_bucket_of(token);
    // Must come before the bucket grows: its size at this point is the offset at which the new
    // record will start.
    indexes[b] += encode_index_record(token, buckets[b].size());
    buckets[b] += encode_bucket_record(token, list);
  };
  // These go in first, so they precede the sorted tokens in their buckets. They are not part of
  // token_count in the manifest.
  for (const auto& record : options.leading_records) add(record.token, record.postings);
  // The unordered map has no fixed order; sorting by token makes the files the same for the same
  // input.
  const std::map<std::string, std::vector<std::uint32_t>> sorted(postings.begin(), postings.end());
  for (const auto& [token, list] : sorted) add(token, list);
  // A bucket without tokens still gets its file, an empty one. The counter is wider than the 8-bit
  // bucket number, so it cannot wrap before reaching the count.
  for (unsigned b = 0; b < cs::kLexicalBucketCount; ++b) {
    const auto bucket = static_cast<std::uint8_t>(b);
    write_bytes(files.bucket_dir / cs::lexical_bucket_file_name(bucket), buckets[b]);
    if (options.with_idx) write_bytes(files.bucket_dir / cs::lexical_bucket_index_file_name(bucket), indexes[b]);
  }

  // ordered_json keeps the keys in the order given here, and the fixed creation time keeps the
  // manifest repeatable.
  nlohmann::ordered_json manifest = {
      {"schema_version", 1},
      {"created_at", "2026-01-01T00:00:00Z"},
      {"source_label", "fixture"},
      {"target_db", "fixture"},
      {"docs_file", files.docs.filename().string()},
      {"text_file", files.text.filename().string()},
      {"lexical_file", "core-search-lexical.bin"},
      {"lexical_bucket_count", cs::kLexicalBucketCount},
      {"doc_count", docs.size()},
      {"token_count", sorted.size()},
  };
  // The key appears only when the option is set; otherwise the files are in the default directory
  // and the manifest does not name it.
  if (options.bucket_dir_key) manifest["lexical_bucket_dir"] = *options.bucket_dir_key;
  write_bytes(files.manifest, manifest.dump(2));
  return files;
}

namespace {

// splitmix64: small, fast and the same on every platform.
class Random {
public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Shifting by 11 leaves 53 bits, as many as a double holds exactly; scaling by 2^-53 gives a
  // value from 0 up to but not including 1.
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // Returns 0 to n - 1; n must not be zero.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  // Low indices far more often than high ones, as with names in real data.
  std::size_t skewed(std::size_t n) {
    // Squaring pulls values towards zero: with n = 4000, u = 0.5 gives index 1000, so half the
    // draws land in the first quarter. The minimum guards the upper end against rounding, and n
    // must be at least 1.
    const double u = unit();
    return std::min(n - 1, static_cast<std::size_t>(static_cast<double>(n) * u * u));
  }

private:
  std::uint64_t state_;
};

struct Script {
  std::vector<std::string_view> syllables;
  std::vector<std::string_view> street_kinds;
  bool spaced;  // words separated by spaces
};

// Built once, on first use; the views point at string literals, which live as long as the program.
// Order matters: the skewed draw takes the first of the six about 41% of the time, and reordering
// changes the places a seed yields.
const std::vector<Script>& scripts() {
  static const std::vector<Script> all = {
      {{"ber", "lin", "ham", "burg", "mün", "chen", "stra", "wald", "dorf", "bach", "feld", "stein", "haus", "kir",
        "ro", "ma", "no", "va", "len", "gar", "ten", "sü", "hof", "ried", "au", "brück", "tal", "ze", "lé", "ny"},
       {"Straße", "Street", "Road", "Avenue", "Platz", "Weg", "Gasse", "Allee"},
       true},
      {{"мо", "ск", "ва", "пе", "тер", "бург", "но", "во", "си", "бир", "ка", "зань", "ро", "стов", "ле", "нин"},
       {"улица", "проспект", "переулок"},
       true},
      {{"αθ", "ή", "να", "θεσ", "σα", "λο", "νί", "κη", "πά", "τρα", "ρό", "δος", "κέρ", "κυ"}, {"οδός", "λεωφόρος"}, true},
      {{"東", "京", "大", "阪", "北", "海", "道", "山", "川", "田", "中", "新", "宿", "橋", "本", "町"},
       {"通り", "駅前", "公園"},
       false},
      {{"الق", "اه", "رة", "دب", "مر", "اك", "بي", "روت", "عم", "ان"}, {"شارع", "طريق"}, true},
      {{"दि", "ल्ली", "मुं", "बई", "कि", "ता", "ब", "घर", "रा", "म", "पु", "र"}, {"मार्ग", "नगर"}, true},
  };
  return all;
}

// Writes index + n in base n, lowest digit first, with syllables as digits. For the first script n
// is 30, so index 0 becomes 30, digits 0 and 1, "berlin". A script needs at least two syllables,
// or the division would never reach zero.
std::string make_word(const Script& script, std::size_t index) {
  // Word `index` of the script's vocabulary: its syllables spell the index.
  std::string word;
  const std::size_t n = script.syllables.size();
  std::size_t rest = index + n;  // at least two syllables
  while (rest > 0) {
    word += script.syllables[rest % n];
    rest /= n;
  }
  return word;
}

}  // namespace

// One generator feeds every choice, so the same seed gives the same places, and a larger count
// only extends the list. Adding, removing or reordering a draw changes everything after it.
std::vector<SearchDoc> generate_places(std::size_t count, std::uint64_t seed) {
  constexpr std::size_t kVocabulary = 4000;
  Random random(seed);
  std::vector<SearchDoc> places;
  places.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const Script& script = scripts()[random.skewed(scripts().size())];
    const char* gap = script.spaced ? " " : "";
    SearchDoc doc;
    doc.id = 1'000'000 + i;
    doc.latitude = static_cast<float>(46.0 + 9.0 * random.unit());
    doc.longitude = static_cast<float>(5.0 + 12.0 * random.unit());
    doc.kind_code = static_cast<std::uint8_t>(random.below(8));
    doc.subkind_code = static_cast<std::uint8_t>(random.below(32));
    // One place in four gets a code below 1000; the others get 65535, which that draw cannot
    // produce.
    doc.extra_code = random.below(4) == 0 ? static_cast<std::uint16_t>(random.below(1000)) : 65535;
    doc.text = make_word(script, random.skewed(kVocabulary));
    switch (random.below(4)) {
      case 0:  // a street with a house number
        doc.text += gap;
        doc.text += script.street_kinds[random.below(script.street_kinds.size())];
        doc.text += ' ';
        doc.text += std::to_string(1 + random.below(250));
        break;
      case 1:  // a place in a town
        doc.text += ", ";
        // Towns come from the first 500 words of the same vocabulary, so they recur across many
        // places.
        doc.text += make_word(script, random.skewed(kVocabulary / 8));
        break;
      case 2:  // a street in a town
        // Scripts without spaces join the street kind straight to the name, as in "東京通り".
        doc.text += gap;
        doc.text += script.street_kinds[random.below(script.street_kinds.size())];
        doc.text += ", ";
        doc.text += make_word(script, random.skewed(kVocabulary / 8));
        break;
      default:  // a bare name
        break;
    }
    places.push_back(std::move(doc));
  }
  return places;
}

}  // namespace vantrel::fixtures
