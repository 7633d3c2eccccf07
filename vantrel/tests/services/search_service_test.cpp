// The search service on a small index, without a server: the query check,
// limits, the near bias, hit fields, failures, and the counters with their
// telemetry line (a scripted clock makes the milliseconds exact).

#include "services/search_service_impl.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "fixtures/scratch_dir.hpp"
#include "fixtures/search_writer.hpp"
#include "runtime/runtime.hpp"
#include "vantrel/common/log.hpp"

namespace vantrel::services {
namespace {

namespace fs = std::filesystem;
using common::log::Level;
using common::log::ScopedCapture;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Runs the search service against a three-document index written to a scratch directory for each
// test. search() builds a new service from the shared state, runs its coroutine on the fixture's
// runtime and blocks for the answer, so metrics add up over several searches in one test. A test
// can queue clock readings beforehand to fix the measured times. Others remove index files or drop
// the loaded index between searches to see how failures are answered.
class SearchServiceTest : public ::testing::Test {
protected:
  void SetUp() override {
    // In order: id, latitude, longitude, kind, subkind, extra code and text. Two documents share
    // the words "Main Street", and only 101 consists of nothing else, which is why it ranks first.
    const fixtures::SearchDoc docs[] = {
        {100, 52.52f, 13.405f, 3, 7, 65535, "Main Street 5"},
        {101, 52.52f, 13.41f, 3, 8, 0, "Main Street"},
        {102, 48.1f, 11.5f, 1, 2, 12, "Harbour Road"},
    };
    files_ = fixtures::write_search_index(dir_.path(), docs);
    state_.metrics = std::make_shared<MetricsPart>();
    // The files must be written before this load. The runtime is shared and const, so tests can
    // also query it directly for expected scores.
    state_.core_search = std::make_shared<const routing::CoreSearchRuntime>(
        routing::CoreSearchRuntime::load_from_manifest(files_.manifest).value());
  }

  // The clock answers the queued times in turn, then the real time.
  SearchServiceImpl service() {
    // The queue has no lock. That works because a test fills it before calling search(), which
    // does not return until the request is done.
    return SearchServiceImpl(state_, runtime_.compute_pool(), [this] {
      if (times_.empty()) return steady_clock::now();
      const auto t = times_.front();
      times_.pop_front();
      return t;
    });
  }

  rpc::RpcResult<::routing::SearchLocationsResponse> search(const ::routing::SearchLocationsRequest& request) {
    SearchServiceImpl impl = service();
    // The get() keeps this function waiting, so the local service and the caller's request outlive
    // the coroutine that uses them.
    return boost::asio::co_spawn(runtime_.executor(), impl.search_locations(request, {}), boost::asio::use_future).get();
  }

  static ::routing::SearchLocationsRequest query(std::string text, std::int32_t limit = 10) {
    ::routing::SearchLocationsRequest request;
    request.set_query(std::move(text));
    request.set_limit(limit);
    return request;
  }

  static std::vector<std::uint64_t> ids(const ::routing::SearchLocationsResponse& response) {
    std::vector<std::uint64_t> out;
    for (const auto& hit : response.hits()) out.push_back(hit.id());
    return out;
  }

  fixtures::ScratchDir dir_;
  fixtures::SearchIndexFiles files_;
  RuntimeState state_;
  std::deque<steady_clock::time_point> times_;
  // Declared last and so destroyed first, while the state and the clock queue that its work refers
  // to still exist.
  runtime::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2, .compute_threads = 2}};
};

TEST_F(SearchServiceTest, HitsCarryTheDocumentFields) {
  const auto response = search(query("Main Street", 10));
  ASSERT_TRUE(response.has_value());
  ASSERT_EQ(ids(*response), (std::vector<std::uint64_t>{101, 100}));
  const auto& exact = response->hits(0);
  EXPECT_EQ(exact.kind_code(), 3);
  EXPECT_EQ(exact.subkind_code(), 8);
  EXPECT_EQ(exact.extra_code(), 0);
  EXPECT_EQ(exact.latitude(), static_cast<double>(52.52f));
  EXPECT_EQ(exact.longitude(), static_cast<double>(13.41f));
  EXPECT_EQ(exact.text(), "Main Street");
  EXPECT_GT(exact.score(), response->hits(1).score());
  EXPECT_EQ(response->hits(1).extra_code(), -1);  // 65535: none
  // The other fields take equal space in both hits, and the 0 in the first is not written at all.
  // The difference is therefore the whole extra field, 11 bytes, plus the 2 characters of " 5".
  EXPECT_EQ(response->hits(1).ByteSizeLong(), exact.ByteSizeLong() + 2 + 11);  // tag 4 with a 10-byte varint; 2 more text bytes
}

TEST_F(SearchServiceTest, LimitsAreClampedToOneAndAHundred) {
  for (const auto& [limit, expected] : std::vector<std::pair<std::int32_t, std::size_t>>{
           {0, 1}, {-3, 1}, {1, 1}, {2, 2}, {250, 2}}) {
    const auto response = search(query("Main Street", limit));
    ASSERT_TRUE(response.has_value()) << limit;
    // Limits of 0 and -3 give one hit instead of none or an error; 250 returns the two documents
    // that match.
    EXPECT_EQ(static_cast<std::size_t>(response->hits_size()), expected) << limit;
    EXPECT_EQ(response->hits(0).id(), 101u) << limit;
  }
}

TEST_F(SearchServiceTest, NearBiasOnlyWithAPositiveRadius) {
  const auto plain = search(query("Main Street")).value();
  auto with_point = query("Main Street");
  with_point.set_near_latitude(52.52);
  with_point.set_near_longitude(13.405);
  // A point without a radius leaves the radius at 0, which switches the bias off, so the scores
  // must be exactly those of the plain query.
  const auto no_radius = search(with_point).value();
  ASSERT_EQ(no_radius.hits_size(), plain.hits_size());
  for (int i = 0; i < plain.hits_size(); ++i) EXPECT_EQ(no_radius.hits(i).score(), plain.hits(i).score());

  with_point.set_near_radius_m(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(search(with_point).value().hits(0).score(), plain.hits(0).score());

  // At (0, 0) with a radius: the runtime's own answer for that bias.
  auto origin = query("Main Street");
  // The point is left unset and reads as 0, 0. It is not taken as missing: the radius alone
  // decides whether there is a bias.
  origin.set_near_radius_m(500);
  const auto biased = search(origin).value();
  // Asking the runtime directly means the test holds no copy of the ranking formula; it only
  // checks that the service passes the bias on unchanged.
  const auto expected = state_.core_search->search("Main Street", 10, routing::NearBias{0.0, 0.0, 500.0}).value();
  ASSERT_EQ(static_cast<std::size_t>(biased.hits_size()), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(biased.hits(static_cast<int>(i)).score(), expected[i].score);
  }
}

TEST_F(SearchServiceTest, RefusalsAndFailuresAreNotCounted) {
  ScopedCapture capture("info");
  struct Case {
    const char* name;
    std::string query;
    rpc::Status status;
  } cases[] = {
      {"one letter with blanks", " a ", rpc::Status::invalid_argument("query must be at least 2 chars")},
      {"one letter with Unicode blanks", "\u00a0a\u2003", rpc::Status::invalid_argument("query must be at least 2 chars")},
      {"blank", "   ", rpc::Status::invalid_argument("query must be at least 2 chars")},
  };
  for (const auto& c : cases) {
    // Blanks are trimmed before the length is checked, so " a " counts as one character although
    // it is three bytes long.
    const auto response = search(query(c.query));
    ASSERT_FALSE(response.has_value()) << c.name;
    EXPECT_EQ(response.error(), c.status) << c.name;
  }

  // A bucket that cannot be read fails the search.
  fs::remove(files_.bucket_file("harbour"));
  fs::remove(files_.index_file("harbour"));
  const auto broken = search(query("Harbour"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), rpc::Status::internal("Search failed: Failed to open lexical bucket " +
                                                  files_.bucket_file("harbour").string()));

  // The next search() builds its service from this changed state, so it finds no index and answers
  // with a different status than a failed read.
  state_.core_search.reset();
  EXPECT_EQ(search(query("Main Street")).error(),
            rpc::Status::failed_precondition("Core search artifacts are not loaded"));

  // Covers all the calls above: refused queries, the failed read and the missing index. None of
  // them adds to the count or writes a telemetry line.
  EXPECT_EQ(state_.metrics->snapshot().search_requests, 0u);
  EXPECT_TRUE(capture.messages(Level::Info).empty());
}

TEST_F(SearchServiceTest, CountersAndTelemetryLine) {
  ScopedCapture capture("info");
  const auto t0 = steady_clock::now();
  // Each request reads the clock twice, at its start and its end, so the pairs give 10 ms and 30
  // ms. An additional reading in the service would shift the queue and change both results.
  times_ = {t0, t0 + milliseconds(10), t0, t0 + milliseconds(30)};
  ASSERT_TRUE(search(query("Main Street")).has_value());
  // One two-byte letter passes the check; it has no token, so nothing is found, and that is counted.
  const auto accent = search(query("\u00e9"));
  ASSERT_TRUE(accent.has_value());
  EXPECT_EQ(accent->hits_size(), 0);
  const auto messages = capture.messages(Level::Info);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "Search telemetry: request_ms=10, total_requests=1, avg_ms=10.0");
  // The average runs over all requests so far: (10 + 30) / 2 = 20.0.
  EXPECT_EQ(messages[1], "Search telemetry: request_ms=30, total_requests=2, avg_ms=20.0");
  EXPECT_EQ(state_.metrics->snapshot().search_total_ms, 40u);
}

}  // namespace
}  // namespace vantrel::services
