// The route pipeline over the coarse graph, merged corridors and partition graphs.

#include "routing/route_pipeline.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "routing/legs.hpp"
#include "routing/mapped_file_guard.hpp"
#include "routing/profile_adjustments.hpp"
#include "vantrel/common/geo.hpp"
#include "vantrel/common/log.hpp"
#include "vantrel/common/path_text.hpp"

namespace vantrel::routing {
namespace {

constexpr common::log::Logger log("vantrel::routing::graph");

using common::log::plain;
using velmora_routing::RoutingProfile;

// Limits on the coarse route's length in metres. run and corridor_widths compare against the first
// in the same way, so the wide stage has buffers to try whenever it is entered.
constexpr double kWideSkipBelowM = 100'000.0;
constexpr double kFourthBufferAboveM = 250'000.0;
// A wide buffer that selects more partitions than this is skipped whole, not cut down: 25 are
// merged, 26 are not.
constexpr std::size_t kWideShardCap = 25;
constexpr double kLegSampleM = 5'000.0;
constexpr double kNestedSampleM = 1'500.0;
constexpr double kLegBoxPadDeg = 0.03;
constexpr double kNestedBoxPadDeg = 0.015;

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

std::string_view unit_of(const RoutingProfile& profile) {
  // The EV case must be tested first, because car() is dereferenced without a check for any other
  // profile.
  if (profile.is_ev()) return "energy (Wh)";
  if (profile.car()->shortest) return "distance (meters)";
  return "time (seconds)";
}

// The route fields a leg route and a merged route share.
template <class Route>
RouteFastOutcome outcome_of(Route route) {
  // Leaves merged_corridor unset; from_merged fills it in for routes found on a merged graph.
  RouteFastOutcome out;
  out.osm_node_ids = std::move(route.osm_node_ids);
  out.geometry = std::move(route.geometry);
  out.distance_m = route.distance_m;
  out.cost = route.cost;
  out.explored = route.explored;
  out.ascent_m = route.ascent_m;
  out.descent_m = route.descent_m;
  return out;
}

RouteFastOutcome from_leg(LegRoute leg) { return outcome_of(std::move(leg)); }

RouteFastOutcome from_merged(MergedRoute route, std::shared_ptr<const MergedCorridorGraph> graph) {
  // The path is taken out before the route is moved away, because outcome_of does not carry it
  // over. It travels with shared ownership of its graph, which therefore outlives the search.
  std::vector<std::uint32_t> path = std::move(route.path);
  RouteFastOutcome out = outcome_of(std::move(route));
  out.merged_corridor = MergedCorridorRoute{std::move(graph), std::move(path)};
  return out;
}

// A corridor partition whose graph file cannot be read, for the log.
std::string missing_text(const MissingPartition& missing) {
  return fmt::format("partition '{}' is missing ({}: {})", missing.id, common::path_text(missing.path), missing.error);
}

std::string point_text(LatLon p) { return fmt::format("({}, {})", plain(p.lat), plain(p.lon)); }

bool contains(const CorridorPartition& p, LatLon point) {
  // Closed on all sides, so a point on a border shared by two partitions lies in both and both
  // become candidates.
  return p.min_lat <= point.lat && point.lat <= p.max_lat && p.min_lon <= point.lon && point.lon <= p.max_lon;
}

// The box of two points widened by `pad` degrees on every side, as a partition would overlap it.
bool overlaps_pair_box(const CorridorPartition& p, LatLon a, LatLon b, double pad) {
  // The two points may run in any direction, so the corners are sorted before the pad is applied.
  const double min_lat = std::min(a.lat, b.lat) - pad;
  const double max_lat = std::max(a.lat, b.lat) + pad;
  const double min_lon = std::min(a.lon, b.lon) - pad;
  const double max_lon = std::max(a.lon, b.lon) + pad;
  return p.max_lat >= min_lat && max_lat >= p.min_lat && p.max_lon >= min_lon && max_lon >= p.min_lon;
}

// The ids of the candidates that pass each test in turn; later tests skip ids already listed.
template <class... Tests>
std::vector<std::string> grouped_ids(const std::vector<CorridorPartition>& candidates, Tests... tests) {
  std::vector<std::string> ids;
  // The fold below runs the tests from left to right, so their order as arguments decides the
  // order of the ids. If the first test passes only Q and the second passes P and Q, the result is
  // Q, P. Callers keep the earlier candidate when costs are equal, which makes this order the
  // tie-break.
  const auto add_group = [&](auto test) {
    for (const CorridorPartition& p : candidates) {
      if (test(p) && std::ranges::find(ids, p.id) == ids.end()) ids.push_back(p.id);
    }
  };
  (add_group(tests), ...);
  return ids;
}

// The first point, every point of the polyline where the running great-circle
// sum reaches `every_m` (restarting at 0 there), and the last point unless it
// equals the last sample.
std::vector<LatLon> samples_along(LatLon first, std::span<const LatLon> polyline, LatLon last, double every_m) {
  std::vector<LatLon> samples = {first};
  double run = 0.0;
  for (std::size_t i = 1; i < polyline.size(); ++i) {
    run += common::haversine_m(polyline[i - 1].lat, polyline[i - 1].lon, polyline[i].lat, polyline[i].lon);
    // Samples fall on existing vertices, and the overshoot is not carried into the next stretch.
    // With vertices 3 km apart and a spacing of 5 km, the samples lie 6 km apart.
    if (run >= every_m) {
      samples.push_back(polyline[i]);
      run = 0.0;
    }
  }
  // Avoids a final piece of zero length when the last vertex was itself sampled. If both ends are
  // equal and nothing was sampled between them, a single point remains and the callers' loops over
  // pairs do nothing.
  if (!(samples.back() == last)) samples.push_back(last);
  return samples;
}

// The refinement's samples: every waypoint of the request is a boundary, and
// within each request leg the points of the coarse route every 5 km. Sampling
// the whole route at once could let a piece turn back before an intermediate
// waypoint (an A → B → A trip need never come near B).
std::vector<LatLon> request_leg_samples(const LegRoute& coarse, std::span<const LatLon> waypoints) {
  const std::vector<std::size_t>& at = coarse.waypoint_indices;
  // These checks guard the subspan below: sorted indices whose last is in range are all in range,
  // and the difference of two neighbours cannot wrap below zero.
  const bool placed = at.size() == waypoints.size() && std::ranges::is_sorted(at) &&
                      !at.empty() && at.back() < coarse.geometry.size();
  // Without usable positions the coarse route is sampled as one stretch, and only the first and
  // last waypoints are sure to be boundaries.
  if (!placed) return samples_along(waypoints.front(), coarse.geometry, waypoints.back(), kLegSampleM);
  std::vector<LatLon> samples = {waypoints.front()};
  const std::span<const LatLon> geometry(coarse.geometry);
  for (std::size_t k = 0; k + 1 < waypoints.size(); ++k) {
    // The stretch includes both ends: indices 3 and 7 give the five points 3 to 7. Two waypoints
    // at the same index give one point, so their leg consists of just the waypoints themselves.
    const std::vector<LatLon> leg =
        samples_along(waypoints[k], geometry.subspan(at[k], at[k + 1] - at[k] + 1), waypoints[k + 1], kLegSampleM);
    samples.insert(samples.end(), leg.begin() + 1, leg.end());  // its first is the previous leg's last
  }
  return samples;
}

// A route built from consecutive pieces: totals added, ids and geometry joined
// at the shared point.
struct Stitched {
  LegRoute route;

  void append(const LegRoute& piece) {
    route.distance_m += piece.distance_m;
    route.cost += piece.cost;
    route.explored += piece.explored;
    route.ascent_m += piece.ascent_m;
    route.descent_m += piece.descent_m;
    // Must be read before either insert, since the first insert would already change the answer
    // for the second. Appending ids 3, 4 to 1, 2, 3 gives 1, 2, 3, 4. An empty piece skips
    // nothing, as stepping past its end would be undefined.
    const bool first = route.osm_node_ids.empty() && route.geometry.empty();
    const auto skip = [first](const auto& v) { return v.begin() + (first || v.empty() ? 0 : 1); };
    route.osm_node_ids.insert(route.osm_node_ids.end(), skip(piece.osm_node_ids), piece.osm_node_ids.end());
    route.geometry.insert(route.geometry.end(), skip(piece.geometry), piece.geometry.end());
  }
};

// How the next piece continues from this one.
std::optional<Stitch> stitch_after(const LegRoute& piece) {
  const auto& ids = piece.osm_node_ids;
  // A piece ending in nodes 1, 2, 3 yields the pair 2, 3, the step by which it arrives. With fewer
  // than two nodes there is no such step, and the next piece is searched without a stitch.
  if (ids.size() < 2) return std::nullopt;
  return Stitch{ids[ids.size() - 2], ids.back()};
}

// One pipeline call: its session, profile and budget.
class Pipeline {
public:
  // The manager, profile, token and workspace are held by reference and must outlive this object.
  // The session is its own, and all graph switches of the call go through it.
  Pipeline(GraphManager& manager, const RoutingProfile& profile, std::size_t max_steps,
           const common::CancellationToken& cancel, velmora_routing::SearchWorkspace& workspace)
      : manager_(manager),
        session_(manager.begin_graph_session()),
        profile_(profile),
        max_steps_(max_steps),
        cancel_(cancel),
        workspace_(workspace) {}

  common::Result<RouteFastOutcome> run(std::span<const LatLon> waypoints);

private:
  common::Result<LegRoute> route(std::span<const LatLon> points, const std::optional<Stitch>& stitch) {
    // Searches whichever graph the session has active, so a successful use() of the wanted label
    // must come first.
    return calculate_route_on_active_graph(session_, stitch, points, profile_, max_steps_, workspace_, cancel_);
  }
  bool cancelled() const { return cancel_.cancelled(); }
  // A stage that failed because the caller has gone ends the pipeline; no later stage runs.
  static bool is_cancelled(const common::Error& error) { return common::is_cancelled_error(error); }
  common::Result<void> use(std::string_view label) { return manager_.switch_active_graph_label(session_, label); }

  common::Result<RouteFastOutcome> refine(const LegRoute& coarse, std::span<const LatLon> waypoints,
                                          const std::vector<CorridorPartition>& candidates,
                                          const std::optional<std::string>& wide_error);
  common::Result<LegRoute> refine_leg_further(const LegRoute& coarse_leg, LatLon a, LatLon b,
                                              const std::optional<Stitch>& stitch,
                                              const std::vector<CorridorPartition>& candidates);

  GraphManager& manager_;
  GraphSession session_;
  const RoutingProfile& profile_;
  std::size_t max_steps_;
  const common::CancellationToken& cancel_;
  velmora_routing::SearchWorkspace& workspace_;  // every search of the call
};

// Tries the stages in turn: one partition holding all waypoints, the coarse graph, the tight and
// then the expanded merged corridor, the wide buffers, and last the refinement piece by piece. The
// coarse route shapes all later corridors and is the fallback when there is no manifest or no
// candidate partition. In the merged stages an error ends the call, while an empty result passes
// control to the next stage.
common::Result<RouteFastOutcome> Pipeline::run(std::span<const LatLon> waypoints) {
  // One partition holding every waypoint.
  std::optional<std::string> local;
  if (const ManifestHandle manifest = manager_.routing_manifest()) {
    // The id is copied because `p` points into the manifest, whose handle is released at the end
    // of this block.
    if (const auto* p = first_partition_containing_all(manifest->manifest, waypoints)) local = p->id;
  }
  // A failed switch is no error here; the pipeline just goes on to the coarse graph.
  if (local && use(*local)) {
    auto routed = route(waypoints, std::nullopt);
    if (!routed && is_cancelled(routed.error())) return std::unexpected(std::move(routed.error()));
    if (!routed) {
      // A failure on one partition need not mean that there is no route, since the way may lead
      // outside it. Only cancellation is final at this stage.
      log.warn("Local partition '{}' route failed ({}); using coarse", *local, routed.error().message());
    } else if (routed->geometry.size() < 2) {
      log.warn("Local partition '{}' produced too few coordinates; using coarse", *local);
    } else {
      log.info("Route on single local partition '{}' ({} pts) \u2014 skipping coarse pipeline", *local,
               routed->geometry.size());
      return from_leg(std::move(*routed));
    }
  }

  // The coarse route C.
  if (cancelled()) return common::fail(route_cancelled_error());
  // From here on failures count: without a coarse route there is nothing to lay a corridor around.
  if (auto switched = use(kCoarseLabel); !switched) return std::unexpected(std::move(switched.error()));
  auto coarse_result = route(waypoints, std::nullopt);
  if (!coarse_result) return std::unexpected(std::move(coarse_result.error()));
  const LegRoute coarse = std::move(*coarse_result);
  // Fewer than two points outline no corridor, so the coarse result is returned as it is.
  if (coarse.geometry.size() < 2) return from_leg(coarse);

  // Tight corridor.
  const double d = coarse.distance_m;
  const CorridorWidths widths = corridor_widths(d);
  ManifestHandle manifest = manager_.routing_manifest();
  // The manifest is asked for again at each corridor stage, and if none is there the coarse route
  // becomes the answer.
  if (!manifest) return from_leg(coarse);
  const std::vector<CorridorPartition> tight =
      corridor_partitions_for_polyline_bbox(manifest->manifest, manifest->directory, coarse.geometry, widths.tight_km);
  {
    auto merged = try_route_on_merged_partitions(manager_, tight, waypoints, profile_, "Tight merged corridor", max_steps_,
                                                 cancel_, &workspace_);
    // The outer result carries cancellation and build errors, which end the call; an empty
    // optional inside it means that this corridor gave no route.
    if (!merged) return std::unexpected(std::move(merged.error()));
    if (*merged) return std::move(**merged);
  }

  // Expanded corridor.
  std::vector<CorridorPartition> candidates = tight;
  // Expands only when that widens the corridor by more than 4 km. A coarse route of 10 km has a
  // tight width of 9 km and an expanded one of 30 km, so it qualifies.
  if (widths.expanded_km > widths.tight_km + 4.0) {
    manifest = manager_.routing_manifest();
    if (!manifest) return from_leg(coarse);
    std::vector<CorridorPartition> expanded = corridor_partitions_for_polyline_bbox(
        manifest->manifest, manifest->directory, coarse.geometry, widths.expanded_km);
    const auto id_set = [](const std::vector<CorridorPartition>& parts) {
      std::set<std::string> ids;
      for (const auto& p : parts) ids.insert(p.id);
      return ids;
    };
    // Compared as sets, so that order plays no part. Merging the same partitions again would only
    // repeat the attempt that has just failed.
    if (id_set(expanded) != id_set(tight)) {
      auto merged = try_route_on_merged_partitions(manager_, expanded, waypoints, profile_, "Expanded merged corridor",
                                                   max_steps_, cancel_, &workspace_);
      if (!merged) return std::unexpected(std::move(merged.error()));
      if (*merged) return std::move(**merged);
    }
    // The refinement gets the larger selection even if the merge over it failed, since single
    // partitions can still serve single pieces.
    if (expanded.size() > tight.size()) candidates = std::move(expanded);
  }

  // Wide buffers.
  std::optional<std::string> wide_error;
  if (d <= kWideSkipBelowM) {
    log.info(
        "Route {:.1f} km: skipping wide merged-corridor buffers (<= {} km); per-leg refinement if merged fails; buffer "
        "hint {:.1f} km",
        d / 1000.0, 100, widths.tight_km);
  } else {
    // Unlike the two corridors before, a success here does not end the stage: all buffers are
    // tried and the cheapest route wins.
    std::optional<RouteFastOutcome> best;
    double best_cost = std::numeric_limits<double>::infinity();
    for (const double buffer : widths.wide_buffers_km) {
      if (cancelled()) return common::fail(route_cancelled_error());
      manifest = manager_.routing_manifest();
      if (!manifest) return from_leg(coarse);
      const std::vector<CorridorPartition> parts =
          corridor_partitions_for_polyline_bbox(manifest->manifest, manifest->directory, coarse.geometry, buffer);
      if (parts.empty()) continue;
      // Checked before the build, so an oversized selection costs neither the merge nor a search.
      if (parts.size() > kWideShardCap) {
        log.info("Wide merge buffer {} km: {} shards exceeds cap {}; skipping", plain(buffer), parts.size(),
                 kWideShardCap);
        continue;
      }
      const auto merge_start = std::chrono::steady_clock::now();
      auto built = build_merged_corridor_graph(manager_, parts);
      const std::int64_t merge_ms = elapsed_ms(merge_start);
      if (!built) return std::unexpected(std::move(built.error()));
      // An unreadable partition rules out this buffer only; the reason is kept for the log should
      // the refinement have to take over. An error from the build itself has already ended the
      // call above.
      if (built->missing) {
        const std::string missing = missing_text(*built->missing);
        log.warn("Wide merge buffer {} km: {}; skipping", plain(buffer), missing);
        wide_error = fmt::format("buffer_km={} parts={} {}", plain(buffer), parts.size(), missing);
        continue;
      }
      if (!built->graph) continue;
      // Shared ownership lets the winning graph leave with its route, while the graph of a losing
      // buffer is released at the end of its round.
      auto graph = std::make_shared<const MergedCorridorGraph>(std::move(*built->graph));
      const auto route_start = std::chrono::steady_clock::now();
      auto routed = calculate_route_on_merged_graph(*graph, waypoints, profile_, max_steps_, workspace_, cancel_);
      const std::int64_t route_ms = elapsed_ms(route_start);
      if (!routed && is_cancelled(routed.error())) return std::unexpected(std::move(routed.error()));
      if (!routed) {
        wide_error = fmt::format("buffer_km={} parts={} nodes={} edges={} merge_ms={} route_ms={} err={}",
                                 plain(buffer), parts.size(), graph->node_count(), graph->edge_count(), merge_ms,
                                 route_ms, routed.error().message());
        continue;
      }
      log.info(
          "Merged corridor route succeeded: buffer_km={}, parts={}, nodes={}, edges={}, merge_ms={}, route_ms={}, "
          "cost={:.1f}",
          plain(buffer), parts.size(), graph->node_count(), graph->edge_count(), merge_ms, route_ms, routed->cost);
      // Strictly less, so at equal cost the narrower buffer, tried earlier, is kept. Costs are
      // comparable because all buffers use the same profile and waypoints.
      if (routed->cost < best_cost) {
        best_cost = routed->cost;
        best = from_merged(std::move(*routed), std::move(graph));
      }
    }
    if (best) {
      log.info("Using best merged corridor route across buffers (cost={:.1f})", best->cost);
      return std::move(*best);
    }
  }
  if (cancelled()) return common::fail(route_cancelled_error());
  return refine(coarse, waypoints, candidates, wide_error);
}

// Cuts the coarse route into short pieces and routes each on the cheapest single partition graph,
// falling back to the coarse graph and a finer split. Each piece starts from the stitch of the one
// before, so pieces must be handled in order and cannot be searched independently.
common::Result<RouteFastOutcome> Pipeline::refine(const LegRoute& coarse, std::span<const LatLon> waypoints,
                                                  const std::vector<CorridorPartition>& candidates,
                                                  const std::optional<std::string>& wide_error) {
  log.info("Per-leg refinement: partition_candidates={} (tight/expanded selection)", candidates.size());
  if (candidates.empty()) {
    log.info("No corridor partitions; using coarse geometry");
    return from_leg(coarse);
  }
  if (wide_error) {
    log.warn("Merged corridor (wide buffers) did not yield a route ({}); trying per-leg partition fallback",
             *wide_error);
  }

  const std::vector<LatLon> samples = request_leg_samples(coarse, waypoints);
  Stitched refined;
  std::optional<Stitch> stitch;
  for (std::size_t k = 0; k + 1 < samples.size(); ++k) {
    if (cancelled()) return common::fail(route_cancelled_error());
    const LatLon a = samples[k];
    const LatLon b = samples[k + 1];
    const std::array<LatLon, 2> pair = {a, b};
    // Partitions holding both ends come first, then those holding the start, those holding the
    // end, and those merely near the pair. All of them are searched, so the order matters only for
    // ties in cost and for which failure is remembered last.
    const std::vector<std::string> ids = grouped_ids(
        candidates, [&](const CorridorPartition& p) { return contains(p, a) && contains(p, b); },
        [&](const CorridorPartition& p) { return contains(p, a); },
        [&](const CorridorPartition& p) { return contains(p, b); },
        [&](const CorridorPartition& p) { return overlaps_pair_box(p, a, b, kLegBoxPadDeg); });

    // The fine error belongs to this leg: an earlier leg's failure says nothing about this one.
    std::optional<std::string> fine_error;
    std::optional<LegRoute> best;
    for (const std::string& id : ids) {
      // A partition that cannot be activated is passed over, as the session may then still be on
      // another graph.
      if (auto switched = use(id); !switched) {
        fine_error = switched.error().message();
        continue;
      }
      auto routed = route(pair, stitch);
      if (!routed && is_cancelled(routed.error())) return std::unexpected(std::move(routed.error()));
      if (!routed) {
        fine_error = routed.error().message();
        continue;
      }
      // Keeps the first of equally cheap routes, and so prefers partitions from the earlier
      // groups.
      if (!best || routed->cost < best->cost) best = std::move(*routed);
    }

    LegRoute leg;
    if (best) {
      leg = std::move(*best);
    } else {
      // The session is still on whatever partition was tried last, so the coarse graph has to be
      // made active again. No further fallback exists for this piece, which is why a failure here
      // ends the call.
      if (auto switched = use(kCoarseLabel); !switched) return std::unexpected(std::move(switched.error()));
      auto coarse_leg = route(pair, stitch);
      if (!coarse_leg && is_cancelled(coarse_leg.error())) return std::unexpected(std::move(coarse_leg.error()));
      if (!coarse_leg) {
        // Both reasons are reported when a partition had failed too; with no candidate partitions
        // there is only the coarse one.
        if (fine_error) {
          return common::fail(fmt::format("Failed refined leg ({} -> {}); fine_err={}, coarse_err={}", point_text(a),
                                          point_text(b), *fine_error, coarse_leg.error().message()));
        }
        return common::fail(fmt::format("Failed refined leg ({} -> {}); coarse_err={}", point_text(a), point_text(b),
                                        coarse_leg.error().message()));
      }
      // Two points or fewer leave no vertex in between to split at, so the coarse piece is used
      // directly.
      if (coarse_leg->geometry.size() <= 2) {
        leg = std::move(*coarse_leg);
      } else {
        auto nested = refine_leg_further(*coarse_leg, a, b, stitch, candidates);
        if (!nested) return std::unexpected(std::move(nested.error()));
        leg = std::move(*nested);
      }
    }
    refined.append(leg);
    // Taken from the piece actually appended, and replaced even when it is empty: a stitch from an
    // older piece would not match the point where the next one starts.
    stitch = stitch_after(leg);
  }

  // Pieces may all be too short to yield two nodes, for example when the samples coincide; the
  // full coarse route is then returned instead.
  if (refined.route.osm_node_ids.size() < 2) {
    log.info("Per-leg refinement produced too few nodes; using coarse geometry ({} corridor partitions)",
             candidates.size());
    return from_leg(coarse);
  }
  return from_leg(std::move(refined.route));
}

// Splits one piece of the coarse route again and lets the partitions compete with the coarse graph
// on each part. It starts from the caller's stitch but works on a copy; the caller derives its
// next stitch from the leg returned here.
common::Result<LegRoute> Pipeline::refine_leg_further(const LegRoute& coarse_leg, LatLon a, LatLon b,
                                                      const std::optional<Stitch>& stitch,
                                                      const std::vector<CorridorPartition>& candidates) {
  const std::vector<LatLon> samples = samples_along(a, coarse_leg.geometry, b, kNestedSampleM);
  Stitched nested;
  std::optional<Stitch> nested_stitch = stitch;
  for (std::size_t k = 0; k + 1 < samples.size(); ++k) {
    if (cancelled()) return common::fail(route_cancelled_error());
    const LatLon pa = samples[k];
    const LatLon pb = samples[k + 1];
    const std::array<LatLon, 2> pair = {pa, pb};
    std::vector<std::string> labels = grouped_ids(
        candidates, [&](const CorridorPartition& p) { return contains(p, pa) && contains(p, pb); },
        [&](const CorridorPartition& p) { return overlaps_pair_box(p, pa, pb, kNestedBoxPadDeg); });
    // The coarse graph always takes part and comes last, so it wins only when strictly cheaper
    // than all partitions tried.
    labels.emplace_back(kCoarseLabel);

    std::optional<LegRoute> best;
    for (const std::string& label : labels) {
      // A failed switch leaves the session on another graph: skip the candidate.
      if (!use(label)) continue;
      auto routed = route(pair, nested_stitch);
      if (!routed && is_cancelled(routed.error())) return std::unexpected(std::move(routed.error()));
      // Failures are dropped silently here, because another label may still succeed.
      if (routed && (!best || routed->cost < best->cost)) best = std::move(*routed);
    }
    if (!best) {
      // Reached only when all labels failed, the coarse one included. The coarse search is run
      // once more so that its error can be handed to the caller.
      if (auto switched = use(kCoarseLabel); !switched) return std::unexpected(std::move(switched.error()));
      auto last_try = route(pair, nested_stitch);
      if (!last_try) return std::unexpected(std::move(last_try.error()));
      best = std::move(*last_try);
    }
    nested.append(*best);
    nested_stitch = stitch_after(*best);
  }
  // With fewer than two joined nodes the split gained nothing, and the undivided coarse leg
  // stands.
  if (nested.route.osm_node_ids.size() >= 2) return std::move(nested.route);
  return coarse_leg;
}

}  // namespace

// Widths grow with distance up to a cap, and the figures change above 30 km. A 10 km route gets
// 3.5 + 5.5 = 9 km tight and 30 km expanded. At 100 km it is 22 + 28 = 50 and 90, still without
// wide buffers. At 300 km the tight width of 106 is cut to 55, the expanded one is 90, and all
// four wide buffers apply.
CorridorWidths corridor_widths(double coarse_distance_m) {
  const double km = coarse_distance_m / 1000.0;
  const bool long_route = coarse_distance_m > 30'000.0;
  const double base = long_route ? 22.0 : 3.5;
  const double factor = long_route ? 0.28 : 0.55;
  const double cap = long_route ? 55.0 : 14.0;
  CorridorWidths widths;
  // The width jumps at the boundary: exactly 30 km gives 20 cut to 14, while slightly more gives
  // about 30.4.
  widths.tight_km = std::min(std::max(base + km * factor, base), cap);
  widths.expanded_km = std::min(2.0 * widths.tight_km + 12.0, 90.0);
  if (coarse_distance_m > kWideSkipBelowM) {
    widths.wide_buffers_km = {40.0, 80.0, 140.0};
    if (coarse_distance_m > kFourthBufferAboveM) widths.wide_buffers_km.push_back(220.0);
  }
  return widths;
}

// Has three outcomes: a route, an empty optional when this corridor cannot serve and the caller
// should try something else, or an error when the call was cancelled or the build failed.
common::Result<std::optional<RouteFastOutcome>> try_route_on_merged_partitions(
    GraphManager& manager, std::span<const CorridorPartition> partitions, std::span<const LatLon> waypoints,
    const RoutingProfile& profile, std::string_view label, std::size_t max_steps,
    const common::CancellationToken& cancel, velmora_routing::SearchWorkspace* workspace) {
  if (partitions.empty()) return std::optional<RouteFastOutcome>();
  if (cancel.cancelled()) return common::fail(route_cancelled_error());
  const auto merge_start = std::chrono::steady_clock::now();
  auto built = build_merged_corridor_graph(manager, partitions);
  const std::int64_t merge_ms = elapsed_ms(merge_start);
  if (!built) return std::unexpected(std::move(built.error()));
  if (built->missing) {
    log.warn("{}: {}; no route on merged graph", label, missing_text(*built->missing));
    return std::optional<RouteFastOutcome>();
  }
  if (!built->graph) return std::optional<RouteFastOutcome>();
  auto graph = std::make_shared<const MergedCorridorGraph>(std::move(*built->graph));
  // Only a warning: the search still runs on this graph, and its route is accepted like any other.
  if (graph->turn_restrictions().empty()) {
    log.warn(
        "{}: merged corridor has 0 OSM triple turn bans \u2014 illegal maneuvers the graph would forbid cannot be "
        "blocked on this union (check shard v3 payloads / importer restrictions)",
        label);
  }
  const std::size_t edges = graph->edge_count();
  const auto route_start = std::chrono::steady_clock::now();
  // Declared at function scope because `workspace` may point into it until the search is over. A
  // lease is taken only if the caller brought no workspace, and only after the merge, so none is
  // held during the build.
  std::optional<velmora_routing::SearchWorkspacePool::Lease> lease;
  if (workspace == nullptr) workspace = &*lease.emplace(manager.search_workspaces().acquire());
  auto routed = calculate_route_on_merged_graph(*graph, waypoints, profile, max_steps, *workspace, cancel);
  const std::int64_t route_ms = elapsed_ms(route_start);
  if (!routed && common::is_cancelled_error(routed.error())) return std::unexpected(std::move(routed.error()));
  // A search without a result is not passed on as an error, so that wider corridors still get
  // their turn.
  if (!routed) {
    log.warn("{}: no route on merged graph (parts={} nodes={} merge_ms={} route_ms={}): {}", label, partitions.size(),
             graph->node_count(), merge_ms, route_ms, routed.error().message());
    return std::optional<RouteFastOutcome>();
  }
  log.info("{}: parts={}, nodes={}, edges={}, merge_ms={}, route_ms={}, cost={:.1f}", label, partitions.size(),
           graph->node_count(), edges, merge_ms, route_ms, routed->cost);
  // The graph is moved into the outcome last, after the log line has read its node count.
  return std::optional<RouteFastOutcome>(from_merged(std::move(*routed), std::move(graph)));
}

// Prepares the profile and then runs the pipeline under the guard for mapped reads. The profile is
// built once, before any search, so all stages weigh roads alike and their costs can be compared.
common::Result<RouteFastOutcome> calculate_route_fast_outcome(GraphManager& manager, std::span<const LatLon> waypoints,
                                                              std::string_view profile_name, std::size_t max_steps,
                                                              const std::optional<TollAvoidanceMap>& toll_overrides,
                                                              std::optional<std::int32_t> ev_objective,
                                                              const common::CancellationToken& cancel,
                                                              velmora_routing::SearchWorkspace* workspace) {
  if (waypoints.size() < 2) return common::fail("At least 2 waypoints required for route calculation");

  RoutingProfile profile = RoutingProfile::by_name_with_config(profile_name, manager.ev_config());
  // The vehicle's configured toll rules are applied before those of the request, and the EV
  // objective rescales the finished profile last.
  profile = apply_default_toll_overrides(std::move(profile), manager.toll_avoidance_overrides());
  profile = apply_request_toll_overrides(std::move(profile), toll_overrides);
  profile = apply_ev_spine_objective(std::move(profile), ev_objective);
  log.info("Route calculation using profile '{}' ({})", profile.name(), unit_of(profile));

  // The straight-line length through all waypoints in order; it goes to the log and steers
  // nothing.
  double crow_m = 0.0;
  for (std::size_t i = 1; i < waypoints.size(); ++i) {
    crow_m += common::haversine_m(waypoints[i - 1].lat, waypoints[i - 1].lon, waypoints[i].lat, waypoints[i].lon);
  }
  log.debug("Route search: max_steps={}, crow {:.0f} m", max_steps, crow_m);

  // A graph file truncated under the search ends this call, not the process. The
  // lease is taken inside the guard: after such a fault its workspace, left
  // mid-search, is never handed to another call.
  return guard_mapped_reads([&]() -> common::Result<RouteFastOutcome> {
    // A workspace passed in is used for the whole call and no lease is taken, so the caller must
    // not share it with another search running at the same time.
    if (workspace != nullptr) return Pipeline(manager, profile, max_steps, cancel, *workspace).run(waypoints);
    const auto lease = manager.search_workspaces().acquire();
    return Pipeline(manager, profile, max_steps, cancel, *lease).run(waypoints);
  });
}

}  // namespace vantrel::routing
