// Location search on 1,000,000 generated places: latency of one-, two- and
// three-token queries (median and 99th percentile), the cost of a first query
// whose bucket index files are missing, and SQLite FTS5 on the same places and
// queries as the peer a user would otherwise pick.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "fixtures/scratch_dir.hpp"
#include "fixtures/search_writer.hpp"
#include "routing/search_runtime.hpp"
#include "routing_store/core_search.hpp"

namespace fs = std::filesystem;
namespace cs = routing_store::core_search;
using vantrel::routing::CoreSearchRuntime;

namespace {

// One shared corpus, built at first use, puts both engines behind a search method of its own, so
// the benchmarks only time calls and collect microseconds. The latency run alternates the engines
// query by query. The missing-index run deletes index files before each timed first search and
// restores some at the end, because later runs use the same directory. Failures in either engine
// surface as exceptions.
constexpr std::size_t kPlaces = 1'000'000;
constexpr std::size_t kQueriesPerKind = 400;
constexpr std::size_t kLimit = 10;

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(rank, values.size() - 1)];
}

// Accepts DONE and ROW besides OK because stepping a statement reports success with those. The
// message belongs to the connection's latest call, so check must follow the call it judges
// directly.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

// The places, their search index, the same places in an FTS5 table, and the
// query sets: the first one, two or three tokens of sampled places.
struct Corpus {
  // Must stay the first member: dir is initialised from it, and members are destroyed in reverse
  // order, so it outlives the rest.
  vantrel::fixtures::ScratchDir scratch;
  fs::path dir = scratch.path();
  vantrel::fixtures::SearchIndexFiles files;
  std::optional<CoreSearchRuntime> runtime;
  sqlite3* db = nullptr;
  sqlite3_stmt* fts_query = nullptr;
  // Entry k holds the queries of k + 1 tokens.
  std::vector<std::string> queries[3];

  Corpus() {
    const auto places = vantrel::fixtures::generate_places(kPlaces, 20260101);
    files = vantrel::fixtures::write_search_index(dir, places);
    runtime = CoreSearchRuntime::load_from_manifest(files.manifest).value();
    load_fts(places);

    // A fixed start makes the sampled queries repeatable. The multiplication wraps at 64 bits by
    // design, and the shift drops the low bits, which repeat with short periods in such a
    // generator.
    std::uint64_t state = 7;
    for (std::size_t k = 0; k < 3; ++k) {
      while (queries[k].size() < kQueriesPerKind) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const auto& text = places[(state >> 17) % places.size()].text;
        const auto tokens = cs::query_tokens_ordered(text);
        // A place with too few tokens is skipped and another is drawn: three-token queries need
        // places with at least three. The same place may be drawn more than once.
        if (tokens.size() <= k) continue;
        std::string query;
        for (std::size_t t = 0; t <= k; ++t) query += (t ? " " : "") + tokens[t];
        queries[k].push_back(query);
      }
    }
  }

  // The statement goes first, since SQLite refuses to close a connection that still has one open.
  // Both calls accept null.
  ~Corpus() {
    sqlite3_finalize(fts_query);
    sqlite3_close(db);
  }

  void load_fts(const std::vector<vantrel::fixtures::SearchDoc>& places) {
    check(sqlite3_open((dir / "fts.sqlite").c_str(), &db), db, "open");
    // The table is generated anew for each process, so loading gives up rollback and disk syncs
    // for speed.
    check(sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr), db, "pragma");
    // Only text is searchable; the other columns are just stored. Diacritics are kept, so an
    // accented letter and its plain form remain different terms.
    check(sqlite3_exec(db,
                       "CREATE VIRTUAL TABLE places USING fts5(text, id UNINDEXED, lat UNINDEXED, lon UNINDEXED, "
                       "tokenize = 'unicode61 remove_diacritics 0')",
                       nullptr, nullptr, nullptr),
          db, "create");
    // One transaction spans all the inserts; otherwise each of the million rows would be committed
    // separately.
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO places(text, id, lat, lon) VALUES (?1, ?2, ?3, ?4)", -1, &insert, nullptr),
          db, "prepare insert");
    for (const auto& place : places) {
      // SQLite keeps only a pointer to the text here, which is enough because the place outlives
      // the step that reads it.
      sqlite3_bind_text(insert, 1, place.text.data(), static_cast<int>(place.text.size()), SQLITE_STATIC);
      sqlite3_bind_int64(insert, 2, static_cast<sqlite3_int64>(place.id));
      sqlite3_bind_double(insert, 3, place.latitude);
      sqlite3_bind_double(insert, 4, place.longitude);
      check(sqlite3_step(insert), db, "insert");
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    // The optimize command merges the full-text index into one structure, so the peer is measured
    // in its best state.
    check(sqlite3_exec(db, "COMMIT; INSERT INTO places(places) VALUES ('optimize');", nullptr, nullptr, nullptr), db,
          "commit");
    check(sqlite3_prepare_v2(db, "SELECT id, text, lat, lon FROM places WHERE places MATCH ?1 ORDER BY rank LIMIT ?2",
                             -1, &fts_query, nullptr),
          db, "prepare query");
  }

  std::size_t fts_search(const std::string& query) {
    // Each token quoted: an implicit AND of plain terms, like the lexical search.
    std::string match;
    // The tokens main and street become "main" "street". The quotes also keep a token such as OR
    // from being read as an operator.
    for (const auto& token : cs::query_tokens_for_and(query)) match += (match.empty() ? "\"" : " \"") + token + "\"";
    // SQLite copies the text this time, because the binding stays on the reused statement after
    // the local string is gone.
    sqlite3_bind_text(fts_query, 1, match.data(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(fts_query, 2, static_cast<int>(kLimit));
    std::size_t rows = 0;
    int rc;
    while ((rc = sqlite3_step(fts_query)) == SQLITE_ROW) {
      // Reading the text makes the peer fetch each row's content instead of merely counting
      // matches.
      benchmark::DoNotOptimize(sqlite3_column_text(fts_query, 1));
      ++rows;
    }
    check(rc, db, "query");
    // Without the reset the next call could not bind its query to the statement.
    sqlite3_reset(fts_query);
    return rows;
  }

  std::size_t lexical_search(const std::string& query) {
    auto hits = runtime->search(query, kLimit, std::nullopt);
    if (!hits) throw std::runtime_error(hits.error().message());
    return hits->size();
  }

  void remove_index_files() {
    for (const auto& entry : fs::directory_iterator(files.bucket_dir)) {
      if (entry.path().extension() == ".idx") fs::remove(entry.path());
    }
  }
};

Corpus& corpus() {
  static Corpus instance;
  return instance;
}

// Both engines answer every query of the set in turn, on warm caches.
void BM_QueryLatency(benchmark::State& state) {
  Corpus& c = corpus();
  // The benchmark argument is the token count 1 to 3, the index one less.
  const auto& queries = c.queries[state.range(0) - 1];
  for (const auto& q : queries) {  // warm both
    c.lexical_search(q);
    c.fts_search(q);
  }
  std::vector<double> ours;
  std::vector<double> peer;
  std::size_t hits = 0;
  for (auto _ : state) {
    // Timing both engines back to back on each query exposes them to much the same machine load,
    // which keeps the ratios meaningful.
    for (const auto& q : queries) {
      auto start = Clock::now();
      hits += c.lexical_search(q);
      ours.push_back(micros(Clock::now() - start));
      start = Clock::now();
      c.fts_search(q);
      peer.push_back(micros(Clock::now() - start));
    }
  }
  const double p50 = percentile(ours, 0.5);
  const double p99 = percentile(ours, 0.99);
  const double fts_p50 = percentile(peer, 0.5);
  const double fts_p99 = percentile(peer, 0.99);
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  state.counters["fts5_p50_us"] = fts_p50;
  state.counters["fts5_p99_us"] = fts_p99;
  state.counters["p50_ratio"] = p50 / fts_p50;  // above 1: slower than FTS5
  state.counters["p99_ratio"] = p99 / fts_p99;
  state.counters["hits_per_query"] = static_cast<double>(hits) / static_cast<double>(ours.size());
}
BENCHMARK(BM_QueryLatency)->ArgName("tokens")->DenseRange(1, 3)->Iterations(1)->Unit(benchmark::kMillisecond);

// A query whose bucket index files are missing builds them first.
void BM_FirstQueryMissingIndex(benchmark::State& state) {
  Corpus& c = corpus();
  const auto& queries = c.queries[1];
  std::vector<double> first;
  std::vector<double> warm;
  for (auto _ : state) {
    for (std::size_t i = 0; i < 50; ++i) {
      const auto& q = queries[i];
      // Deleted again for every query, outside the timing, because the searches before it may have
      // rebuilt files this one needs.
      c.remove_index_files();
      auto start = Clock::now();
      c.lexical_search(q);
      first.push_back(micros(Clock::now() - start));
      start = Clock::now();
      c.lexical_search(q);
      warm.push_back(micros(Clock::now() - start));
    }
  }
  c.remove_index_files();
  for (const auto& q : c.queries[0]) c.lexical_search(q);  // leave indexes behind for later runs
  state.counters["first_p50_us"] = percentile(first, 0.5);
  state.counters["first_max_us"] = percentile(first, 1.0);
  state.counters["warm_p50_us"] = percentile(warm, 0.5);
}
BENCHMARK(BM_FirstQueryMissingIndex)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
