// The tile service against a local upstream: cache hits and misses, what is
// stored, the upstream's statuses, and the limits of the HTTP client.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "fixtures/scratch_dir.hpp"
#include "http_stub.hpp"
#include "runtime/runtime.hpp"
#include "services/tile_service_impl.hpp"
#include "test_files.hpp"

namespace vantrel::services {
namespace {

namespace fs = std::filesystem;
using test::HttpStub;

// Runs the tile service against a stub HTTP server and a cache in a scratch directory. The service
// looks for a tile on disk first, asks the upstream on a miss, and stores what a successful answer
// brings. Tests set the stub's next response, call get(), which blocks until the coroutine has
// finished, and then check the answer, the paths the stub saw and the files left in the cache.
// With no upstream configured the cache is not consulted.
const std::string kTile = std::string("\x1a\x05tile\x00bytes", 12);

class TileServiceTest : public ::testing::Test {
protected:
  std::shared_ptr<TileServiceImpl> service(std::optional<std::string> upstream, HttpClientLimits limits = {}) {
    auto created = TileServiceImpl::create(cache_, std::move(upstream), runtime_.executor(), runtime_.blocking_pool(), limits);
    EXPECT_TRUE(created) << created.error().message();
    return *created;
  }

  // The result has two layers: an error status for a fetch that failed, and a successful answer
  // whose found() may still be false when there is no such tile.
  rpc::RpcResult<::navigation::GetTileResponse> get(TileServiceImpl& tiles, int zoom, int x, int y,
                                                    const std::string& format) {
    ::navigation::GetTileRequest request;
    request.set_zoom(zoom);
    request.set_x(x);
    request.set_y(y);
    request.set_format(format);
    return boost::asio::co_spawn(runtime_.executor(), tiles.get_tile(request, {}), boost::asio::use_future).get();
  }

  runtime::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
  fixtures::ScratchDir scratch_;
  // Built from scratch_, so it must be declared after it. Neither directory exists until the
  // service is created.
  fs::path cache_ = scratch_.path() / "cache" / "nested";
};

TEST_F(TileServiceTest, NoUpstreamAnswersNotFoundWithoutLookingAtTheCache) {
  auto tiles = service(std::nullopt);
  EXPECT_TRUE(fs::is_directory(cache_));  // created with its parents
  // The file lies exactly where the service would look for this tile, so the not-found answer
  // below shows that the cache was skipped.
  scratch_.write("cache/nested/3/1/2.png", kTile);
  auto answer = get(*tiles, 3, 1, 2, "png");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->found());
  EXPECT_EQ(answer->tile_data(), "");
  EXPECT_EQ(answer->content_type(), "");
}

TEST_F(TileServiceTest, AMissIsFetchedStoredAndThenServedFromTheCacheAlone) {
  // Held by pointer so that the test can shut the server down halfway through.
  auto upstream = std::make_unique<HttpStub>();
  upstream->respond(200, kTile);
  auto tiles = service(upstream->url());

  // The x of -1 is passed on as it is, to the URL and to the cache path; it is not checked against
  // the range of the zoom level.
  auto first = get(*tiles, 3, -1, 2, "pbf");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->found());
  EXPECT_EQ(first->tile_data(), kTile);
  EXPECT_EQ(first->content_type(), "application/x-protobuf");
  EXPECT_EQ(upstream->paths(), std::vector<std::string>{"/tiles/3/-1/2.pbf"});
  EXPECT_EQ(test::read_text(cache_ / "3" / "-1" / "2.pbf"), kTile);
  // Only the tile itself is left in its directory: the temporary file was renamed.
  EXPECT_EQ(std::distance(fs::directory_iterator(cache_ / "3" / "-1"), fs::directory_iterator()), 1);

  upstream.reset();  // the upstream is gone: the cache still answers
  auto second = get(*tiles, 3, -1, 2, "pbf");
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->found());
  EXPECT_EQ(second->tile_data(), kTile);

  // A neighbouring tile that was never fetched. It fails, which proves the upstream is really gone
  // and the answer before it came from disk. An unreachable upstream is an error, not a tile that
  // was not found.
  auto miss = get(*tiles, 3, -1, 3, "pbf");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().code(), rpc::StatusCode::Internal);
  EXPECT_TRUE(miss.error().message().starts_with("Failed to fetch tile: ")) << miss.error().message();
}

TEST_F(TileServiceTest, TheFormatChoosesTheFileAndTheContentType) {
  HttpStub upstream;
  upstream.respond(200, kTile);
  auto tiles = service(upstream.url());
  // Only the exact lower-case "pbf" selects the protobuf type. These three all fall back to PNG
  // and share one cache file.
  for (const std::string format : {"PBF", "jpg", ""}) {
    auto answer = get(*tiles, 5, 7, 9, format);
    ASSERT_TRUE(answer) << format;
    EXPECT_EQ(answer->content_type(), "image/png") << format;
  }
  // The first call stored 9.png; the other two were cache hits.
  EXPECT_EQ(upstream.paths(), std::vector<std::string>{"/tiles/5/7/9.png"});
  EXPECT_TRUE(fs::exists(cache_ / "5" / "7" / "9.png"));
}

TEST_F(TileServiceTest, UpstreamStatusesOtherThanSuccessAreNotCached) {
  HttpStub upstream;
  auto tiles = service(upstream.url());

  // A 404 means there is no such tile: the call succeeds with found() false, and the upstream's
  // body is dropped.
  upstream.respond(404, "no such tile");
  for (int i = 0; i < 2; ++i) {
    auto answer = get(*tiles, 1, 2, 3, "png");
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->found());
    EXPECT_EQ(answer->tile_data(), "");
  }
  // The same tile was asked for twice and both requests reached the upstream, so a 404 is not
  // remembered.
  EXPECT_EQ(upstream.requests(), 2u);

  struct Case {
    int status;
    std::string message;
  } cases[] = {
      {500, "Tile server returned error: 500 Internal Server Error"},  // the phrase is ours, not the upstream's
      {503, "Tile server returned error: 503 Service Unavailable"},
      {410, "Tile server returned error: 410 Gone"},
      {599, "Tile server returned error: 599"},
  };
  for (const auto& c : cases) {
    // Each row asks for the same tile, which works only because no earlier answer was stored.
    // Status 599 has no standard phrase, so its message ends after the number.
    upstream.respond(c.status, "oops");
    auto answer = get(*tiles, 1, 2, 3, "png");
    ASSERT_FALSE(answer) << c.status;
    EXPECT_EQ(answer.error(), rpc::Status::internal(c.message));
  }
  // Not even the zoom directory is there: directories are made only when a tile is about to be
  // stored.
  EXPECT_FALSE(fs::exists(cache_ / "1"));
}

TEST_F(TileServiceTest, AnUnreadableCacheEntryIsReportedAndFetched) {
  HttpStub upstream;
  upstream.respond(200, kTile);
  auto tiles = service(upstream.url());
  fs::create_directories(cache_ / "4" / "5" / "6.png");  // a directory where the file belongs

  ::testing::internal::CaptureStderr();
  // Kept alone between the capture calls, so the single line expected below can come only from
  // this request.
  auto answer = get(*tiles, 4, 5, 6, "png");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->found());
  // A cache entry that cannot be read is treated as a miss, so the client still gets the tile.
  EXPECT_EQ(answer->tile_data(), kTile);
  const auto lines = test::lines_of(err);
  ASSERT_EQ(lines.size(), 1u) << err;
  EXPECT_TRUE(lines[0].starts_with("Failed to read cached tile: ")) << err;
  EXPECT_TRUE(fs::is_directory(cache_ / "4" / "5" / "6.png"));  // storing failed silently
}

TEST_F(TileServiceTest, AnUpstreamThatIsNotAnAbsoluteUrlCannotBeSent) {
  for (const std::string upstream : {"", "127.0.0.1:9", "ftp://127.0.0.1:9"}) {
    // Creating the service succeeds with each of these strings; the bad address shows up only when
    // a tile is fetched.
    auto tiles = service(upstream);
    auto answer = get(*tiles, 0, 0, 0, "png");
    ASSERT_FALSE(answer) << upstream;
    EXPECT_EQ(answer.error().code(), rpc::StatusCode::Internal);
    EXPECT_TRUE(answer.error().message().starts_with("Failed to fetch tile: ")) << answer.error().message();
  }
}

TEST_F(TileServiceTest, RedirectsStayOnHttpAndBodiesAreCapped) {
  HttpStub upstream;
  // A cap of 8 bytes, one less than the 9-byte body sent further down.
  auto tiles = service(upstream.url(), {.max_body_bytes = 8});

  // The redirect points to a file: address. It is not followed, and the fetch fails instead of
  // returning local file contents.
  upstream.respond(302, "", "Location: file:///etc/hostname\r\n");
  auto redirected = get(*tiles, 2, 2, 2, "png");
  ASSERT_FALSE(redirected);
  EXPECT_TRUE(redirected.error().message().starts_with("Failed to fetch tile: ")) << redirected.error().message();

  upstream.respond(200, "nine byte");
  auto large = get(*tiles, 2, 2, 2, "png");
  ASSERT_FALSE(large);
  // The message differs from the one above because this request was answered and the failure came
  // while reading the body. An oversized body is refused, not cut to 8 bytes.
  EXPECT_TRUE(large.error().message().starts_with("Failed to read tile data: ")) << large.error().message();
  // Neither the redirect nor the oversized body left anything in the cache.
  EXPECT_FALSE(fs::exists(cache_ / "2"));
}

}  // namespace
}  // namespace vantrel::services
