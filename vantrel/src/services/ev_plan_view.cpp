/*
 * Looks up edges along a planned path and turns a charge stop into its response message. The edge
 * lookup prefers the corridor and falls back to the mapped graph, the same precedence as the
 * inline accessors, so a node index keeps one meaning throughout.
 */
#include "services/ev_plan_view.hpp"

#include <algorithm>
#include <utility>

#include "routing/graph_lookup.hpp"

namespace vantrel::services {

std::optional<velmora_routing::GraphEdge> EvPlanGraph::edge(std::uint32_t u, std::uint32_t v) const {
  if (corridor_) return corridor_->find_out_edge(u, v);
  const auto e = routing::first_edge_between(*mapped_, u, v);
  if (!e) return std::nullopt;
  return mapped_->edge(*e);
}

// Requires a base above zero. 61 kWh of a 60 kWh base gives 100, not 101.7.
double percent_of(double kwh, double base_kwh) { return std::clamp(kwh / base_kwh * 100.0, 0.0, 100.0); }

::routing::EvChargeStop ev_charge_stop_message(const velmora_routing::LegChargeStop& stop,
                                               const std::optional<velmora_routing::ChargingStation>& station,
                                               double percent_base_kwh, std::string name) {
  ::routing::EvChargeStop message;
  message.set_station_id(stop.station_id);
  message.set_name(std::move(name));
  if (station) {
    message.set_latitude(station->lat);
    message.set_longitude(station->lon);
  }
  message.set_charge_power_kw(static_cast<double>(stop.charge_power_kw));
  message.set_charged_kwh(stop.charged_kwh);
  message.set_charge_minutes(stop.charge_minutes);
  message.set_charge_to_kwh(stop.charge_to_kwh);
  // Arrival is worked back from departure: leaving at 48 kWh after charging 30 means arriving with
  // 18, or 30 % of a 60 kWh base.
  message.set_arrival_soc_percent(percent_of(std::max(stop.charge_to_kwh - stop.charged_kwh, 0.0), percent_base_kwh));
  message.set_departure_soc_percent(percent_of(stop.charge_to_kwh, percent_base_kwh));
  return message;
}

}  // namespace vantrel::services
