#pragma once
// navigation.GpsService: the car's position as a stream, at the period the
// client chooses, from the GPS store fed by gpsd or, with USE_GPSD=false, from a
// simulated drive. For every position it sends, the stream first has the graph
// manager preload the map partitions around it, so that routes from the car's
// position find their graphs open.

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "rpc/server_stream.hpp"
#include "services/gps_service.hpp"
#include "vehicle/gps_store.hpp"

namespace vantrel::routing {
class GraphManager;
}

namespace vantrel::services {

// Items that may wait on a GPS stream for a slow client.
inline constexpr std::size_t kGpsStreamCapacity = 128;

class GpsServiceImpl final : public GpsService {
public:
  // Reads GPSD_HOST and USE_GPSD once and prints where the positions come from.
  // The partition preload runs on `blocking_pool`: it may open graph files.
  GpsServiceImpl(std::shared_ptr<routing::GraphManager> graph, std::shared_ptr<vehicle::GpsStore> gps_store,
                 boost::asio::thread_pool& blocking_pool);

  rpc::Streaming<::navigation::GpsUpdate> stream_gps(::navigation::StreamGpsRequest request,
                                                     rpc::Metadata metadata) override;

private:
  using Sink = rpc::StreamSink<::navigation::GpsUpdate>;

  // The producers of a stream; each ends when its client has gone. The store's
  // fix goes out every interval, from the end of the first interval on, and
  // nothing while there is no valid fix. The simulated drive is a fresh one per
  // stream, its first position sent at once.
  static boost::asio::awaitable<rpc::Status> stream_gps_from_store_forever(double interval_s, Sink sink,
                                                                           std::shared_ptr<vehicle::GpsStore> gps_store,
                                                                           std::shared_ptr<routing::GraphManager> graph,
                                                                           boost::asio::thread_pool& blocking_pool);
  static boost::asio::awaitable<rpc::Status> stream_mock_gps(double interval_s, Sink sink,
                                                             std::shared_ptr<routing::GraphManager> graph,
                                                             boost::asio::thread_pool& blocking_pool);

  std::string gpsd_host_;
  bool use_gpsd_;
  std::shared_ptr<routing::GraphManager> graph_;
  std::shared_ptr<vehicle::GpsStore> gps_store_;
  boost::asio::thread_pool& blocking_pool_;
};

}  // namespace vantrel::services
