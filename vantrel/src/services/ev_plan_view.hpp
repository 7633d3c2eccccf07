#pragma once
// What the EV route answers read of a plan: the graph its node paths index, and
// its charge stops as response messages.

#include <cstdint>
#include <optional>
#include <string>

#include "routing.pb.h"
#include "velmora_routing/charging.hpp"
#include "velmora_routing/corridor_graph.hpp"
#include "velmora_routing/ev_routing_fast.hpp"
#include "velmora_routing/graph.hpp"

namespace vantrel::services {

// The graph a plan's node paths index: its corridor, else the mapped graph it
// was planned on; never the graph active by the time the plan is read. Node
// indices must be checked against node_count() before they are read.
class EvPlanGraph {
public:
  explicit EvPlanGraph(const velmora_routing::EvRouteFastResult& plan)
      : corridor_(plan.detour_graph.get()), mapped_(plan.path_graph.get()) {}

  bool present() const { return corridor_ != nullptr || mapped_ != nullptr; }
  std::uint32_t node_count() const { return corridor_ ? corridor_->node_count() : mapped_->node_count(); }
  std::int64_t osm_id(std::uint32_t v) const { return corridor_ ? corridor_->osm_ids()[v] : mapped_->node_osm_id(v); }
  float lat(std::uint32_t v) const { return corridor_ ? corridor_->lat()[v] : mapped_->node_lat(v); }
  float lon(std::uint32_t v) const { return corridor_ ? corridor_->lon()[v] : mapped_->node_lon(v); }
  // The first edge from u to v in stored order.
  std::optional<velmora_routing::GraphEdge> edge(std::uint32_t u, std::uint32_t v) const;

private:
  const velmora_routing::CorridorGraph* corridor_;
  const velmora_routing::MappedGraph* mapped_;
};

// kWh as a percentage of `base_kwh`, within 0 … 100.
double percent_of(double kwh, double base_kwh);

// A leg's stop under `name`, at the loaded station's position (0, 0 when none is
// loaded); arrival and departure levels as percentages of `percent_base_kwh`.
::routing::EvChargeStop ev_charge_stop_message(const velmora_routing::LegChargeStop& stop,
                                               const std::optional<velmora_routing::ChargingStation>& station,
                                               double percent_base_kwh, std::string name);

}  // namespace vantrel::services
