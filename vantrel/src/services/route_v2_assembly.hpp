#pragma once
// The answer of a route calculation V2, joined from its EV plans (one per pair
// of consecutive points): the OSM ids and geometry of the whole route with one
// highway code per geometry segment, the charge stops, one summary per planner
// leg, and the totals with their one-line summary.
//
// A plan's node paths are read on the graph the plan carries (its corridor,
// else the mapped graph it was planned on), never on whatever graph is active
// by then; every node index is checked against that graph.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "routing.pb.h"
#include "rpc/status.hpp"
#include "services/routing_service_impl.hpp"
#include "velmora_routing/ev_routing_fast.hpp"

namespace vantrel::services {

// The failed-precondition text when a plan's paths name no graph to be read on.
inline constexpr const char* kNoMappedGraphLoaded = "No mapped graph loaded";

// One plan's share of the route: its ids and geometry (longitude, latitude per
// point), one code per geometry segment, and the drive time of each node path.
struct PlanWalk {
  std::vector<std::int64_t> osm_node_ids;
  std::vector<double> geometry;
  std::vector<std::uint32_t> highway_codes;
  std::vector<double> path_seconds;  // one per node path
  double drive_seconds = 0.0;
};

// Walks a plan's node paths. The codes follow the geometry point by point: the
// segment where one path ends and the next begins (the same node twice, or a
// point where a given route is joined) gets its own entry in place, 255 unless
// an edge joins two different nodes there, so the count is points − 1.
// Failed-precondition "No mapped graph loaded" when a path has nodes but the
// plan carries no graph; internal when a node index is outside that graph.
rpc::RpcResult<PlanWalk> walk_plan(const velmora_routing::EvRouteFastResult& plan);

class RouteV2Assembly {
public:
  // `capacity_kwh`: the vehicle's battery, the base of the legs' percentages.
  explicit RouteV2Assembly(double capacity_kwh) : capacity_kwh_(capacity_kwh) {}

  // Adds the plan of the next pair of points. Internal kGraphFileChanged when the
  // plan's graph file was truncated under the walk.
  rpc::RpcResult<void> add_plan(const velmora_routing::EvRouteFastResult& plan, const StationLookup& find_station);

  double distance_m() const { return distance_m_; }
  double drive_seconds() const { return drive_seconds_; }
  double charge_minutes() const { return charge_minutes_; }
  double energy_kwh() const { return energy_kwh_; }
  std::uint64_t stop_count() const { return stop_count_; }

  // "EV route ready: {km}km, stops={n}, energy={kWh}kWh, drive={min}min, charge={min}min".
  std::string summary_text() const;
  ::routing::CalculateRouteV2Response response(const std::string& profile) &&;

private:
  double capacity_kwh_;
  std::vector<double> geometry_;
  std::vector<std::int64_t> osm_node_ids_;
  std::vector<std::uint32_t> highway_codes_;
  std::vector<::routing::EvChargeStop> stops_;
  std::vector<::routing::RouteLegSummary> legs_;
  double distance_m_ = 0.0;
  double drive_seconds_ = 0.0;
  double charge_minutes_ = 0.0;
  double energy_kwh_ = 0.0;
  std::uint64_t stop_count_ = 0;
  std::uint32_t leg_counter_ = 0;
};

}  // namespace vantrel::services
