// The answers of the route searches and EV planners on small generated graphs,
// compared with a file of the answers they gave when it was written: paths (as
// length and hash), costs to the last bit, explored counts, legs, stops, energies
// and every log line the searches and planners write. Changes that only make
// searching faster must leave the file as it is.
//
// After a change that is meant to alter answers, rewrite the file with
// VANTREL_WRITE_ROUTE_ANSWERS=1 and review the difference.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fixtures/artifact_writer.hpp"
#include "fixtures/graph_writer.hpp"
#include "fixtures/road_lattice.hpp"
#include "fixtures/scratch_dir.hpp"
#include "graph_manager_test_support.hpp"
#include "routing/ev_route.hpp"
#include "routing/route_pipeline.hpp"
#include "small_region_test_support.hpp"
#include "vantrel/common/log.hpp"
#include "velmora_routing/corridor_graph.hpp"
#include "velmora_routing/ev_routing_fast.hpp"
#include "velmora_routing/graph.hpp"
#include "velmora_routing/profile.hpp"
#include "velmora_routing/router.hpp"

namespace vantrel::routing {
namespace {

using velmora_routing::EvPlanParams;
using velmora_routing::MappedGraph;
using velmora_routing::RoutingProfile;

// Step budget of the ordinary queries. The last few queries of each random batch use 300 or 400
// instead, so the answers also record what a search returns on a small budget.
constexpr std::size_t kSteps = 2'000'000;
constexpr const char* kProfiles[] = {"car-fast", "car-short", "ev-default"};

// Folds the values one after another into a 64-bit hash by xor and multiply, so their order counts
// as well as their content. The length stands in front: an empty vector gives 0#cbf29ce484222325.
// The multiplication wraps, which is well defined for unsigned integers.
template <class T>
std::string digest(const std::vector<T>& values) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const T v : values) {
    // Converts the value, not its bits: negative ids wrap to unsigned, but a double would lose its
    // fraction here.
    h ^= static_cast<std::uint64_t>(v);
    h *= 0x100000001b3ull;
  }
  return fmt::format("{}#{:016x}", values.size(), h);
}

// Hexadecimal floating point writes the value without rounding: 1.0 becomes 0x1p+0, and a change
// in the last bit changes the text.
std::string exact(double v) { return fmt::format("{:a}", v); }

std::string search_text(const std::expected<velmora_routing::RouteSearchResult, velmora_routing::RouteFindError>& r) {
  if (!r) return "error: " + r.error().message();
  return fmt::format("cost={} pops={} path={}", exact(r->cost), r->pops, digest(r->path));
}

std::string leg_text(const velmora_routing::RouteLeg& leg) {
  std::string s = fmt::format("  leg ids={} m={} wh={} kwh={}->{}", digest(leg.osm_node_ids), exact(leg.distance_m),
                              exact(leg.energy_wh), exact(leg.battery_start_kwh), exact(leg.battery_end_kwh));
  // A leg without a charge stop gets no suffix at all, so gaining or losing a stop shows up as a
  // changed line.
  if (const auto& c = leg.charge_stop) {
    s += fmt::format(" stop #{} '{}' +{} {}min to={} {}kW", c->station_id, c->station_name, exact(c->charged_kwh),
                     exact(c->charge_minutes), exact(c->charge_to_kwh), exact(c->charge_power_kw));
  }
  return s;
}

// Appends the total first, then the legs, their paths and the optional parts. An absent geometry
// or incomplete mark writes no line, so when one appears or vanishes, the lines after it shift in
// the positional comparison at the end of the test.
void add_plan(std::vector<std::string>& out, const velmora_routing::EvRouteFastResult& plan) {
  const auto& r = plan.route;
  out.push_back(fmt::format("  total m={} wh={} min={} stops={} final={}", exact(r.total_distance_m),
                            exact(r.total_energy_wh), exact(r.total_charge_minutes), r.charge_stop_count,
                            exact(r.final_battery_kwh)));
  for (const auto& leg : r.legs) out.push_back(leg_text(leg));
  for (const auto& path : plan.leg_paths) out.push_back("  leg path " + digest(path));
  if (plan.geometry) {
    // The doubles go to digest as bit patterns. Passed as they are, they would be cut to integers
    // there, and 47.1 and 47.9 would hash alike.
    std::vector<std::int64_t> bits;
    for (const double v : *plan.geometry) bits.push_back(std::bit_cast<std::int64_t>(v));
    out.push_back("  geometry " + digest(bits));
  }
  if (plan.incomplete) {
    out.push_back(fmt::format("  incomplete {} {}", exact(plan.incomplete->remaining_m), plan.incomplete->reason));
  }
}

// The log lines of the searches and planners, without the times they measure,
// the scratch directory's name, and the lines of graph files being opened (they
// tell how the partition cache was used, not what was answered).
void add_logs(std::vector<std::string>& out, const common::log::ScopedCapture& capture,
              const std::filesystem::path& dir) {
  // Keeps the field's name and masks its number: route_ms=12 becomes route_ms=*. A new timing in a
  // log line has to end in _ms and be followed by = to be masked; otherwise it makes the answers
  // differ from run to run.
  static const std::regex kTimes(R"((\w+_ms)=\d+)");
  for (const auto& e : capture.events()) {
    if (e.target == "velmora_routing::graph" || e.message.starts_with("Loading memory-mapped graph") ||
        e.message.starts_with("MappedGraph loaded")) {
      continue;
    }
    std::string message = std::regex_replace(e.message, kTimes, "$1=*");
    // Replaces one occurrence per pass and searches again from the front, until none is left. The
    // directory must not be empty, since an empty string is found in any message and the loop
    // would not end.
    for (std::size_t at; (at = message.find(dir.string())) != std::string::npos;) {
      message.replace(at, dir.string().size(), "<dir>");
    }
    out.push_back(fmt::format("  log {} {}: {}", static_cast<int>(e.level), e.target, message));
  }
}

// ---------------------------------------------------------------------------
// The three searches of a mapped graph on one lattice: without turn bans, with
// OSM-triple bans, and with the same bans as edge pairs.

class SearchAnswers {
public:
  // Writes the same lattice three times. The order is fixed by what each step reads: the bans are
  // chosen from the opened plain file, and the edge pairs are looked up in the opened triples
  // file.
  explicit SearchAnswers(const std::filesystem::path& dir) : dir_(dir) {
    fixtures::RoadLatticeOptions o;
    o.rows = 40;
    o.cols = 50;
    o.spacing_m = 300.0;
    o.secondary_every = 5;
    o.primary_every = 15;
    o.motorway_every = 20;
    o.link_every = 10;
    o.seed = 7;
    fixtures::GraphModel model = fixtures::make_road_lattice(o);
    // Drops whatever bans the generator supplied, so that the first file has no triples and the
    // later ones hold just the bans chosen below.
    model.triples.clear();
    plain_ = test::save(dir / "plain.vlmr", model);
    // Bans at every eleventh node: from its first neighbour in to its last neighbour out.
    const MappedGraph plain = MappedGraph::open(plain_).value();
    for (std::uint32_t v = 0; v < plain.node_count(); v += 11) {
      const auto range = plain.out_edge_range(v);
      for (const auto in : plain.in_edges(v)) {
        // The range must be checked first: for a node without outgoing edges, range.end - 1 is not
        // one of its edges. A last neighbour that is also the source is passed over, as the ban
        // would then forbid a U-turn rather than a way through.
        if (!range.empty() && plain.edge_target(range.end - 1) != in.source) {
          model.triples.push_back({plain.node_osm_id(in.source), plain.node_osm_id(v),
                                   plain.node_osm_id(plain.edge_target(range.end - 1))});
        }
        // The loop serves to take the first incoming edge, if there is one; a node without
        // incoming edges adds no ban.
        break;
      }
    }
    triples_ = test::save(dir / "triples.vlmr", model);
    const MappedGraph with_triples = MappedGraph::open(triples_).value();
    // Edge indices come from the opened file, not from the model's edge list, so they are the
    // numbers a written graph uses. They stay valid for the next file because the model's nodes
    // and edges are not touched in between.
    for (const auto& [a, b, c] : with_triples.restriction_triples()) {
      const auto in = edge_between(with_triples, a, b);
      const auto out = edge_between(with_triples, b, c);
      // A ban is left out if either of its two edges cannot be found. The triples stay in the
      // model, so the third file carries them next to the pairs.
      if (in && out) model.pairs.emplace_back(*in, *out);
    }
    pairs_ = test::save(dir / "pairs.vlmr", model);
  }

  void add(std::vector<std::string>& out) const {
    for (const auto& [name, path] : {std::pair{"plain", plain_}, std::pair{"triples", triples_}, std::pair{"pairs", pairs_}}) {
      const MappedGraph g = MappedGraph::open(path).value();
      out.push_back(fmt::format("graph {}: {} nodes, {} edges, {} pairs, {} triples", name, g.node_count(),
                                g.edge_count(), g.restriction_pairs().size(), g.restriction_triples().size()));
      // Seeded anew for each graph, so that the three are asked the same queries and their answers
      // can be compared. The standard fixes the generator's numbers but leaves the distribution's
      // mapping to the library, so another standard library may pick other nodes.
      std::mt19937_64 rng(11);
      std::uniform_int_distribution<std::uint32_t> pick(0, g.node_count() - 1);
      // Shared by all queries and profiles of one graph, so anything a search leaves behind in it
      // would show in the answers that follow.
      velmora_routing::SearchWorkspace workspace;
      for (int q = 0; q < 14; ++q) {
        std::uint32_t s = pick(rng);
        std::uint32_t t = pick(rng);
        while (!g.is_routable_both_directions(s)) s = pick(rng);
        while (!g.is_routable_both_directions(t)) t = pick(rng);
        // The last query starts where it ends. The target is replaced after both draws, so the
        // sequence of random numbers is the same as without this line.
        if (q == 13) t = s;
        std::optional<std::int64_t> approach;
        // Odd queries arrive from a neighbour: the source of the first incoming edge of the start.
        // Without such an edge the approach stays empty, as in the even queries.
        if (q % 2 == 1) {
          for (const auto in : g.in_edges(s)) {
            approach = g.node_osm_id(in.source);
            break;
          }
        }
        const std::size_t budget = q >= 11 ? 300 : kSteps;
        for (const char* profile_name : kProfiles) {
          const RoutingProfile profile = RoutingProfile::by_name_with_config(profile_name, {});
          // Must exist before the search and be read before the next one, so that the log lines
          // stand under the search that wrote them.
          common::log::ScopedCapture capture("info");
          const auto r = velmora_routing::find_route_with_approach(g, s, t, profile, budget, approach, workspace);
          out.push_back(fmt::format("search {} {} {}->{} approach={} budget={}: {}", name, profile_name, s, t,
                                    approach ? fmt::format("{}", *approach) : "none", budget, search_text(r)));
          add_logs(out, capture, dir_);
        }
      }
    }
  }

private:
  // Scans the outgoing edges of the first node and returns the index of the first that leads to
  // the second; of parallel edges the lowest index wins. Returns nothing if the first id has no
  // routable node or no edge leads to the second.
  static std::optional<std::uint32_t> edge_between(const MappedGraph& g, std::int64_t from, std::int64_t to) {
    const auto a = g.find_routable_node_by_osm_id(from);
    if (!a) return std::nullopt;
    const auto range = g.out_edge_range(*a);
    for (std::uint32_t e = range.first; e < range.end; ++e) {
      if (g.node_osm_id(g.edge_target(e)) == to) return e;
    }
    return std::nullopt;
  }

  // Kept so that add_logs can mask this directory in the messages.
  std::filesystem::path dir_;
  std::filesystem::path plain_;
  std::filesystem::path triples_;
  std::filesystem::path pairs_;
};

// ---------------------------------------------------------------------------
// Routes and EV plans on the small partitioned region.

class RouteAnswersTest : public test::SmallRegionTest {
protected:
  // The variable belongs to the whole process; left set, it would reach tests that run later in
  // the same binary.
  void TearDown() override { ::unsetenv("CHARGER_OVERLAY_MANIFEST"); }

  // A station every 2.5 km across the region, of three powers; every fifth has a Type2 plug only.
  void load_station_grid() {
    std::vector<fixtures::ChargerEntry> stations;
    // The grid spans from the lower corner of the first partition to the upper corner of the last,
    // so the two must be opposite corners of the region.
    const auto& first = region_->partitions.front();
    const auto& last = region_->partitions.back();
    const double step_lat = 2500.0 / 111'195.0;
    // A degree of longitude shrinks with the cosine of the latitude: at 60 degrees the step would
    // be twice step_lat. The cosine is taken once, at the lower edge, so the columns line up from
    // row to row.
    const double step_lon = step_lat / std::cos(first.min_lat * 0.017453292519943295);
    std::int64_t id = 1;
    for (double lat = first.min_lat + step_lat / 3; lat < last.max_lat; lat += step_lat) {
      // The id runs on from row to row, and power, plugs and operator follow from it. Changing the
      // spacing or the region therefore changes which station gets what.
      for (double lon = first.min_lon + step_lon / 3; lon < last.max_lon; lon += step_lon, ++id) {
        fixtures::ChargerEntry c;
        c.id = id;
        c.lat = lat;
        c.lon = lon;
        // Ids 3, 4 and 5 get 150, 50 and 22 kW. As 3 and 5 share no factor, stations without CCS
        // occur at all three powers: 5 has 22, 10 has 50 and 15 has 150 kW.
        c.power_kw = id % 3 == 0 ? 150.0f : id % 3 == 1 ? 50.0f : 22.0f;
        c.plug_types = id % 5 == 0 ? "Type2" : "CCS, Type2";
        c.operator_name = fmt::format("Op {}", id % 4);
        stations.push_back(std::move(c));
      }
    }
    const auto manifest = dir_->path() / "answers-overlay.json";
    fixtures::write_charger_overlay(manifest, stations, "answers-overlay-records.json");
    ::setenv("CHARGER_OVERLAY_MANIFEST", manifest.c_str(), 1);
    // Checks that every generated station was taken in. A failed assertion here leaves this
    // helper, not the test that called it.
    ASSERT_EQ(manager_.load_charging_stations(), stations.size());
    velmora_routing::EvConfig config;
    config.plug_types = {"CCS"};
    manager_.set_ev_config(config);
  }

  // Two diagonals, one crossing of the middle row and one trip inside a single partition. The
  // first is also the one the test takes its merged corridor from, so it must keep yielding one.
  std::vector<std::pair<LatLon, LatLon>> trips() const {
    return {
        {test::lerp(part("p0-0"), 0.3, 0.3), test::lerp(part("p2-2"), 0.7, 0.7)},
        {test::lerp(part("p0-2"), 0.2, 0.8), test::lerp(part("p2-0"), 0.8, 0.2)},
        {test::lerp(part("p1-0"), 0.5, 0.1), test::lerp(part("p1-2"), 0.5, 0.9)},
        {test::lerp(part("p1-1"), 0.2, 0.2), test::lerp(part("p1-1"), 0.8, 0.7)},
    };
  }

  // Four doubles in a row are easily swapped: capacity, charge at the start, lowest charge
  // allowed, and level to charge to. Other fields keep their defaults.
  static EvPlanParams params(double capacity, double initial, double min, double charge_to) {
    EvPlanParams p;
    p.battery_capacity_kwh = capacity;
    p.initial_kwh = initial;
    p.min_kwh = min;
    p.charge_to_kwh = charge_to;
    return p;
  }

  // Plain routes of the pipeline, then EV routes through calculate_ev_route.
  void add_routes_and_ev(std::vector<std::string>& out, const std::string& setup) {
    // Numbers the trips in the output; together with the setup name it tells which call a line
    // came from.
    int k = 0;
    for (const auto& [a, b] : trips()) {
      const LatLon ends[] = {a, b};
      for (const char* profile : {"car-fast", "ev-default"}) {
        common::log::ScopedCapture capture("info");
        const auto r = calculate_route_fast_outcome(manager_, ends, profile, kSteps, std::nullopt, std::nullopt);
        if (!r) {
          out.push_back(fmt::format("{} route {} {}: error: {}", setup, k, profile, r.error().message()));
        } else {
          out.push_back(fmt::format("{} route {} {}: ids={} m={} cost={} explored={} up={} down={} merged={}", setup, k,
                                    profile, digest(r->osm_node_ids), exact(r->distance_m), exact(r->cost),
                                    r->explored, exact(r->ascent_m), exact(r->descent_m),
                                    r->merged_corridor ? digest(r->merged_corridor->path) : "no"));
        }
        add_logs(out, capture, dir_->path());
      }
      // The charge above the minimum at the start is 3, 4.5 and 2 kWh, so the same trip is planned
      // with three different reaches.
      for (const auto& p : {params(10.0, 4.0, 1.0, 9.0), params(20.0, 6.0, 1.5, 16.0), params(6.0, 2.5, 0.5, 5.5)}) {
        common::log::ScopedCapture capture("info");
        const auto r = calculate_ev_route(manager_, a, b, "ev-default", std::nullopt, kSteps, p, std::nullopt);
        if (!r) {
          out.push_back(fmt::format("{} ev {} {}kWh: error: {}", setup, k, p.battery_capacity_kwh, r.error().message()));
        } else {
          out.push_back(fmt::format("{} ev {} {}kWh: detour={} restore={} failure={}", setup, k,
                                    p.battery_capacity_kwh, r->detour_label, r->label_to_restore.value_or("none"),
                                    r->failure.value_or("none")));
          add_plan(out, r->plan);
          // Gives the returned label back to the manager before the next plan runs. This happens
          // while the capture is still open, so what it logs is recorded too.
          manager_.restore_graph_label_after_ev_route(r->label_to_restore, a, b);
        }
        add_logs(out, capture, dir_->path());
      }
      ++k;
    }
  }
};

// Reading and rewriting both go through this path, so a rewritten file is the one the next run
// compares with.
std::filesystem::path answers_file() { return std::filesystem::path(VANTREL_ROUTING_TEST_DATA) / "route_answers.txt"; }

TEST_F(RouteAnswersTest, SearchesAndPlansAnswerAsBefore) {
  std::vector<std::string> out;
  // Runs on files of its own in the scratch directory and does not use the manager. The order of
  // the blocks in this test is the order of the lines in the answers file, so a new block belongs
  // at the end if the existing lines are to stay in place.
  SearchAnswers(dir_->path()).add(out);

  // The pipeline with a manifest: local partitions, merged corridors, and EV
  // plans on the fine corridor.
  load_station_grid();
  ASSERT_TRUE(manager_.load_mapped_graph_from_manifest(region_->manifest));
  add_routes_and_ev(out, "manifest");

  // The searches of a merged corridor (with and without its turn bans).
  {
    // The pair is copied. A reference would dangle, because the vector returned by trips() is gone
    // after this statement.
    const auto [a, b] = trips()[0];
    const LatLon ends[] = {a, b};
    const auto r = calculate_route_fast_outcome(manager_, ends, "ev-default", kSteps, std::nullopt, std::nullopt);
    ASSERT_TRUE(r && r->merged_corridor);
    const auto& merged = *r->merged_corridor->graph;
    std::vector<velmora_routing::CorridorNode> nodes = merged.nodes();
    // Rebuilds the offset array with one entry more than there are nodes. Nodes with 2, 0 and 1
    // outgoing edges give 0, 2, 2, 3; the last entry is the edge count, since there is no node
    // left to ask.
    std::vector<std::uint32_t> offsets;
    for (std::uint32_t v = 0; v <= merged.node_count(); ++v) {
      offsets.push_back(v < merged.node_count() ? merged.first_out_edge_index(v)
                                                : static_cast<std::uint32_t>(merged.edge_count()));
    }
    const auto flat = merged.out_edges_flat();
    const velmora_routing::CorridorGraph unrestricted(std::move(nodes), std::move(offsets),
                                                      std::vector(flat.begin(), flat.end()), {});
    std::mt19937_64 rng(5);
    std::uniform_int_distribution<std::uint32_t> pick(0, merged.node_count() - 1);
    velmora_routing::SearchWorkspace workspace;
    for (int q = 0; q < 8; ++q) {
      std::uint32_t s = pick(rng);
      // The target is drawn again until it is usable and differs from the start, so the corridor
      // needs at least two usable nodes for these loops to end.
      std::uint32_t t = pick(rng);
      while (!merged.is_usable(s)) s = pick(rng);
      while (!merged.is_usable(t) || t == s) t = pick(rng);
      const std::size_t budget = q >= 6 ? 400 : kSteps;
      for (const char* profile_name : kProfiles) {
        const RoutingProfile profile = RoutingProfile::by_name_with_config(profile_name, {});
        // For odd queries, the OSM id of the first node with an edge into the start; otherwise the
        // marker for no previous node. It matters to the two leg searches alone, as find_route
        // takes no such argument.
        const std::int64_t previous =
            q % 2 == 1 && !merged.in_edge_refs(s).empty()
                ? merged.osm_ids()[merged.in_edge_refs(s).front().source]
                : velmora_routing::CorridorGraph::kNoPreviousNode;
        // C++ leaves open in which order the four searches are evaluated, and they share one
        // workspace. The line is stable only as long as no search depends on what ran before it.
        out.push_back(fmt::format("corridor {} {}->{} budget={}: restricted {} | plain {} | leg {} | plain leg {}",
                                  profile_name, s, t, budget,
                                  search_text(merged.find_route(s, t, profile, budget, workspace)),
                                  search_text(unrestricted.find_route(s, t, profile, budget, workspace)),
                                  search_text(merged.find_leg(s, t, previous, profile, budget, workspace)),
                                  search_text(unrestricted.find_leg(s, t, previous, profile, budget, workspace))));
      }
    }
  }

  // The region as one graph file: EV plans on the mapped graph.
  ASSERT_TRUE(manager_.load_mapped_graph(region_->whole));
  add_routes_and_ev(out, "whole");

  // The whole-trip planner on the graph file.
  {
    const MappedGraph whole = MappedGraph::open(region_->whole).value();
    velmora_routing::EvConfig config;
    config.plug_types = {"CCS"};
    const auto profile = RoutingProfile::by_name_with_config("ev-default", config);
    // The planner is called directly here, so the stations without a CCS plug are removed
    // beforehand.
    const auto stations = velmora_routing::filter_by_plug_types(*manager_.charging_stations(), config.plug_types);
    // Looser than the random searches above, which ask for nodes routable in both directions.
    const auto routable = [&](std::uint32_t v) { return whole.is_routable_any_direction(v); };
    int k = 0;
    for (const auto& [a, b] : trips()) {
      const auto s = whole.find_nearest(a.lat, a.lon, 5000, routable);
      const auto t = whole.find_nearest(b.lat, b.lon, 5000, routable);
      ASSERT_TRUE(s && t);
      for (const auto& p : {params(10.0, 4.0, 1.0, 9.0), params(6.0, 2.5, 0.5, 5.5)}) {
        common::log::ScopedCapture capture("info");
        const auto plan = velmora_routing::plan_ev_route(whole, s->node, t->node, profile, *profile.ev(), p, stations,
                                                         kSteps);
        if (!plan) {
          out.push_back(fmt::format("whole-trip {} {}kWh: error: {}", k, p.battery_capacity_kwh, plan.error().message()));
        } else {
          out.push_back(fmt::format("whole-trip {} {}kWh:", k, p.battery_capacity_kwh));
          add_plan(out, *plan);
        }
        add_logs(out, capture, dir_->path());
      }
      ++k;
    }
  }

  // Only the variable's presence counts, so a value of 0 rewrites the file too. The run then ends
  // as skipped, because nothing was compared.
  if (std::getenv("VANTREL_WRITE_ROUTE_ANSWERS") != nullptr) {
    std::ofstream file(answers_file());
    for (const auto& line : out) file << line << '\n';
    ASSERT_TRUE(file.good());
    GTEST_SKIP() << "wrote " << answers_file();
  }
  std::vector<std::string> expected;
  {
    std::ifstream file(answers_file());
    ASSERT_TRUE(file.good()) << answers_file();
    // Entries are compared line by line, so none may contain a line break: it would be read back
    // as two lines and shift all that follow.
    for (std::string line; std::getline(file, line);) expected.push_back(line);
  }
  std::size_t differing = 0;
  for (std::size_t i = 0; i < std::max(out.size(), expected.size()); ++i) {
    const std::string got = i < out.size() ? out[i] : "<none>";
    const std::string want = i < expected.size() ? expected[i] : "<none>";
    // One inserted line can make all later ones differ, so details are printed for the first five.
    // The count goes on: with eight differences, five are shown and the check below reports 8.
    if (got != want && ++differing <= 5) ADD_FAILURE() << "line " << i + 1 << "\n  got:  " << got << "\n  want: " << want;
  }
  EXPECT_EQ(differing, 0u) << "of " << expected.size() << " lines";
}

}  // namespace
}  // namespace vantrel::routing
