#pragma once
// The adjustments made to a routing profile before every route: the configured
// and the requested toll rules, and the EV objective.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "routing/types.hpp"
#include "velmora_routing/profile.hpp"

namespace vantrel::routing {

// Trimmed of Unicode white space, fully upper-cased: how country keys are compared.
std::string normalize_country_key(std::string_view key);

// The vehicle's configured toll rules (keys already normalized, as the graph
// manager keeps them); an empty map leaves the profile alone.
velmora_routing::RoutingProfile apply_default_toll_overrides(velmora_routing::RoutingProfile profile,
                                                             const TollAvoidanceMap& configured);
// A request's toll rules, keys normalized here; none or empty leaves the profile alone.
velmora_routing::RoutingProfile apply_request_toll_overrides(velmora_routing::RoutingProfile profile,
                                                             const std::optional<TollAvoidanceMap>& overrides);

// Rescales an EV profile's time weight by the route objective (1: energy first,
// 0 or 2: time first); car profiles and absent codes are left alone.
velmora_routing::RoutingProfile apply_ev_spine_objective(velmora_routing::RoutingProfile profile,
                                                         std::optional<std::int32_t> code);

}  // namespace vantrel::routing
