/*
 * Streams position messages to a client, taken from the shared store or from a simulated drive.
 * The constructor fixes the source for the life of the service; stream_gps only wraps the matching
 * producer coroutine in a stream and returns it. Each position a producer sends first waits for
 * the partition preload around it, then passes through to_message into the sink. The running track
 * or drive is local to its producer, so streams share only the store, the graph manager and the
 * pool.
 */
#include "services/gps_service_impl.hpp"

#include <chrono>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "routing/graph_manager.hpp"
#include "runtime/console.hpp"
#include "runtime/run_blocking.hpp"
#include "vantrel/common/time.hpp"
#include "vehicle/gps_stream_settings.hpp"
#include "vehicle/gps_stream_update.hpp"
#include "vehicle/gpsd_reader.hpp"
#include "vehicle/simulated_drive.hpp"

namespace vantrel::services {
namespace {

::navigation::GpsUpdate to_message(const vehicle::GpsStreamUpdate& update) {
  ::navigation::GpsUpdate message;
  auto* position = message.mutable_position();  // present even at 0, 0
  position->set_latitude(update.lat);
  position->set_longitude(update.lon);
  message.set_speed_kmh(update.speed_kmh);
  message.set_heading_deg(update.heading_deg);
  message.set_altitude_m(update.altitude_m);
  message.set_timestamp(update.timestamp_s);
  message.set_satellites(update.satellites_used);
  message.set_accuracy_m(update.accuracy_m);
  message.set_distance_km(update.distance_km);
  return message;
}

// Sleeps one interval; a client that goes away cancels the wait.
boost::asio::awaitable<void> sleep_for(boost::asio::steady_timer& timer, double interval_s) {
  // The cast is needed because a floating-point count of seconds does not convert implicitly to
  // the clock's integer ticks.
  timer.expires_after(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(interval_s)));
  // With use_awaitable a cancelled wait throws, so the producer loop unwinds from here instead of
  // going round again.
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// The preload may open and check several partition files, so it runs on the
// blocking pool; the stream waits for it before it sends the position.
boost::asio::awaitable<void> update_anchor(routing::GraphManager& graph, boost::asio::thread_pool& blocking_pool,
                                           double lat, double lon) {
  // The raw pointer stays valid while the calling producer is suspended here, because that
  // coroutine holds the shared_ptr.
  co_await runtime::run_blocking(blocking_pool,
                                 [graph = &graph, lat, lon] { graph->update_gps_anchor_partition(lat, lon); });
}

}  // namespace

GpsServiceImpl::GpsServiceImpl(std::shared_ptr<routing::GraphManager> graph,
                               std::shared_ptr<vehicle::GpsStore> gps_store, boost::asio::thread_pool& blocking_pool)
    : gpsd_host_(vehicle::gps_store_host()),
      use_gpsd_(vehicle::use_gpsd()),
      graph_(std::move(graph)),
      gps_store_(std::move(gps_store)),
      blocking_pool_(blocking_pool) {
  print_stdout_line(use_gpsd_ ? fmt::format("GPS Service: streaming from shared GPS store (gpsd at {})", gpsd_host_)
                              : std::string("GPS Service: Using mock GPS data"));
}

rpc::Streaming<::navigation::GpsUpdate> GpsServiceImpl::stream_gps(::navigation::StreamGpsRequest request,
                                                                   rpc::Metadata) {
  const double interval_s = vehicle::stream_interval_s(request.update_interval_seconds());
  print_stdout_line(fmt::format("Starting GPS stream with interval: {}", vehicle::interval_text(interval_s)));

  rpc::ServerStream<::navigation::GpsUpdate> stream{.capacity = kGpsStreamCapacity, .producer = {}};
  if (use_gpsd_) {
    // Captures shared pointers by value and not `this`, as the producer may run after this call
    // has returned. The lambda only calls a static coroutine, which keeps its own copies of these
    // arguments; the pool alone goes by reference and must outlive the stream.
    stream.producer = [interval_s, store = gps_store_, graph = graph_, pool = &blocking_pool_](Sink sink) {
      return stream_gps_from_store_forever(interval_s, std::move(sink), store, graph, *pool);
    };
  } else {
    stream.producer = [interval_s, graph = graph_, pool = &blocking_pool_](Sink sink) {
      return stream_mock_gps(interval_s, std::move(sink), graph, *pool);
    };
  }
  co_return stream;
}

boost::asio::awaitable<rpc::Status> GpsServiceImpl::stream_gps_from_store_forever(
    double interval_s, Sink sink, std::shared_ptr<vehicle::GpsStore> gps_store,
    std::shared_ptr<routing::GraphManager> graph, boost::asio::thread_pool& blocking_pool) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // Kept outside the loop because it carries state from one fix to the next.
  vehicle::StoreStreamTrack track;
  for (;;) {
    // Rounds without a sendable fix never reach send(), so these checks around the sleep are what
    // lets such a loop notice that its client has gone.
    if (sink.closed()) co_return rpc::Status::ok();
    co_await sleep_for(timer, interval_s);
    if (sink.closed()) co_return rpc::Status::ok();

    // The same fix goes out again while gpsd brings nothing new.
    const std::optional<vehicle::GpsFix> fix = gps_store->latest();
    // Must come before the dereferences below, as fix may be empty. The loop then goes back to the
    // sleep, so waiting for a fix does not spin.
    if (!vehicle::StoreStreamTrack::sendable(fix)) continue;
    co_await update_anchor(*graph, blocking_pool, fix->lat, fix->lon);
    ::navigation::GpsUpdate message = to_message(track.update_for(*fix));
    if (!co_await sink.send(std::move(message))) co_return rpc::Status::ok();
  }
}

// Sends first and sleeps afterwards, the reverse of the store loop. It needs no closed() check,
// since every round sends and a refused send ends the stream with an ok status.
boost::asio::awaitable<rpc::Status> GpsServiceImpl::stream_mock_gps(double interval_s, Sink sink,
                                                                    std::shared_ptr<routing::GraphManager> graph,
                                                                    boost::asio::thread_pool& blocking_pool) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  vehicle::SimulatedDrive drive(interval_s);
  for (;;) {
    vehicle::GpsStreamUpdate update = drive.next(common::unix_time_s());
    co_await update_anchor(*graph, blocking_pool, update.lat, update.lon);
    update.timestamp_s = common::unix_time_s();  // when it is sent: the preload may have taken a while
    ::navigation::GpsUpdate message = to_message(update);
    if (!co_await sink.send(std::move(message))) co_return rpc::Status::ok();
    // The wait starts after preload and send, so their time adds to the period: a 1 s interval
    // with a 0.2 s preload gives about 1.2 s between positions.
    co_await sleep_for(timer, interval_s);
  }
}

}  // namespace vantrel::services
