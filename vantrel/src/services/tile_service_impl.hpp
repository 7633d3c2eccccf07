#pragma once
// Map tiles from a disk cache and, on a miss, from an optional upstream tile
// server; what is fetched is stored. The cache is one file per tile,
// {cache}/{zoom}/{x}/{y}.{png|pbf}, never expired. File work runs on the
// blocking pool; upstream requests run asynchronously on the runtime
// (tile_http_client.hpp), so slow upstream answers never hold back a cache hit,
// and a request whose caller has gone is aborted.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "services/tile_http_client.hpp"
#include "services/tile_service.hpp"
#include "vantrel/common/error.hpp"

namespace vantrel::services {

// TILE_CACHE_DIR when set (the empty value is the working directory), else "tile_cache".
std::filesystem::path tile_cache_dir_from_env();

class TileServiceImpl final : public TileService {
public:
  // Creates the cache directory with its parents; fails when it cannot.
  // `upstream` is used as given: none means tiles are never served.
  static common::Result<std::shared_ptr<TileServiceImpl>> create(std::filesystem::path cache_dir,
                                                                 std::optional<std::string> upstream,
                                                                 boost::asio::any_io_executor executor,
                                                                 boost::asio::thread_pool& blocking_pool,
                                                                 HttpClientLimits limits = {});

  rpc::Unary<::navigation::GetTileResponse> get_tile(::navigation::GetTileRequest request,
                                                     rpc::Metadata metadata) override;

private:
  TileServiceImpl(std::filesystem::path cache_dir, std::optional<std::string> upstream,
                  boost::asio::any_io_executor executor, boost::asio::thread_pool& blocking_pool,
                  HttpClientLimits limits);

  std::filesystem::path cache_dir_;
  std::optional<std::string> upstream_;
  boost::asio::thread_pool& blocking_pool_;
  std::shared_ptr<TileHttpClient> http_;
};

}  // namespace vantrel::services
