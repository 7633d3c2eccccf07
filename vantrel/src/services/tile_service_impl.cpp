#include "services/tile_service_impl.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "runtime/console.hpp"
#include "runtime/run_blocking.hpp"
#include "vantrel/common/env.hpp"
#include "vantrel/common/fs.hpp"

namespace vantrel::services {
namespace {

struct TileKind {
  const char* extension;
  const char* content_type;
};

TileKind tile_kind(const std::string& format) {
  if (format == "pbf") return {"pbf", "application/x-protobuf"};
  return {"png", "image/png"};
}

::navigation::GetTileResponse not_found() { return {}; }

::navigation::GetTileResponse found(std::string data, const TileKind& kind) {
  ::navigation::GetTileResponse response;
  response.set_found(true);
  response.set_tile_data(std::move(data));
  response.set_content_type(kind.content_type);
  return response;
}

// Writes the tile under a unique temporary name beside it and renames it into
// place, so a reader sees no file, the old one or the whole new one. Failures
// are ignored: the tile is answered all the same.
void store_tile(const std::filesystem::path& path, const std::string& data) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::string temp = path.string() + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return;
  bool ok = ::fchmod(fd, 0644) == 0;
  std::string_view rest = data;
  while (ok && !rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) ::unlink(temp.c_str());
}

}  // namespace

std::filesystem::path tile_cache_dir_from_env() {
  if (const auto value = common::env_text("TILE_CACHE_DIR")) return std::filesystem::path(*value);
  return "tile_cache";
}

TileServiceImpl::TileServiceImpl(std::filesystem::path cache_dir, std::optional<std::string> upstream,
                                 boost::asio::any_io_executor executor, boost::asio::thread_pool& blocking_pool,
                                 HttpClientLimits limits)
    : cache_dir_(std::move(cache_dir)),
      upstream_(std::move(upstream)),
      blocking_pool_(blocking_pool),
      http_(std::make_shared<TileHttpClient>(std::move(executor), limits)) {}

common::Result<std::shared_ptr<TileServiceImpl>> TileServiceImpl::create(std::filesystem::path cache_dir,
                                                                         std::optional<std::string> upstream,
                                                                         boost::asio::any_io_executor executor,
                                                                         boost::asio::thread_pool& blocking_pool,
                                                                         HttpClientLimits limits) {
  // The empty path is the working directory, which exists; creating "" would fail.
  if (!cache_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(cache_dir, ec);
    if (ec) return common::fail(common::Error::from_errno(ec.value()));
  }
  return std::shared_ptr<TileServiceImpl>(
      new TileServiceImpl(std::move(cache_dir), std::move(upstream), std::move(executor), blocking_pool, limits));
}

rpc::Unary<::navigation::GetTileResponse> TileServiceImpl::get_tile(::navigation::GetTileRequest request,
                                                                    rpc::Metadata metadata) {
  if (!upstream_) co_return not_found();

  const TileKind kind = tile_kind(request.format());
  const std::string y_file = fmt::format("{}.{}", request.y(), kind.extension);
  const std::filesystem::path path =
      cache_dir_ / std::to_string(request.zoom()) / std::to_string(request.x()) / y_file;

  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    // The blocking functions borrow from this frame, which waits for them. (Only
    // trivially destructible lambdas: g++ 12 destroys a temporary with a
    // destructor twice in a co_await expression.)
    auto cached = co_await runtime::run_blocking(blocking_pool_, [&path] { return common::read_file(path); });
    if (cached) co_return found(std::move(*cached), kind);
    print_stderr_line(fmt::format("Failed to read cached tile: {}", cached.error().message()));
  }

  std::string url = fmt::format("{}/tiles/{}/{}/{}", *upstream_, request.zoom(), request.x(), y_file);
  // On the runtime, not the pool: a slow upstream holds no thread, and the
  // transfer is aborted once the caller has gone.
  // (The call's arguments are destroyed before the wait: g++ 12 mishandles
  // temporaries with destructors inside a co_await expression.)
  boost::asio::awaitable<HttpFetch> fetch = http_->get(std::move(url), metadata.cancellation());
  HttpFetch fetched = co_await std::move(fetch);
  if (fetched.cancelled) co_return rpc::fail(rpc::Status::cancelled("the caller has gone"));
  if (fetched.status == 0) {
    co_return rpc::fail(rpc::Status::internal(fmt::format("Failed to fetch tile: {}", fetched.error.value_or(""))));
  }
  if (fetched.status == 404) co_return not_found();
  if (fetched.status < 200 || fetched.status >= 300) {
    co_return rpc::fail(
        rpc::Status::internal(fmt::format("Tile server returned error: {}", http_status_text(fetched.status))));
  }
  if (fetched.error) co_return rpc::fail(rpc::Status::internal(fmt::format("Failed to read tile data: {}", *fetched.error)));

  co_await runtime::run_blocking(blocking_pool_, [&path, &body = fetched.body] { store_tile(path, body); });
  co_return found(std::move(fetched.body), kind);
}

}  // namespace vantrel::services
