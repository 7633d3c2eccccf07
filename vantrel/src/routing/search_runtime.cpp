#include "routing/search_runtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "routing/buffered_file.hpp"
#include "routing_store/core_search_manifest.hpp"
#include "vantrel/common/bytes.hpp"
#include "vantrel/common/env.hpp"
#include "vantrel/common/path_text.hpp"

namespace vantrel::routing {

namespace cs = routing_store::core_search;
using common::Error;
using common::fail;
using common::path_text;

namespace {

constexpr std::size_t kBucketBufferBytes = 2u << 20;
constexpr std::size_t kIndexBufferBytes = 512u << 10;
constexpr std::uint64_t kDocRecordBytes = 28;
constexpr const char* kDefaultBucketDir = "core-search-lexical-buckets";

Error open_error(Error cause, const std::filesystem::path& path) {
  return std::move(cause).context(fmt::format("Failed to open {}", path_text(path)));
}

// The directory that holds the file: "" (the working directory) for a bare file
// name; none only for an empty path or a root.
std::optional<std::filesystem::path> parent_directory(const std::filesystem::path& path) {
  if (path.empty() || path.relative_path().empty()) return std::nullopt;
  return path.parent_path();
}

bool no_file_at(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Reads the bucket file record by record and writes one index record per
// bucket record. Only a real end of file ends the bucket: a failed read fails
// the build, so an index never silently stops short.
Result<void> write_bucket_index(const ReadFile& bucket, int out_fd) {
  BufferedReader in(bucket, kBucketBufferBytes);
  BufferedWriter out(out_fd, kIndexBufferBytes);
  std::uint64_t record_offset = 0;
  std::string record;
  for (;;) {
    char length_raw[2];
    auto got = in.read_up_to(length_raw, sizeof length_raw);
    if (!got) return fail(std::move(got.error()));
    if (*got < sizeof length_raw) break;  // end of file, possibly one byte into a record
    const auto token_length = common::read_le<std::uint16_t>(length_raw);
    record.assign(length_raw, sizeof length_raw);
    record.resize(sizeof length_raw + token_length);
    if (auto r = in.read_exact(record.data() + sizeof length_raw, token_length); !r) return r;
    auto doc_count = read_u32_le(in);
    if (!doc_count) return fail(std::move(doc_count.error()));
    char offset_raw[8];
    std::memcpy(offset_raw, &record_offset, sizeof offset_raw);
    record.append(offset_raw, sizeof offset_raw);
    if (auto r = out.write(record); !r) return r;
    // A posting list cut short by the end of the file still gets its entry; the
    // lookup of that token then fails with the read error.
    const std::uint64_t postings_bytes = 4 * static_cast<std::uint64_t>(*doc_count);
    in.skip(postings_bytes);
    record_offset += 6 + token_length + postings_bytes;
  }
  return out.flush();
}

// A temporary file that is closed and removed unless it has been kept.
class TempFile {
public:
  TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  Result<void> close() {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return fail(Error::from_errno(errno));
    return {};
  }
  void keep() { kept_ = true; }

private:
  std::string path_;
  int fd_;
  bool kept_ = false;
};

// Builds the index of a bucket file into a temporary sibling and renames it into
// place only when complete and on disk, so a failed or interrupted build never
// leaves an index that a later search would trust, and concurrent builds of the
// same bucket each install a complete file.
Result<void> build_bucket_index(const std::filesystem::path& bucket_path, const std::filesystem::path& index_path) {
  auto bucket = ReadFile::open(bucket_path);
  if (!bucket) {
    return fail(std::move(bucket.error()).context(fmt::format("Failed to open lexical bucket {}", path_text(bucket_path))));
  }
  const auto create_error = [&](int err) {
    return Error::from_errno(err).context(fmt::format("Failed to create lexical bucket index {}", path_text(index_path)));
  };
  std::string temp_name = index_path.native() + ".tmp.XXXXXX";
  const int fd = ::mkostemp(temp_name.data(), O_CLOEXEC);
  if (fd < 0) return fail(create_error(errno));
  TempFile temp(std::move(temp_name), fd);

  if (auto r = write_bucket_index(*bucket, temp.fd()); !r) return r;
  // mkostemp creates the file private to its owner; the index is as readable as
  // the delivered artifacts.
  ::fchmod(temp.fd(), 0644);
  if (::fsync(temp.fd()) != 0) return fail(Error::from_errno(errno));
  if (auto r = temp.close(); !r) return r;
  if (::rename(temp.path().c_str(), index_path.c_str()) != 0) return fail(create_error(errno));
  temp.keep();

  auto dir = index_path.parent_path();
  if (dir.empty()) dir = ".";
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);  // best effort: the rename has happened either way
    ::close(dir_fd);
  }
  return {};
}

// Step through the index file for the token's first record. An end of file
// (also one byte into a record) means the token is not in the index.
Result<std::optional<std::uint64_t>> find_record_offset(const ReadFile& index, std::string_view token) {
  BufferedReader in(index, kIndexBufferBytes);
  std::string record_token;
  for (;;) {
    char length_raw[2];
    auto got = in.read_up_to(length_raw, sizeof length_raw);
    if (!got) return fail(std::move(got.error()));
    if (*got < sizeof length_raw) return std::nullopt;
    const std::size_t token_length = common::read_le<std::uint16_t>(length_raw);
    record_token.resize(token_length);
    if (auto r = in.read_exact(record_token.data(), token_length); !r) return fail(std::move(r.error()));
    char offset_raw[8];
    if (auto r = in.read_exact(offset_raw, sizeof offset_raw); !r) return fail(std::move(r.error()));
    if (record_token == token) return common::read_le<std::uint64_t>(offset_raw);
  }
}

// The posting list of the bucket record at `offset`; empty when the record
// holds another token (an index that no longer matches its bucket file).
Result<std::vector<std::uint32_t>> read_posting_list(const std::filesystem::path& bucket_path, std::uint64_t offset,
                                                     std::string_view token) {
  auto bucket = ReadFile::open(bucket_path);
  if (!bucket) return fail(open_error(std::move(bucket.error()), bucket_path));
  BufferedReader in(*bucket, kBucketBufferBytes);
  in.seek(offset);
  char length_raw[2];
  if (auto r = in.read_exact(length_raw, sizeof length_raw); !r) return fail(std::move(r.error()));
  std::string record_token(common::read_le<std::uint16_t>(length_raw), '\0');
  if (auto r = in.read_exact(record_token.data(), record_token.size()); !r) return fail(std::move(r.error()));
  if (record_token != token) return std::vector<std::uint32_t>{};
  auto doc_count = read_u32_le(in);
  if (!doc_count) return fail(std::move(doc_count.error()));
  // A count beyond what the file still holds is a short read, found before
  // anything is reserved for it.
  const std::uint64_t postings_bytes = 4 * static_cast<std::uint64_t>(*doc_count);
  if (postings_bytes > in.remaining()) return fail(unexpected_end_of_file());
  std::vector<std::uint32_t> postings(*doc_count);
  if (auto r = in.read_exact(postings.data(), postings_bytes); !r) return fail(std::move(r.error()));
  return postings;
}

Result<std::vector<std::uint32_t>> posting_list(const std::filesystem::path& bucket_dir, std::string_view token) {
  const std::uint8_t bucket = cs::lexical_bucket_of(token);
  const auto bucket_path = bucket_dir / cs::lexical_bucket_file_name(bucket);
  const auto index_path = bucket_dir / cs::lexical_bucket_index_file_name(bucket);
  if (no_file_at(index_path)) {
    if (auto r = build_bucket_index(bucket_path, index_path); !r) return fail(std::move(r.error()));
    if (no_file_at(index_path)) return std::vector<std::uint32_t>{};
  }
  auto index = ReadFile::open(index_path);
  if (!index) return fail(open_error(std::move(index.error()), index_path));
  auto offset = find_record_offset(*index, token);
  if (!offset) return fail(std::move(offset.error()));
  if (!*offset) return std::vector<std::uint32_t>{};
  return read_posting_list(bucket_path, **offset, token);
}

// Keeps the values of `candidates` that are also in `list`; both ascending.
void intersect(std::vector<std::uint32_t>& candidates, const std::vector<std::uint32_t>& list) {
  std::size_t i = 0;
  std::size_t j = 0;
  std::size_t kept = 0;
  while (i < candidates.size() && j < list.size()) {
    if (candidates[i] == list[j]) {
      candidates[kept++] = candidates[i];
      ++i;
      ++j;
    } else if (list[j] < candidates[i]) {
      ++j;
    } else {
      ++i;
    }
  }
  candidates.resize(kept);
}

// Stable order by descending score. A merge sort that only ever asks
// "a.score > b.score": scores may be NaN, which a comparison sort of the
// standard library would not tolerate, and this one stays well defined and
// keeps such hits in document order among their neighbours.
std::vector<std::size_t> order_by_score(const std::vector<SearchDocHit>& hits) {
  const std::size_t n = hits.size();
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::vector<std::size_t> scratch(n);
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, n);
      const std::size_t hi = std::min(lo + 2 * width, n);
      std::size_t i = lo;
      std::size_t j = mid;
      std::size_t k = lo;
      while (i < mid && j < hi) {
        scratch[k++] = hits[order[j]].score > hits[order[i]].score ? order[j++] : order[i++];
      }
      while (i < mid) scratch[k++] = order[i++];
      while (j < hi) scratch[k++] = order[j++];
    }
    order.swap(scratch);
  }
  return order;
}

}  // namespace

common::Result<CoreSearchRuntime> CoreSearchRuntime::load_from_manifest(const std::filesystem::path& manifest_path) {
  auto manifest = routing_store::load_core_search_manifest(manifest_path);
  if (!manifest) {
    return fail(std::move(manifest.error()).context(fmt::format("Failed to load search manifest {}", path_text(manifest_path))));
  }
  const auto dir = parent_directory(manifest_path);
  if (!dir) return fail("Manifest has no parent directory");
  CoreSearchRuntime runtime;
  runtime.docs_path_ = *dir / manifest->docs_file;
  if (!manifest->text_file) return fail("Search manifest is missing text_file");
  runtime.text_path_ = *dir / *manifest->text_file;
  runtime.bucket_dir_ = *dir / manifest->lexical_bucket_dir.value_or(kDefaultBucketDir);
  return runtime;
}

common::Result<std::vector<SearchDocHit>> CoreSearchRuntime::search(std::string_view query, std::size_t limit,
                                                                    const std::optional<NearBias>& near) const {
  const std::vector<std::string> ordered_tokens = cs::query_tokens_ordered(query);
  const std::vector<std::string> and_tokens = cs::query_tokens_for_and(query);
  if (and_tokens.empty()) return std::vector<SearchDocHit>{};

  std::vector<std::vector<std::uint32_t>> lists;
  lists.reserve(and_tokens.size());
  for (const auto& token : and_tokens) {
    auto list = posting_list(bucket_dir_, token);
    if (!list) return fail(std::move(list.error()));
    if (list->empty()) return std::vector<SearchDocHit>{};
    lists.push_back(std::move(*list));
  }
  std::stable_sort(lists.begin(), lists.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
  std::vector<std::uint32_t> candidates = std::move(lists.front());
  for (std::size_t k = 1; k < lists.size(); ++k) {
    intersect(candidates, lists[k]);
    if (candidates.empty()) return std::vector<SearchDocHit>{};
  }

  auto docs = ReadFile::open(docs_path_);
  if (!docs) return fail(open_error(std::move(docs.error()), docs_path_));
  auto texts = ReadFile::open(text_path_);
  if (!texts) return fail(open_error(std::move(texts.error()), text_path_));

  std::vector<SearchDocHit> hits;
  hits.reserve(std::min(std::max<std::size_t>(limit, 32), candidates.size()));
  std::string raw_text;
  for (const std::uint32_t d : candidates) {
    char record[kDocRecordBytes];
    if (auto r = docs->read_exact_at(kDocRecordBytes * d, record, sizeof record); !r) return fail(std::move(r.error()));
    const auto text_offset = common::read_le<std::uint32_t>(record + 20);
    const std::uint32_t text_length = common::read_le<std::uint32_t>(record + 24);
    // A length beyond the text file is a short read, found before allocating.
    if (text_offset > texts->size() || text_length > texts->size() - text_offset) {
      return fail(unexpected_end_of_file());
    }
    raw_text.resize(text_length);
    if (auto r = texts->read_exact_at(text_offset, raw_text.data(), text_length); !r) return fail(std::move(r.error()));

    SearchDocHit hit;
    hit.id = common::read_le<std::uint64_t>(record);
    hit.latitude = common::read_le<float>(record + 8);
    hit.longitude = common::read_le<float>(record + 12);
    hit.kind_code = static_cast<std::uint8_t>(record[16]);
    hit.subkind_code = static_cast<std::uint8_t>(record[17]);
    hit.extra_code = common::read_le<std::uint16_t>(record + 18);
    hit.text = common::utf8_lossy(raw_text);
    hit.score = cs::score_token_and_candidate(hit.text, query, and_tokens, ordered_tokens, hit.latitude,
                                              hit.longitude, near);
    hits.push_back(std::move(hit));
  }

  const std::vector<std::size_t> order = order_by_score(hits);
  const std::size_t keep = std::min(std::max<std::size_t>(limit, 1), hits.size());
  std::vector<SearchDocHit> result;
  result.reserve(keep);
  for (std::size_t k = 0; k < keep; ++k) result.push_back(std::move(hits[order[k]]));
  return result;
}

std::optional<std::filesystem::path> core_search_manifest_path_from_env() {
  if (auto manifest = common::env_text("CORE_SEARCH_MANIFEST")) return std::filesystem::path(*manifest);
  if (auto dir = common::env_text("CORE_SEARCH_DIR")) return std::filesystem::path(*dir) / "core-search-manifest.json";
  return std::nullopt;
}

}  // namespace vantrel::routing
