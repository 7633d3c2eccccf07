// A jittered road lattice with a road hierarchy, for benchmarks and scale tests.

#include "fixtures/road_lattice.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "vantrel/common/geo.hpp"

namespace vantrel::fixtures {
namespace {

// Scrambles the bits with no stored state, so equal options give an equal lattice whatever the
// order of the calls.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Uniform in [-0.5, 0.5) from a seed and a key.
double jitter(std::uint64_t seed, std::uint64_t key) {
  // The shift leaves 53 bits, which a double holds exactly, so the scaled value stays below 1 and
  // is not rounded up to it.
  return static_cast<double>(mix(seed ^ mix(key)) >> 11) * 0x1.0p-53 - 0.5;
}

enum class Road : std::uint8_t { Residential, Secondary, Primary, Motorway, MotorwayLink };

// Residential streets get 11, above the limit of 6 that the coarse graph uses for main roads; the
// other four classes fall within it.
constexpr std::uint8_t highway_code(Road road) {
  switch (road) {
    case Road::Motorway: return 0;
    case Road::MotorwayLink: return 1;
    case Road::Primary: return 4;
    case Road::Secondary: return 6;
    case Road::Residential: break;
  }
  return 11;
}

class Lattice {
public:
  explicit Lattice(const RoadLatticeOptions& o) : o_(o) {
    if (o.rows < 2 || o.cols < 2) throw std::invalid_argument("a road lattice needs at least 2 × 2 junctions");
    // With three rows or more between motorways, the row beyond one is never itself a motorway,
    // which add_vertical relies on.
    if (o.motorway_every != 0 && o.motorway_every < 3) throw std::invalid_argument("motorways must be 3+ rows apart");
    // Converts the spacing from metres to degrees of latitude.
    dlat_ = o.spacing_m / (common::kEarthRadiusM * common::kDegToRad);
    const double mid_lat = o.origin_lat + dlat_ * o.rows / 2;
    // A degree of longitude shrinks with latitude, so the step is widened to keep columns as far
    // apart as rows at mid-height. At 60 degrees the cosine is 0.5 and dlon_ is twice dlat_.
    dlon_ = dlat_ / std::cos(mid_lat * common::kDegToRad);
  }

  GraphModel build() const {
    GraphModel model;
    model.version = o_.version;
    const std::uint64_t n = std::uint64_t{o_.rows} * o_.cols;
    if (n > 0xffffffffull) throw std::invalid_argument("road lattice too large");
    model.nodes.resize(n);
    for (std::uint32_t r = 0; r < o_.rows; ++r) {
      for (std::uint32_t c = 0; c < o_.cols; ++c) {
        const std::uint64_t v = index(r, c);
        // The shift is at most 0.3 of a spacing each way, so neighbours stay at least 0.4 apart
        // and never swap places. The keys 2v and 2v + 1 give latitude and longitude separate
        // values.
        model.nodes[v] = {static_cast<float>(o_.origin_lat + dlat_ * (r + 0.6 * jitter(o_.seed, 2 * v))),
                         static_cast<float>(o_.origin_lon + dlon_ * (c + 0.6 * jitter(o_.seed, 2 * v + 1))),
                         static_cast<std::int64_t>(100'000'000 + 7 * v)};
      }
    }

    // Room for up to four edges per junction. The loops below emit them in source order, so the
    // writer needs no reordering.
    model.edges.reserve(n * 4);
    for (std::uint32_t r = 0; r < o_.rows; ++r) {
      for (std::uint32_t c = 0; c < o_.cols; ++c) {
        const auto from = static_cast<std::uint32_t>(index(r, c));
        if (c > 0 && horizontal_allowed(r, false)) add_edge(model, from, r, c, r, c - 1, row_road(r));
        if (c + 1 < o_.cols && horizontal_allowed(r, true)) add_edge(model, from, r, c, r, c + 1, row_road(r));
        add_vertical(model, from, r, c, false);
        add_vertical(model, from, r, c, true);
      }
    }

    // No left turn from a primary road into the crossing primary road, at every
    // second primary crossing.
    const std::uint32_t p = o_.primary_every;
    // The test p > 0 must be in the condition, as a step of zero would never end. For p = 18 and
    // 90 rows this visits rows 18 and 54.
    for (std::uint32_t r = p; p > 0 && r + 1 < o_.rows; r += 2 * p) {
      for (std::uint32_t c = p; c + 1 < o_.cols; c += 2 * p) {
        // Beside a motorway row, vertical roads use links or jump over it, so the plain step to
        // the next row is not there to ban.
        if (is_motorway_row(r) || is_motorway_row(r + 1) || is_motorway_row(r - 1)) continue;
        // West neighbour, crossing, north neighbour: driving east and turning left.
        model.triples.push_back({model.nodes[index(r, c - 1)].osm_id, model.nodes[index(r, c)].osm_id,
                                model.nodes[index(r + 1, c)].osm_id});
      }
    }

    // Grid with a margin of one junction spacing around the lattice.
    const double cell = dlat_ * std::sqrt(static_cast<double>(std::max<std::uint32_t>(o_.nodes_per_cell, 1)));
    model.cell_size_deg = static_cast<float>(cell);
    model.grid_min_lat = static_cast<float>(o_.origin_lat - dlat_);
    model.grid_min_lon = static_cast<float>(o_.origin_lon - dlon_);
    model.grid_rows = static_cast<std::uint32_t>(std::ceil(dlat_ * (o_.rows + 1) / cell)) + 1;
    model.grid_cols = static_cast<std::uint32_t>(std::ceil(dlon_ * (o_.cols + 1) / cell)) + 1;
    return model;
  }

private:
  std::uint64_t index(std::uint32_t r, std::uint32_t c) const { return std::uint64_t{r} * o_.cols + c; }

  bool is_motorway_row(std::uint32_t r) const {
    // Half a period in, so 45 gives rows 22 and 67 out of 90. The first and last rows are ruled
    // out because a motorway needs a row on each side.
    return o_.motorway_every != 0 && r > 0 && r + 1 < o_.rows && r % o_.motorway_every == o_.motorway_every / 2;
  }
  bool is_link_column(std::uint32_t c) const { return o_.link_every != 0 && c % o_.link_every == 0; }

  // Primary is tested first and so wins where both periods match; row and column 0 are primary
  // whenever primary roads are on.
  Road class_of(std::uint32_t k) const {
    if (o_.primary_every != 0 && k % o_.primary_every == 0) return Road::Primary;
    if (o_.secondary_every != 0 && k % o_.secondary_every == 0) return Road::Secondary;
    return Road::Residential;
  }
  Road row_road(std::uint32_t r) const { return is_motorway_row(r) ? Road::Motorway : class_of(r); }

  bool horizontal_allowed(std::uint32_t r, bool eastwards) const {
    if (row_road(r) != Road::Residential || o_.one_way_every == 0 || r % o_.one_way_every != 1) return true;
    // One-way streets alternate in direction. With a period of 4, row 1 runs east, row 5 west and
    // row 9 east.
    const bool east_only = (r / o_.one_way_every) % 2 == 0;
    return eastwards == east_only;
  }

  // The southward (north = false) or northward neighbour of (r, c), crossing a
  // motorway row by a link or passing over it.
  void add_vertical(GraphModel& model, std::uint32_t from, std::uint32_t r, std::uint32_t c, bool north) const {
    if (north ? r + 1 >= o_.rows : r == 0) return;
    const std::uint32_t next = north ? r + 1 : r - 1;
    // A motorway junction connects north and south only through links. Each call adds one
    // direction, and the call for the other end adds the way back.
    if (is_motorway_row(r)) {
      if (is_link_column(c)) add_edge(model, from, r, c, next, c, Road::MotorwayLink);
      return;
    }
    if (is_motorway_row(next)) {
      if (is_link_column(c)) {
        add_edge(model, from, r, c, next, c, Road::MotorwayLink);
      } else {
        // With a motorway on row 22, a road going north from row 21 leads straight to row 23, and
        // the southward call at row 23 leads back to 21.
        const std::uint32_t beyond = north ? next + 1 : next - 1;  // motorway rows are never first or last
        add_edge(model, from, r, c, beyond, c, class_of(c));
      }
      return;
    }
    add_edge(model, from, r, c, next, c, class_of(c));
  }

  void add_edge(GraphModel& model, std::uint32_t from, std::uint32_t r, std::uint32_t c, std::uint32_t tr,
                std::uint32_t tc, Road road) const {
    const auto to = static_cast<std::uint32_t>(index(tr, tc));
    const NodeSpec& a = model.nodes[from];
    const NodeSpec& b = model.nodes[to];
    // Measured between the stored float positions, so the length agrees with the coordinates in
    // the file.
    const double metres = common::haversine_m(a.lat, a.lon, b.lat, b.lon);
    const bool east = c >= o_.cols / 2;

    EdgeSpec e;
    e.source = from;
    e.target = to;
    e.highway_code = highway_code(road);
    e.country_code = east ? o_.east_country : o_.west_country;
    e.flags = kFlagElevation;
    if (road == Road::Motorway && east) e.flags |= kFlagToll;
    const double dm = std::round(metres * 10.0);
    // 16 bits of decimetres reach 6553.5 m. Longer edges carry the flag, and length_dm is then an
    // index into long_lengths.
    if (dm <= 65535.0) {
      e.length_dm = static_cast<std::uint16_t>(dm);
    } else {
      e.flags |= kFlagLongLength;
      // Taken before the push, so the size is the index of the new entry. Once the table holds
      // 65536 lengths, further long edges all refer to entry 65535.
      e.length_dm = static_cast<std::uint16_t>(std::min<std::size_t>(model.long_lengths.size(), 65535));
      if (model.long_lengths.size() < 65536) model.long_lengths.push_back(static_cast<float>(metres));
    }
    switch (road) {
      // Keyed on the source node, so all residential edges leaving a junction share one limit.
      case Road::Residential: e.maxspeed_kmh = (mix(o_.seed + from) % 3 == 0) ? 30 : 50; break;
      case Road::Secondary: e.maxspeed_kmh = 70; break;
      case Road::Primary: e.maxspeed_kmh = 100; break;
      case Road::Motorway: e.maxspeed_kmh = east ? 130 : 0; break;
      case Road::MotorwayLink: e.maxspeed_kmh = 80; break;
    }
    // Heights depend only on row and column, so edges that meet at a junction agree on its
    // elevation.
    e.elev_from_dm = elevation_dm(r, c);
    e.elev_to_dm = elevation_dm(tr, tc);
    model.edges.push_back(e);
  }

  // Rolling terrain between 200 m and 800 m.
  std::uint16_t elevation_dm(std::uint32_t r, std::uint32_t c) const {
    const double h = 500.0 + 200.0 * std::sin(r * 0.01) + 100.0 * std::cos(c * 0.013);
    // At most 8000 dm, which fits 16 bits.
    return static_cast<std::uint16_t>(std::lround(h * 10.0));
  }

  // A reference, so the options must outlive the Lattice; make_road_lattice keeps to this by
  // building within one expression.
  const RoadLatticeOptions& o_;
  double dlat_ = 0.0;
  double dlon_ = 0.0;
};

}  // namespace

GraphModel make_road_lattice(const RoadLatticeOptions& options) { return Lattice(options).build(); }

}  // namespace vantrel::fixtures
