/*
 * Fills the empty places of a service set with plain interface objects, so that each service has
 * something to dispatch to.
 */
#include "services/service_set.hpp"

#include <type_traits>

namespace vantrel::services {

void ServiceSet::fill_unimplemented() {
  auto fill = [](auto& member) {
    using Interface = typename std::remove_reference_t<decltype(member)>::element_type;
    // Needs interfaces that can be instantiated: a pure virtual operation would break this line.
    if (!member) member = std::make_shared<Interface>();
  };
  fill(ping);
  fill(navigation);
  fill(gps);
  fill(vehicle_telemetry);
  fill(tile);
  fill(routing);
  fill(search);
  fill(navigation_session);
  fill(routing_runtime);
  fill(car_navigation_orchestrator);
  fill(admin);
  fill(esp32_command);
  fill(trip_meters_persistence);
  fill(telemetry_log);
}

}  // namespace vantrel::services
