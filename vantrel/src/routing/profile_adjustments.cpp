// The adjustments made to a routing profile before every route.

#include "routing/profile_adjustments.hpp"

#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vantrel/common/log.hpp"
#include "vantrel/common/unicode.hpp"

namespace vantrel::routing {
namespace {

constexpr common::log::Logger log("vantrel::routing::graph");

using velmora_routing::RoutingProfile;

// The shortest text that reads back as the same f32 ("1.8000001", "4.5", "14").
std::string plain_f32(float value) {
  // Gives NaN a single spelling, whatever its sign bit.
  if (std::isnan(value)) return "NaN";
  // Large enough for fixed notation: the greatest f32 has 39 digits before the point. to_chars
  // writes no terminator, so the string is built from the returned end.
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buf, end);
}

// Both lists in the order the map holds them; none for an empty list.
RoutingProfile with_overrides(RoutingProfile profile, std::vector<std::string> avoid, std::vector<std::string> allow) {
  std::optional<std::vector<std::string>> avoid_list;
  std::optional<std::vector<std::string>> allow_list;
  if (!avoid.empty()) avoid_list = std::move(avoid);
  if (!allow.empty()) allow_list = std::move(allow);
  return RoutingProfile::with_toll_overrides(std::move(profile), avoid_list, allow_list, false);
}

}  // namespace

// Trims before upper-casing, so " de " and "DE" give the same key.
std::string normalize_country_key(std::string_view key) { return common::to_upper_unicode(common::trim_unicode(key)); }

RoutingProfile apply_default_toll_overrides(RoutingProfile profile, const TollAvoidanceMap& configured) {
  if (configured.empty()) return profile;
  std::vector<std::string> avoid;
  std::vector<std::string> allow;
  // A true flag puts the country on the avoid list, a false one on the allow list; a country
  // absent from the map lands on neither.
  for (const auto& [code, flag] : configured) (flag ? avoid : allow).push_back(code);
  return with_overrides(std::move(profile), std::move(avoid), std::move(allow));
}

RoutingProfile apply_request_toll_overrides(RoutingProfile profile, const std::optional<TollAvoidanceMap>& overrides) {
  if (!overrides || overrides->empty()) return profile;
  std::vector<std::string> avoid;
  std::vector<std::string> allow;
  for (const auto& [key, flag] : *overrides) (flag ? avoid : allow).push_back(normalize_country_key(key));
  return with_overrides(std::move(profile), std::move(avoid), std::move(allow));
}

RoutingProfile apply_ev_spine_objective(RoutingProfile profile, std::optional<std::int32_t> code) {
  // Points into this function's own copy of the profile, so the write below reaches the caller
  // only through the returned value.
  velmora_routing::EvProfile* ev = profile.ev();
  if (!code || ev == nullptr) return profile;
  const float old = ev->time_weight;
  float updated = old;
  // fmax/fmin: a NaN weight takes the bound instead of staying NaN.
  if (*code == 1) {
    // A weight of 5 becomes 2; 1 would become 0.4 and is raised to 1; 20 would become 8 and is cut
    // to 3.5.
    updated = std::fmin(std::fmax(old * 0.4f, 1.0f), 3.5f);
  } else if (*code == 0 || *code == 2) {
    // A weight of 5 becomes 15; 1 would become 3 and is raised to 14; 20 would become 60 and is
    // cut to 42.
    updated = std::fmin(std::fmax(old * 3.0f, 14.0f), 42.0f);
  } else {
    return profile;
  }
  ev->time_weight = updated;
  // Changes of 0.01 or less are applied without a log line, and so is the replacement of a NaN
  // weight, since the comparison is then false.
  if (std::fabs(updated - old) > 0.01f) {
    log.info("EV spine objective {}: time_weight {} -> {}", *code, plain_f32(old), plain_f32(updated));
  }
  return profile;
}

}  // namespace vantrel::routing
